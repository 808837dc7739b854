// BLAKE2b as RFC 7693 defines it, unkeyed, with a 64-byte digest: what a
// signature of a file is taken over by default.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbrel::crypto {

constexpr std::size_t kBlake2bSize = 64;

struct Blake2bContext {
    std::uint64_t state[8];
    std::uint64_t counter[2];  // bytes compressed so far, 128 bits
    std::uint8_t block[128];   // the last block is held back: it is compressed as the final one
    std::size_t held;          // bytes in block
};

void blake2b_init(Blake2bContext& context);
void blake2b_update(Blake2bContext& context, const std::uint8_t* bytes, std::size_t count);
void blake2b_final(Blake2bContext& context, std::uint8_t digest[kBlake2bSize]);

}  // namespace nimbrel::crypto
