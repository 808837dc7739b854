// Arithmetic modulo p = 2^255 - 19 for the curve: five limbs of 51 bits.
// Products of two limbs need 128 bits; where the compiler has no such type
// (32-bit targets) they are made from 32-bit halves, with the same results.
#pragma once

#include <cstdint>

namespace nimbrel::crypto::field {

#if defined(__SIZEOF_INT128__) && !defined(NIMBREL_PORTABLE_PRODUCTS)
using Wide = unsigned __int128;
inline Wide product(std::uint64_t a, std::uint64_t b) { return static_cast<Wide>(a) * b; }
inline std::uint64_t low_word(Wide w) { return static_cast<std::uint64_t>(w); }
inline std::uint64_t shifted_51(Wide w) { return static_cast<std::uint64_t>(w >> 51); }
#else
struct Wide {
    std::uint64_t low;
    std::uint64_t high;
};
inline Wide operator+(Wide a, Wide b) {
    const std::uint64_t low = a.low + b.low;
    return Wide{low, a.high + b.high + (low < a.low ? 1u : 0u)};
}
inline Wide& operator+=(Wide& a, Wide b) { return a = a + b; }
inline Wide product(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t a0 = a & 0xffffffffu, a1 = a >> 32, b0 = b & 0xffffffffu, b1 = b >> 32;
    const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const std::uint64_t middle = (p00 >> 32) + (p01 & 0xffffffffu) + (p10 & 0xffffffffu);
    return Wide{(middle << 32) | (p00 & 0xffffffffu), p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32)};
}
inline std::uint64_t low_word(Wide w) { return w.low; }
inline std::uint64_t shifted_51(Wide w) { return (w.low >> 51) | (w.high << 13); }
#endif

constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;

// A value modulo p. Products and differences leave their limbs below 2^52
// (carried); a product takes limbs below 2^54.
struct Element {
    std::uint64_t limb[5];
};

inline Element from_small(std::uint64_t value) { return Element{{value, 0, 0, 0, 0}}; }

// The limbs carried down below 2^51 (the first one a little above at most).
inline Element carried(Element h) {
    std::uint64_t c = 0;
    for (int i = 0; i < 5; ++i) {
        h.limb[i] += c;
        c = h.limb[i] >> 51;
        h.limb[i] &= kMask51;
    }
    h.limb[0] += 19 * c;
    return h;
}

// Not carried: a sum of up to three carried values (limbs below 2^52) may go
// into a product or be subtracted from.
inline Element add(const Element& f, const Element& g) {
    Element h;
    for (int i = 0; i < 5; ++i) h.limb[i] = f.limb[i] + g.limb[i];
    return h;
}

// f - g, as f + 4p - g so that no limb goes below zero: g is a carried value
// or the sum of two.
inline Element subtract(const Element& f, const Element& g) {
    constexpr std::uint64_t kFourP0 = 0x1fffffffffffb4ULL, kFourP = 0x1ffffffffffffcULL;
    Element h;
    h.limb[0] = f.limb[0] + kFourP0 - g.limb[0];
    for (int i = 1; i < 5; ++i) h.limb[i] = f.limb[i] + kFourP - g.limb[i];
    return carried(h);
}

inline Element negate(const Element& f) { return subtract(from_small(0), f); }

inline Element reduce_products(Wide r0, Wide r1, Wide r2, Wide r3, Wide r4) {
    Element h;
    r1 += product(shifted_51(r0), 1);
    h.limb[0] = low_word(r0) & kMask51;
    r2 += product(shifted_51(r1), 1);
    h.limb[1] = low_word(r1) & kMask51;
    r3 += product(shifted_51(r2), 1);
    h.limb[2] = low_word(r2) & kMask51;
    r4 += product(shifted_51(r3), 1);
    h.limb[3] = low_word(r3) & kMask51;
    const std::uint64_t c = shifted_51(r4);
    h.limb[4] = low_word(r4) & kMask51;
    h.limb[0] += 19 * c;
    h.limb[1] += h.limb[0] >> 51;
    h.limb[0] &= kMask51;
    return h;
}

inline Element multiply(const Element& f, const Element& g) {
    const std::uint64_t f0 = f.limb[0], f1 = f.limb[1], f2 = f.limb[2], f3 = f.limb[3], f4 = f.limb[4];
    const std::uint64_t g0 = g.limb[0], g1 = g.limb[1], g2 = g.limb[2], g3 = g.limb[3], g4 = g.limb[4];
    const std::uint64_t g1_19 = 19 * g1, g2_19 = 19 * g2, g3_19 = 19 * g3, g4_19 = 19 * g4;
    const Wide r0 = product(f0, g0) + product(f1, g4_19) + product(f2, g3_19) + product(f3, g2_19) +
                    product(f4, g1_19);
    const Wide r1 = product(f0, g1) + product(f1, g0) + product(f2, g4_19) + product(f3, g3_19) +
                    product(f4, g2_19);
    const Wide r2 = product(f0, g2) + product(f1, g1) + product(f2, g0) + product(f3, g4_19) +
                    product(f4, g3_19);
    const Wide r3 = product(f0, g3) + product(f1, g2) + product(f2, g1) + product(f3, g0) + product(f4, g4_19);
    const Wide r4 = product(f0, g4) + product(f1, g3) + product(f2, g2) + product(f3, g1) + product(f4, g0);
    return reduce_products(r0, r1, r2, r3, r4);
}

inline Element square(const Element& f) {
    const std::uint64_t f0 = f.limb[0], f1 = f.limb[1], f2 = f.limb[2], f3 = f.limb[3], f4 = f.limb[4];
    const std::uint64_t f0_2 = 2 * f0, f1_2 = 2 * f1, f3_19 = 19 * f3, f4_19 = 19 * f4;
    const Wide r0 = product(f0, f0) + product(f1_2, f4_19) + product(2 * f2, f3_19);
    const Wide r1 = product(f0_2, f1) + product(2 * f2, f4_19) + product(f3, f3_19);
    const Wide r2 = product(f0_2, f2) + product(f1, f1) + product(2 * f3, f4_19);
    const Wide r3 = product(f0_2, f3) + product(f1_2, f2) + product(f4, f4_19);
    const Wide r4 = product(f0_2, f4) + product(f1_2, f3) + product(f2, f2);
    return reduce_products(r0, r1, r2, r3, r4);
}

// f squared n times.
inline Element square_times(Element f, int n) {
    for (int i = 0; i < n; ++i) f = square(f);
    return f;
}

}  // namespace nimbrel::crypto::field
