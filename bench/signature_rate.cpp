// The library's signature checks beside libsodium's: BLAKE2b-512 over 256 MiB
// in memory in the pieces a download hashes (its receives of up to 64 KiB),
// and one Ed25519 verification, interleaved with libsodium's so both see the
// same machine. Prints "blake2b library|libsodium: SECONDS s MB/s" and
// "verify library|libsodium: MICROSECONDS us" (medians of the rounds).
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "crypto/blake2b.h"
#include "crypto/ed25519.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point started) { return std::chrono::duration<double>(Clock::now() - started).count(); }

// The argument is taken by value, so sorting leaves the caller's vector untouched. With the odd
// round counts used here, index size/2 is the true middle, e.g. index 1 of 3.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The update size per call; 256 MiB divides into exactly 4096 pieces of 64 KiB.
constexpr std::size_t kPiece = 64 * 1024;

// Times one whole BLAKE2b-512 digest of bytes with the library, from init to final; the digest
// itself is discarded.
double library_blake2b(const std::vector<std::uint8_t>& bytes) {
    const auto started = Clock::now();
    nimbrel::crypto::Blake2bContext context;
    nimbrel::crypto::blake2b_init(context);
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
        nimbrel::crypto::blake2b_update(context, bytes.data() + at, std::min(kPiece, bytes.size() - at));
    }
    std::uint8_t digest[64];
    nimbrel::crypto::blake2b_final(context, digest);
    return since(started);
}

// The same measurement through libsodium's generic hash, with no key and a 64-byte output, so both
// sides compute BLAKE2b-512.
double sodium_blake2b(const std::vector<std::uint8_t>& bytes) {
    const auto started = Clock::now();
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, 64);
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
        crypto_generichash_update(&state, bytes.data() + at, std::min(kPiece, bytes.size() - at));
    }
    std::uint8_t digest[64];
    crypto_generichash_final(&state, digest, sizeof digest);
    return since(started);
}

}  // namespace

int main() {
    if (sodium_init() < 0) return 1;
    std::vector<std::uint8_t> bytes(256u << 20);
    // Filler from a multiplicative hash of the index, so the data is not one repeated byte; both
    // hashers read the identical buffer.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    std::vector<double> ours, theirs;
    // The library and libsodium alternate within each round, so any slowdown of the machine falls
    // on both.
    for (int round = 0; round < 3; ++round) {
        ours.push_back(library_blake2b(bytes));
        theirs.push_back(sodium_blake2b(bytes));
    }
    for (const auto& [name, seconds] : {std::pair{"library", median(ours)}, std::pair{"libsodium", median(theirs)}}) {
        std::printf("blake2b %s: %.4f s %.0f MB/s\n", name, seconds, static_cast<double>(bytes.size()) / seconds / 1e6);
    }

    unsigned char key[crypto_sign_PUBLICKEYBYTES], secret[crypto_sign_SECRETKEYBYTES], signature[crypto_sign_BYTES];
    // Only the first byte is 7; the other 63 are zero.
    const unsigned char message[64] = {7};  // a BLAKE2b-512 digest's size, as minisign signs
    crypto_sign_keypair(key, secret);
    crypto_sign_detached(signature, nullptr, message, sizeof message, secret);
    constexpr int kVerifications = 2000;
    ours.clear();
    theirs.clear();
    int verified = 0;
    // Each round times 2000 verifications per implementation and records the mean, in microseconds
    // per check.
    for (int round = 0; round < 7; ++round) {
        auto started = Clock::now();
        for (int i = 0; i < kVerifications; ++i) {
            verified += nimbrel::crypto::ed25519_verify(signature, message, sizeof message, key);
        }
        ours.push_back(since(started) / kVerifications * 1e6);
        started = Clock::now();
        for (int i = 0; i < kVerifications; ++i) {
            verified += crypto_sign_verify_detached(signature, message, sizeof message, key) == 0;
        }
        theirs.push_back(since(started) / kVerifications * 1e6);
    }
    // All 2 × 7 × 2000 = 28000 checks must succeed; otherwise nothing is printed and the exit
    // status is 1.
    if (verified != 2 * 7 * kVerifications) return 1;
    std::printf("verify library: %.1f us\nverify libsodium: %.1f us\n", median(ours), median(theirs));
    return 0;
}
