// Base64 (RFC 4648, with padding) for the texts the library sends and reads:
// signatures and keys, and the tokens of a proxy sign-in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel {

std::string base64_encoded(const std::uint8_t* bytes, std::size_t size);
inline std::string base64_encoded(const std::string& bytes) {
    return base64_encoded(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Exactly size bytes from text, decoded as minisign decodes base64: groups
// of four, "=" only in the last group's last two places (the last one
// padded whenever the one before it is), and the bits a short group leaves
// over not looked at. False for anything else, or another length.
bool base64_decode_exactly(std::string_view text, std::uint8_t* out, std::size_t size);

// The bytes text decodes to by the same rules, however many; false when it
// is no such text.
bool base64_decode(std::string_view text, std::string& bytes);

}  // namespace nimbrel
