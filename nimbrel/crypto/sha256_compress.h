// The SHA-256 compression function, in its two forms: the portable one and,
// where the processor has them, one with its SHA instructions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbrel {

extern const std::uint32_t kSha256RoundConstants[64];

// Compresses count whole 64-byte blocks into state.
using Sha256Compress = void (*)(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count);

void sha256_portable_compress(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count);

// The processor's form, null where it has no SHA instructions; chosen once.
Sha256Compress sha256_processor_compress();

// The form in use: the processor's where there is one.
Sha256Compress sha256_compress();

#ifdef NIMBREL_TEST_HOOKS
namespace testing {
// Makes sha256_compress give the portable form, so tests can check both.
void use_portable_sha256(bool portable);
}  // namespace testing
#endif

}  // namespace nimbrel
