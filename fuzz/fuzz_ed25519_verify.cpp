// The library's Ed25519 verification gives libsodium's answer
// (crypto_sign_verify_detached) for every key, signature and message: raw
// inputs, and signatures libsodium made that are then edited where the
// strict rules bite (S at or past the order, R or the key of small order or
// not canonical, a sign bit, a byte anywhere). The streamed form (given
// SHA-512(R || A || M)) agrees, and so does BLAKE2b-512 with libsodium's.
#include <sodium.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto/blake2b.h"
#include "crypto/ed25519.h"
#include "crypto/sha512.h"
#include "random_pieces.h"

namespace {

constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                     0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// y of the points of order 1, 2, 4 and 8 (the sign bit is the edit's).
const char* const kSmallOrderY[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
};

void from_hex(const char* hex, std::uint8_t* out) {
    for (int i = 0; i < 32; ++i) {
        auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        out[i] = static_cast<std::uint8_t>(digit(hex[2 * i]) * 16 + digit(hex[2 * i + 1]));
    }
}

// An encoding of y + p for y below 19: not canonical.
void above_p(std::uint8_t* out, unsigned y) {
    std::memset(out, 0xff, 32);
    out[31] = 0x7f;
    out[0] = static_cast<std::uint8_t>(0xed + y);
}

void add_order(std::uint8_t* s) {
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        carry += s[i] + kOrder[i];
        s[i] = static_cast<std::uint8_t>(carry);
        carry >>= 8;
    }
}

void check(const std::uint8_t* signature, const std::uint8_t* key, const std::uint8_t* message, std::size_t size) {
    const bool sodium = crypto_sign_verify_detached(signature, message, size, key) == 0;
    const bool ours = nimbrel::crypto::ed25519_verify(signature, message, size, key);
    assert(ours == sodium);
    nimbrel::crypto::Sha512Context context;
    nimbrel::crypto::sha512_init(context);
    nimbrel::crypto::sha512_update(context, signature, 32);
    nimbrel::crypto::sha512_update(context, key, 32);
    nimbrel::crypto::sha512_update(context, message, size);
    std::uint8_t digest[64], reference[64];
    nimbrel::crypto::sha512_final(context, digest);
    assert(nimbrel::crypto::ed25519_verify_hashed(signature, key, digest) == sodium);
    // The same digest as libsodium's over the same bytes.
    std::vector<std::uint8_t> all(signature, signature + 32);
    all.insert(all.end(), key, key + 32);
    all.insert(all.end(), message, message + size);
    crypto_hash_sha512(reference, all.data(), all.size());
    assert(std::memcmp(digest, reference, 64) == 0);
    // A key that verifies anything is a usable key.
    if (sodium) assert(nimbrel::crypto::ed25519_key_usable(key));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (sodium_init() < 0) return 0;
    if (size < 1 + 32 + 1) return 0;
    const std::uint8_t mode = data[0];
    if (mode % 2 == 0) {
        // Raw: a key, a signature, a message.
        if (size < 1 + 32 + 64) return 0;
        check(data + 33, data + 1, data + 97, size - 97);
        // BLAKE2b-512 of the same bytes, in pieces.
        nimbrel::crypto::Blake2bContext blake;
        nimbrel::crypto::blake2b_init(blake);
        feed_in_pieces(data + 1, size - 1, mode, 300, [&](const std::uint8_t* piece, std::size_t length) {
            nimbrel::crypto::blake2b_update(blake, piece, length);
        });
        std::uint8_t ours[64], reference[64];
        nimbrel::crypto::blake2b_final(blake, ours);
        crypto_generichash(reference, sizeof reference, data + 1, size - 1, nullptr, 0);
        assert(std::memcmp(ours, reference, 64) == 0);
        return 0;
    }
    // A seed, a count of edits, the edits (two bytes each), the message.
    std::uint8_t key[32], secret[64], signature[64];
    crypto_sign_seed_keypair(key, secret, data + 1);
    const std::size_t edits = data[33] % 5;
    std::size_t at = 34;
    if (size < at + 2 * edits) return 0;
    std::vector<std::uint8_t> message(data + at + 2 * edits, data + size);
    crypto_sign_detached(signature, nullptr, message.data(), message.size(), secret);
    for (std::size_t i = 0; i < edits; ++i, at += 2) {
        const std::uint8_t op = data[at], arg = data[at + 1];
        switch (op % 9) {
            case 0: signature[arg % 64] ^= static_cast<std::uint8_t>(1u << (op >> 5)); break;
            case 1: key[arg % 32] ^= static_cast<std::uint8_t>(1u << (op >> 5)); break;
            case 2: add_order(signature + 32); break;
            case 3: from_hex(kSmallOrderY[arg % 5], signature); signature[31] |= arg & 0x80; break;
            case 4: from_hex(kSmallOrderY[arg % 5], key); key[31] |= arg & 0x80; break;
            case 5: above_p(key, arg % 19); break;
            case 6: above_p(signature, arg % 19); break;
            case 7: if (!message.empty()) message[arg % message.size()] ^= 1; break;
            case 8: signature[31] ^= 0x80; break;
        }
    }
    check(signature, key, message.data(), message.size());
    return 0;
}
