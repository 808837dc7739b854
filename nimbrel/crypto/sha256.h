// SHA-256 as FIPS 180-4 defines it, computed here like MD5, so that a
// download can be checked against the digest its publisher gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace nimbrel {

struct Sha256Context {
    std::uint64_t byte_count;  // input bytes so far
    std::uint32_t state[8];    // the hash words H0..H7
    std::uint8_t block[64];    // input not yet compressed; byte_count % 64 of them
    std::uint8_t digest[32];   // written by sha256_final
};

constexpr std::size_t kSha256HexLength = 64;

void sha256_init(Sha256Context& context);
void sha256_update(Sha256Context& context, const std::uint8_t* bytes, std::size_t count);
void sha256_final(Sha256Context& context);

// The finished digest of context as 64 lowercase hexadecimal digits.
std::string sha256_digest_hex(const Sha256Context& context);

// Lowercase hexadecimal SHA-256 of exactly length bytes.
std::string sha256_hex(const char* bytes, std::size_t length);

// A digest text as callers give it: exactly 64 hexadecimal digits, either case.
bool sha256_text_valid(const char* text);

// text (valid as above) names the digest of context, whatever its case.
bool sha256_matches(const Sha256Context& context, const char* text);

}  // namespace nimbrel
