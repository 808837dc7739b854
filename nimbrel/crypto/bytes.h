// Little- and big-endian words from and to bytes, for the digests and the
// curve's encodings.
#pragma once

#include <cstdint>

namespace nimbrel::crypto {

inline std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

inline void store_le64(std::uint8_t* p, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::uint64_t load_be64(const std::uint8_t* p) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | p[i];
    return value;
}

inline void store_be64(std::uint8_t* p, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
}

inline std::uint64_t rotate_right64(std::uint64_t x, unsigned n) { return (x >> n) | (x << (64 - n)); }

}  // namespace nimbrel::crypto
