/*
 * Computes SHA-256 digests incrementally and checks them against hexadecimal text. sha256_init,
 * sha256_update and sha256_final share one Sha256Context: bytes gather into 64-byte blocks, each
 * full block goes to the function sha256_compress returns, and final pads, appends the bit length
 * and writes the big-endian digest. sha256_compress prefers the processor form when
 * sha256_processor_compress gives one, fixed once per process; under NIMBREL_TEST_HOOKS a flag
 * forces the portable form defined here. sha256_text_valid and sha256_matches compare a caller's
 * digest text with a finished context.
 */
#include "sha256.h"

#include <atomic>
#include <cstring>

#include "ascii_text.h"
#include "sha256_compress.h"

namespace nimbrel {

// The first 32 bits of the fractional parts of the cube roots of the first 64 primes.
const std::uint32_t kSha256RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

namespace {

constexpr std::uint32_t kInitialState[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                            0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};

// Callers pass 2 to 25, so both shifts stay below 32.
inline std::uint32_t rotate_right(std::uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

void compress(std::uint32_t state[8], const std::uint8_t block[64]) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
        // Message words are read most significant byte first, as SHA-256 requires.
        w[i] = (static_cast<std::uint32_t>(block[4 * i]) << 24) | (static_cast<std::uint32_t>(block[4 * i + 1]) << 16) |
               (static_cast<std::uint32_t>(block[4 * i + 2]) << 8) | static_cast<std::uint32_t>(block[4 * i + 3]);
    }
    // Expands the 16 input words to the 64-word schedule, each from the words 16, 15, 7 and 2
    // places back.
    for (int i = 16; i < 64; ++i) {
        const std::uint32_t s0 = rotate_right(w[i - 15], 7) ^ rotate_right(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = rotate_right(w[i - 2], 17) ^ rotate_right(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    // Unrolled, so that the eight words are renamed instead of moved.
#pragma GCC unroll 64
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t s1 = rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25);
        const std::uint32_t choice = (e & f) ^ (~e & g);
        const std::uint32_t t1 = h + s1 + choice + kSha256RoundConstants[i] + w[i];
        const std::uint32_t s0 = rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22);
        const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        const std::uint32_t t2 = s0 + majority;
        // Only a and e take new values; the other six words shift down one place.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

#ifdef NIMBREL_TEST_HOOKS
// Atomic, so a setting made by a test thread is seen by hashing threads without a data race.
std::atomic<bool> portable_only{false};
#endif

}  // namespace

void sha256_portable_compress(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count) {
    // A count of zero compresses nothing; blocks must point at count * 64 readable bytes.
    for (; count > 0; --count, blocks += 64) compress(state, blocks);
}

Sha256Compress sha256_compress() {
#ifdef NIMBREL_TEST_HOOKS
    // Checked on every call and ahead of the cached choice, so tests can switch forms even after
    // the first hash.
    if (portable_only.load()) return sha256_portable_compress;
#endif
    // A function-local static is initialised once, even when first calls race, so the processor
    // probe's answer holds for the whole process.
    static const Sha256Compress chosen = sha256_processor_compress() != nullptr ? sha256_processor_compress()
                                                                                : sha256_portable_compress;
    return chosen;
}

#ifdef NIMBREL_TEST_HOOKS
namespace testing {
void use_portable_sha256(bool portable) { portable_only = portable; }
}  // namespace testing
#endif

void sha256_init(Sha256Context& context) {
    context.byte_count = 0;
    std::memcpy(context.state, kInitialState, sizeof context.state);
}

void sha256_update(Sha256Context& context, const std::uint8_t* bytes, std::size_t count) {
    // The number of bytes already buffered, since the context holds byte_count % 64 of them.
    std::size_t used = static_cast<std::size_t>(context.byte_count % 64);
    context.byte_count += count;
    // Fill a started block, then compress whole blocks straight from the input.
    if (used > 0) {
        // Takes only enough to complete the block. For example, with 40 bytes held and 100
        // arriving, 24 are copied, the block is compressed and 76 remain.
        const std::size_t take = count < 64 - used ? count : 64 - used;
        std::memcpy(context.block + used, bytes, take);
        bytes += take;
        count -= take;
        used += take;
        // The block is still partial and all input has been buffered.
        if (used < 64) return;
        sha256_compress()(context.state, context.block, 1);
    }
    // Whole blocks straight from the input, all in one call.
    sha256_compress()(context.state, bytes, count / 64);
    bytes += count / 64 * 64;
    count %= 64;
    if (count > 0) std::memcpy(context.block, bytes, count);
}

void sha256_final(Sha256Context& context) {
    const std::uint64_t bits = context.byte_count * 8;
    std::size_t used = static_cast<std::size_t>(context.byte_count % 64);
    // used is at most 63 here, so the 0x80 byte always fits.
    context.block[used++] = 0x80;
    // The 8-byte length must end a block at offset 56. With 55 bytes held, used becomes 56 and one
    // block suffices; with 56 held, used becomes 57 and a second block is needed.
    if (used > 56) {
        std::memset(context.block + used, 0, 64 - used);
        sha256_compress()(context.state, context.block, 1);
        used = 0;
    }
    std::memset(context.block + used, 0, 56 - used);
    // The bit count is stored big-endian, its most significant byte at offset 56.
    for (int i = 0; i < 8; ++i) context.block[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    sha256_compress()(context.state, context.block, 1);
    for (int i = 0; i < 8; ++i) {
        // Each state word becomes four digest bytes, most significant first.
        for (int j = 0; j < 4; ++j) context.digest[4 * i + j] = static_cast<std::uint8_t>(context.state[i] >> (24 - 8 * j));
    }
}

std::string sha256_digest_hex(const Sha256Context& context) {
    return lower_hex(context.digest, sizeof context.digest);
}

std::string sha256_hex(const char* bytes, std::size_t length) {
    Sha256Context context;
    sha256_init(context);
    sha256_update(context, reinterpret_cast<const std::uint8_t*>(bytes), length);
    sha256_final(context);
    return sha256_digest_hex(context);
}

bool sha256_text_valid(const char* text) {
    std::size_t length = 0;
    for (; text[length] != '\0'; ++length) {
        // Stops at the first non-hex character or the first one past 64, so an overlong string is
        // not read to its end.
        if (length >= kSha256HexLength || hex_value(text[length]) < 0) return false;
    }
    return length == kSha256HexLength;
}

bool sha256_matches(const Sha256Context& context, const char* text) {
    if (!sha256_text_valid(text)) return false;
    // Every byte is compared, so the time taken says nothing of where they differ.
    unsigned difference = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        // Both digits are already known to be hex, so value is 0 to 255, and either case gives the
        // same byte.
        const int value = hex_value(text[2 * i]) * 16 + hex_value(text[2 * i + 1]);
        difference |= static_cast<unsigned>(value ^ context.digest[i]);
    }
    return difference == 0;
}

}  // namespace nimbrel
