// MD5 as RFC 1321 defines it, computed here so the library needs nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace nimbrel {

struct Md5Context {
    std::uint32_t bit_count[2];  // input bits so far, modulo 2^64, low word first
    std::uint32_t state[4];      // chaining words A, B, C, D
    std::uint8_t block[64];      // input not yet transformed
    std::uint8_t digest[16];     // written by md5_final
};

constexpr std::size_t kMd5HexLength = 32;

void md5_init(Md5Context& context);
void md5_update(Md5Context& context, const std::uint8_t* bytes, std::uint32_t count);
void md5_final(Md5Context& context);
void md5_transform(std::uint32_t state[4], const std::uint32_t block[16]);

// The finished digest of context as 32 lowercase hexadecimal digits.
std::string md5_digest_hex(const Md5Context& context);

// Lowercase hexadecimal MD5 of exactly length bytes (NULs included).
std::string md5_hex(const char* bytes, std::size_t length);

}  // namespace nimbrel
