#include "ed25519.h"

#include <cstdlib>
#include <cstring>

#include "bytes.h"
#include "field25519.h"
#include "sha512.h"

namespace nimbrel::crypto {

namespace {

using field::Element;
using field::add;
using field::multiply;
using field::square;
using field::square_times;
using field::subtract;

// ---- field elements as bytes ----------------------------------------------

Element element_from_bytes(const std::uint8_t s[32]) {
    Element h;
    h.limb[0] = load_le64(s) & field::kMask51;
    h.limb[1] = (load_le64(s + 6) >> 3) & field::kMask51;
    h.limb[2] = (load_le64(s + 12) >> 6) & field::kMask51;
    h.limb[3] = (load_le64(s + 19) >> 1) & field::kMask51;
    h.limb[4] = (load_le64(s + 24) >> 12) & field::kMask51;  // bit 255 is not part of it
    return h;
}

// The one encoding of h below p.
void element_to_bytes(std::uint8_t s[32], const Element& f) {
    Element h = field::carried(field::carried(f));  // now below 2p
    // q is 1 exactly when h is p or more.
    std::uint64_t q = (h.limb[0] + 19) >> 51;
    for (int i = 1; i < 5; ++i) q = (h.limb[i] + q) >> 51;
    h.limb[0] += 19 * q;
    std::uint64_t c = 0;
    for (int i = 0; i < 5; ++i) {
        h.limb[i] += c;
        c = h.limb[i] >> 51;
        h.limb[i] &= field::kMask51;
    }
    const std::uint64_t words[4] = {
        h.limb[0] | (h.limb[1] << 51),
        (h.limb[1] >> 13) | (h.limb[2] << 38),
        (h.limb[2] >> 26) | (h.limb[3] << 25),
        (h.limb[3] >> 39) | (h.limb[4] << 12),
    };
    for (int i = 0; i < 4; ++i) store_le64(s + 8 * i, words[i]);
}

bool is_zero(const Element& f) {
    std::uint8_t s[32];
    element_to_bytes(s, f);
    std::uint8_t any = 0;
    for (std::uint8_t b : s) any |= b;
    return any == 0;
}

bool is_negative(const Element& f) {
    std::uint8_t s[32];
    element_to_bytes(s, f);
    return (s[0] & 1) != 0;
}

// z^(2^250 - 1), the common start of inversion and of the square root; z11 gets z^11.
Element power_2_250_less_1(const Element& z, Element& z11) {
    const Element z2 = square(z);
    const Element z9 = multiply(square_times(z2, 2), z);
    z11 = multiply(z9, z2);
    const Element z_5 = multiply(square(z11), z9);                  // 2^5 - 1
    const Element z_10 = multiply(square_times(z_5, 5), z_5);       // 2^10 - 1
    const Element z_20 = multiply(square_times(z_10, 10), z_10);    // 2^20 - 1
    const Element z_40 = multiply(square_times(z_20, 20), z_20);    // 2^40 - 1
    const Element z_50 = multiply(square_times(z_40, 10), z_10);    // 2^50 - 1
    const Element z_100 = multiply(square_times(z_50, 50), z_50);   // 2^100 - 1
    const Element z_200 = multiply(square_times(z_100, 100), z_100);  // 2^200 - 1
    return multiply(square_times(z_200, 50), z_50);                 // 2^250 - 1
}

// z^(p - 2) = 1/z.
Element invert(const Element& z) {
    Element z11;
    const Element z_250 = power_2_250_less_1(z, z11);
    return multiply(square_times(z_250, 5), z11);
}

// z^((p - 5) / 8) = z^(2^252 - 3).
Element power_p58(const Element& z) {
    Element z11;
    const Element z_250 = power_2_250_less_1(z, z11);
    return multiply(square_times(z_250, 2), z);
}

// ---- points: extended coordinates (X:Y:Z:T), x = X/Z, y = Y/Z, xy = T/Z ---

struct Point {
    Element x, y, z, t;
};
struct Projective {  // (X:Y:Z)
    Element x, y, z;
};
struct Completed {  // ((X:Z), (Y:T)), a sum or double before it is converted
    Element x, y, z, t;
};
struct Cached {  // a point ready to be added: Y+X, Y-X, Z, 2dT
    Element y_plus_x, y_minus_x, z, t2d;
};

struct Constants {
    Element d;
    Element d2;
    Element sqrt_minus_1;
    Cached base_odd_multiples[8];  // B, 3B, ..., 15B
};
const Constants& constants();

Projective to_projective(const Completed& p) {
    return Projective{multiply(p.x, p.t), multiply(p.y, p.z), multiply(p.z, p.t)};
}

Point to_point(const Completed& p) {
    return Point{multiply(p.x, p.t), multiply(p.y, p.z), multiply(p.z, p.t), multiply(p.x, p.y)};
}

Cached to_cached(const Point& p, const Element& d2) {
    return Cached{add(p.y, p.x), subtract(p.y, p.x), p.z, multiply(p.t, d2)};
}

Completed doubled(const Projective& p) {
    const Element xx = square(p.x);
    const Element yy = square(p.y);
    const Element zz2 = add(square(p.z), square(p.z));
    const Element sum_squared = square(add(p.x, p.y));
    const Element y = add(yy, xx);
    const Element z = subtract(yy, xx);
    return Completed{subtract(sum_squared, y), y, z, subtract(zz2, z)};
}

// p + q, or p - q when minus: -q swaps Y+X with Y-X and negates T.
Completed sum(const Point& p, const Cached& q, bool minus = false) {
    const Element a = multiply(add(p.y, p.x), minus ? q.y_minus_x : q.y_plus_x);
    const Element b = multiply(subtract(p.y, p.x), minus ? q.y_plus_x : q.y_minus_x);
    const Element c = multiply(q.t2d, p.t);
    const Element zz = multiply(p.z, q.z);
    const Element d = add(zz, zz);
    return Completed{subtract(a, b), add(a, b), minus ? subtract(d, c) : add(d, c),
                     minus ? add(d, c) : subtract(d, c)};
}

// The point that s encodes, or false when its y has no x on the curve. The
// y is taken modulo p, as it stands.
bool decode_point(Point& point, const std::uint8_t s[32], const Constants& k) {
    const Element one = field::from_small(1);
    const Element y = element_from_bytes(s);
    const Element yy = square(y);
    const Element u = subtract(yy, one);              // y^2 - 1
    const Element v = add(multiply(yy, k.d), one);    // d y^2 + 1
    const Element v3 = multiply(square(v), v);
    // x = u v^3 (u v^7)^((p - 5) / 8), a square root of u / v if there is one.
    Element x = multiply(multiply(power_p58(multiply(multiply(square(v3), v), u)), v3), u);
    const Element vxx = multiply(square(x), v);
    if (!is_zero(subtract(vxx, u))) {
        if (!is_zero(add(vxx, u))) return false;
        x = multiply(x, k.sqrt_minus_1);
    }
    if (is_negative(x) != ((s[31] >> 7) != 0)) x = field::negate(x);
    point = Point{x, y, one, multiply(x, y)};
    return true;
}

void encode(std::uint8_t s[32], const Projective& p) {
    const Element inverse = invert(p.z);
    const Element x = multiply(p.x, inverse);
    element_to_bytes(s, multiply(p.y, inverse));
    if (is_negative(x)) s[31] |= 0x80;
}

void odd_multiples(Cached table[8], const Point& p, const Element& d2) {
    const Point twice = to_point(doubled(Projective{p.x, p.y, p.z}));
    table[0] = to_cached(p, d2);
    for (int i = 1; i < 8; ++i) table[i] = to_cached(to_point(sum(twice, table[i - 1])), d2);
}

Constants make_constants() {
    Constants k;
    k.d = field::negate(multiply(field::from_small(121665), invert(field::from_small(121666))));
    k.d2 = add(k.d, k.d);
    // 2 is no square modulo p, so 2^((p - 1) / 4) = 2 (2^((p - 5) / 8))^2 squares to -1.
    const Element two = field::from_small(2);
    k.sqrt_minus_1 = multiply(square(power_p58(two)), two);
    // The base point: y = 4/5, x even.
    std::uint8_t base[32];
    element_to_bytes(base, multiply(field::from_small(4), invert(field::from_small(5))));
    Point b;
    decode_point(b, base, k);
    odd_multiples(k.base_odd_multiples, b, k.d2);
    return k;
}

const Constants& constants() {
    static const Constants k = make_constants();
    return k;
}

// ---- scalars modulo L = 2^252 + 27742317777372353535851937790883648493 ----

constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                     0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

bool below_order(const std::uint8_t s[32]) {
    for (int i = 31; i >= 0; --i) {
        if (s[i] != kOrder[i]) return s[i] < kOrder[i];
    }
    return false;
}

// A 64-byte little-endian number modulo L, a bit at a time from the top.
void reduce_scalar(std::uint8_t out[32], const std::uint8_t wide[64]) {
    std::uint64_t order[4], r[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) order[i] = load_le64(kOrder + 8 * i);
    for (int bit = 511; bit >= 0; --bit) {
        // r < L < 2^253, so 2r + 1 fits in four words.
        for (int i = 3; i > 0; --i) r[i] = (r[i] << 1) | (r[i - 1] >> 63);
        r[0] = (r[0] << 1) | ((wide[bit >> 3] >> (bit & 7)) & 1);
        bool at_least = true;
        for (int i = 3; i >= 0; --i) {
            if (r[i] != order[i]) {
                at_least = r[i] > order[i];
                break;
            }
        }
        if (!at_least) continue;
        std::uint64_t borrow = 0;
        for (int i = 0; i < 4; ++i) {
            const std::uint64_t taken = order[i] + borrow;
            const std::uint64_t next = (taken < borrow) || (r[i] < taken) ? 1 : 0;
            r[i] -= taken;
            borrow = next;
        }
    }
    for (int i = 0; i < 4; ++i) store_le64(out + 8 * i, r[i]);
}

// The scalar in signed odd digits below 16 in size, most of them zero:
// a sliding window of width 5.
void sliding_digits(std::int8_t digits[256], const std::uint8_t scalar[32]) {
    for (int i = 0; i < 256; ++i) digits[i] = static_cast<std::int8_t>((scalar[i >> 3] >> (i & 7)) & 1);
    for (int i = 0; i < 256; ++i) {
        if (digits[i] == 0) continue;
        for (int b = 1; b <= 6 && i + b < 256; ++b) {
            if (digits[i + b] == 0) continue;
            const int shifted = digits[i + b] * (1 << b);
            if (digits[i] + shifted <= 15) {
                digits[i] = static_cast<std::int8_t>(digits[i] + shifted);
                digits[i + b] = 0;
            } else if (digits[i] - shifted >= -15) {
                digits[i] = static_cast<std::int8_t>(digits[i] - shifted);
                for (int k = i + b; k < 256; ++k) {
                    if (digits[k] == 0) {
                        digits[k] = 1;
                        break;
                    }
                    digits[k] = 0;
                }
            } else {
                break;
            }
        }
    }
}

// a A + b B, in variable time: everything it works on is public.
Projective double_scalar_multiple(const std::uint8_t a[32], const Point& point, const std::uint8_t b[32],
                                  const Constants& k) {
    std::int8_t a_digits[256], b_digits[256];
    sliding_digits(a_digits, a);
    sliding_digits(b_digits, b);
    Cached point_multiples[8];
    odd_multiples(point_multiples, point, k.d2);
    Projective r{field::from_small(0), field::from_small(1), field::from_small(1)};
    int i = 255;
    while (i >= 0 && a_digits[i] == 0 && b_digits[i] == 0) --i;
    for (; i >= 0; --i) {
        Completed t = doubled(r);
        if (a_digits[i] != 0) {
            t = sum(to_point(t), point_multiples[std::abs(a_digits[i]) / 2], a_digits[i] < 0);
        }
        if (b_digits[i] != 0) {
            t = sum(to_point(t), k.base_odd_multiples[std::abs(b_digits[i]) / 2], b_digits[i] < 0);
        }
        r = to_projective(t);
    }
    return r;
}

// ---- the checks on encodings ----------------------------------------------

// y below p; the sign bit is not part of it.
bool canonical_encoding(const std::uint8_t s[32]) {
    if ((s[31] & 0x7f) != 0x7f) return true;
    for (int i = 30; i > 0; --i) {
        if (s[i] != 0xff) return true;
    }
    return s[0] < 0xed;
}

// The encodings of the eight points of order 1, 2, 4 and 8, as y alone,
// with those of y + p below 2^255.
constexpr std::uint8_t kSmallOrder[7][32] = {
    {0},
    {1},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
};

bool small_order(const std::uint8_t s[32]) {
    for (const auto& encoding : kSmallOrder) {
        if (std::memcmp(s, encoding, 31) == 0 && (s[31] & 0x7f) == encoding[31]) return true;
    }
    return false;
}

}  // namespace

bool ed25519_key_usable(const std::uint8_t key[kEd25519KeySize]) {
    Point point;
    return canonical_encoding(key) && !small_order(key) && decode_point(point, key, constants());
}

bool ed25519_verify_hashed(const std::uint8_t signature[kEd25519SignatureSize],
                           const std::uint8_t key[kEd25519KeySize], const std::uint8_t digest[64]) {
    const std::uint8_t* r = signature;
    const std::uint8_t* s = signature + 32;
    if (!below_order(s) || small_order(r) || !canonical_encoding(key) || small_order(key)) return false;
    const Constants& k = constants();
    Point a;
    if (!decode_point(a, key, k)) return false;
    // R = s B - h A must hold: with -A, the sum h (-A) + s B.
    a.x = field::negate(a.x);
    a.t = field::negate(a.t);
    std::uint8_t h[32];
    reduce_scalar(h, digest);
    std::uint8_t computed[32];
    encode(computed, double_scalar_multiple(h, a, s, k));
    return std::memcmp(computed, r, 32) == 0;
}

bool ed25519_verify(const std::uint8_t signature[kEd25519SignatureSize], const std::uint8_t* message,
                    std::size_t size, const std::uint8_t key[kEd25519KeySize]) {
    Sha512Context context;
    sha512_init(context);
    sha512_update(context, signature, 32);
    sha512_update(context, key, kEd25519KeySize);
    sha512_update(context, message, size);
    std::uint8_t digest[kSha512Size];
    sha512_final(context, digest);
    return ed25519_verify_hashed(signature, key, digest);
}

}  // namespace nimbrel::crypto
