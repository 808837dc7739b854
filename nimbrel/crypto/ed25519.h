// Ed25519 signature verification (RFC 8032, section 5.1.7), strict: S must
// be below the group order, the key's encoding canonical, and neither the
// key nor R a point of small order. Verification is all that is here: no
// secret key is ever handled. Nothing here uses 128-bit integers where the
// compiler has none, so 32-bit builds compute the same.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbrel::crypto {

constexpr std::size_t kEd25519KeySize = 32;
constexpr std::size_t kEd25519SignatureSize = 64;

// The key is the canonical encoding of a point on the curve whose order is
// more than 8.
bool ed25519_key_usable(const std::uint8_t key[kEd25519KeySize]);

// signature is key's over message.
bool ed25519_verify(const std::uint8_t signature[kEd25519SignatureSize], const std::uint8_t* message,
                    std::size_t size, const std::uint8_t key[kEd25519KeySize]);

// The same, given SHA-512(R || key || message) in place of the message, for
// a message that is hashed while it arrives.
bool ed25519_verify_hashed(const std::uint8_t signature[kEd25519SignatureSize],
                           const std::uint8_t key[kEd25519KeySize], const std::uint8_t digest[64]);

}  // namespace nimbrel::crypto
