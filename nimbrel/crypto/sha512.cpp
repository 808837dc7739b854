/*
 * Computes SHA-512 incrementally. sha512_init loads the initial hash words, and sha512_update
 * gathers input into 128-byte blocks, compressing each full one. sha512_final pads the input,
 * appends a 128-bit length and writes the big-endian digest into the caller's array. All three
 * share one Sha512Context, whose buffer holds byte_count % 128 unprocessed bytes between calls.
 * Byte loading, storing and 64-bit rotation come from bytes.h.
 */
#include "sha512.h"

#include <cstring>

#include "bytes.h"

namespace nimbrel::crypto {

namespace {

// The first 64 bits of the fractional parts of the cube roots of the first 80 primes.
constexpr std::uint64_t kRoundConstants[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

// The first 64 bits of the fractional parts of the square roots of the first 8 primes.
constexpr std::uint64_t kInitialState[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

// Processes one 128-byte block: 16 big-endian words are expanded to 80, then 80 rounds are folded
// into state.
void compress(std::uint64_t state[8], const std::uint8_t block[128]) {
    std::uint64_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = load_be64(block + 8 * i);
    // Each schedule word mixes the words 16, 15, 7 and 2 places back, with the SHA-512 shift and
    // rotation amounts.
    for (int i = 16; i < 80; ++i) {
        const std::uint64_t s0 = rotate_right64(w[i - 15], 1) ^ rotate_right64(w[i - 15], 8) ^ (w[i - 15] >> 7);
        const std::uint64_t s1 = rotate_right64(w[i - 2], 19) ^ rotate_right64(w[i - 2], 61) ^ (w[i - 2] >> 6);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
#pragma GCC unroll 80
    for (int i = 0; i < 80; ++i) {
        const std::uint64_t s1 = rotate_right64(e, 14) ^ rotate_right64(e, 18) ^ rotate_right64(e, 41);
        const std::uint64_t choice = (e & f) ^ (~e & g);
        const std::uint64_t t1 = h + s1 + choice + kRoundConstants[i] + w[i];
        const std::uint64_t s0 = rotate_right64(a, 28) ^ rotate_right64(a, 34) ^ rotate_right64(a, 39);
        const std::uint64_t majority = (a & b) ^ (a & c) ^ (b & c);
        // Shifts the eight working words down one place; only a and e are recomputed.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + s0 + majority;
    }
    // Adding the block's output to the incoming state chains one block into the next.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

}  // namespace

void sha512_init(Sha512Context& context) {
    std::memcpy(context.state, kInitialState, sizeof context.state);
    context.byte_count = 0;
}

void sha512_update(Sha512Context& context, const std::uint8_t* bytes, std::size_t count) {
    if (count == 0) return;  // bytes may then be null
    // The number of bytes already buffered by earlier calls.
    std::size_t held = static_cast<std::size_t>(context.byte_count % 128);
    context.byte_count += count;
    if (held != 0) {
        // Tops up a started block first. For example, with 100 bytes held and 50 arriving, 28 are
        // taken and the block is compressed, leaving 22.
        const std::size_t taken = count < 128 - held ? count : 128 - held;
        std::memcpy(context.block + held, bytes, taken);
        bytes += taken;
        count -= taken;
        held += taken;
        // All input has gone into a block that is still partial.
        if (held < 128) return;
        compress(context.state, context.block);
    }
    // Whole blocks are compressed straight from the caller's memory, without copying.
    for (; count >= 128; bytes += 128, count -= 128) compress(context.state, bytes);
    if (count != 0) std::memcpy(context.block, bytes, count);
}

void sha512_final(Sha512Context& context, std::uint8_t digest[kSha512Size]) {
    // Holds the low 64 bits of the length in bits; the bits that overflow the multiplication by 8
    // are recovered below.
    const std::uint64_t bit_count = context.byte_count * 8;
    std::size_t held = static_cast<std::size_t>(context.byte_count % 128);
    // held is at most 127 before this, so the 0x80 marker always fits.
    context.block[held++] = 0x80;
    // The 16-byte length must end a block at offset 112. With 111 bytes held the marker makes held
    // 112 and everything fits; with 112 held it becomes 113 and forces an extra block.
    if (held > 112) {
        std::memset(context.block + held, 0, 128 - held);
        compress(context.state, context.block);
        held = 0;
    }
    // The length in bits, in 128 bits.
    std::memset(context.block + held, 0, 112 - held);
    // The high 64 bits of the bit length are byte_count's top three bits. For example, byte_count
    // = 2^61 makes bit_count wrap to 0 and this word 1.
    store_be64(context.block + 112, context.byte_count >> 61);
    store_be64(context.block + 120, bit_count);
    compress(context.state, context.block);
    // The digest goes to the caller's array, not the context; the context's state is left as the
    // last compression made it.
    for (int i = 0; i < 8; ++i) store_be64(digest + 8 * i, context.state[i]);
}

}  // namespace nimbrel::crypto
