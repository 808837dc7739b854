// SHA-512 as FIPS 180-4 defines it: the digest inside Ed25519, and what the
// legacy form of a signature is taken over.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbrel::crypto {

constexpr std::size_t kSha512Size = 64;

struct Sha512Context {
    std::uint64_t state[8];
    std::uint64_t byte_count;  // input bytes so far (2^64 bytes is far beyond any download)
    std::uint8_t block[128];   // input not yet compressed; byte_count % 128 of them
};

void sha512_init(Sha512Context& context);
void sha512_update(Sha512Context& context, const std::uint8_t* bytes, std::size_t count);
void sha512_final(Sha512Context& context, std::uint8_t digest[kSha512Size]);

}  // namespace nimbrel::crypto
