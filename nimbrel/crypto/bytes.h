// Little- and big-endian words from and to bytes, for the digests and the
// curve's encodings: one load or store each (and a byte swap where the
// order is not the machine's).
#pragma once

#include <cstdint>
#include <cstring>

namespace nimbrel::crypto {

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr bool kLittleEndian = false;
#else
constexpr bool kLittleEndian = true;
#endif

inline std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t value;
    std::memcpy(&value, p, sizeof value);
    return kLittleEndian ? value : __builtin_bswap64(value);
}

inline void store_le64(std::uint8_t* p, std::uint64_t value) {
    if (!kLittleEndian) value = __builtin_bswap64(value);
    std::memcpy(p, &value, sizeof value);
}

inline std::uint64_t load_be64(const std::uint8_t* p) {
    std::uint64_t value;
    std::memcpy(&value, p, sizeof value);
    return kLittleEndian ? __builtin_bswap64(value) : value;
}

inline void store_be64(std::uint8_t* p, std::uint64_t value) {
    if (kLittleEndian) value = __builtin_bswap64(value);
    std::memcpy(p, &value, sizeof value);
}

inline std::uint64_t rotate_right64(std::uint64_t x, unsigned n) { return (x >> n) | (x << (64 - n)); }

}  // namespace nimbrel::crypto
