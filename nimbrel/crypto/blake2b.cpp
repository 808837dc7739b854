/*
 * Computes an unkeyed 64-byte BLAKE2b digest in pieces: blake2b_init loads the state,
 * blake2b_update copies input into context.block and compresses a full block only once more input
 * is known to follow it, and blake2b_final zero-pads what is held and compresses it with the
 * last-block flag. compress reads the running byte counter, so add_to_counter runs before each
 * call to it. The order is init, any number of updates, then one final; a context used again needs
 * init first.
 */
#include "blake2b.h"

#include <cstring>
#include <utility>

#include "bytes.h"

namespace nimbrel::crypto {

namespace {

// SHA-512's initial words.
constexpr std::uint64_t kInitialVector[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

// Which message words each round mixes in; rounds 10 and 11 take rows 0 and 1 again.
constexpr std::uint8_t kSchedule[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

// The mixing step on four state words with two message words; every rotation count is between 1
// and 63, so no shift in rotate_right64 reaches 64.
inline void mix(std::uint64_t& a, std::uint64_t& b, std::uint64_t& c, std::uint64_t& d, std::uint64_t x,
                std::uint64_t y) {
    a = a + b + x;
    d = rotate_right64(d ^ a, 32);
    c = c + d;
    b = rotate_right64(b ^ c, 24);
    a = a + b + y;
    d = rotate_right64(d ^ a, 16);
    c = c + d;
    b = rotate_right64(b ^ c, 63);
}

// One round, its schedule row known when compiled, so that the words are
// taken straight from m.
template <std::size_t Row>
inline void round(std::uint64_t v[16], const std::uint64_t m[16]) {
    constexpr const std::uint8_t* s = kSchedule[Row];
    mix(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
    mix(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
    mix(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
    mix(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
    // The first four mixes work on the columns of the 4x4 working vector, these four on its
    // diagonals.
    mix(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
    mix(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
    mix(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
    mix(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

// The twelve rounds, each with its row known when compiled.
template <std::size_t... Rounds>
inline void rounds(std::uint64_t v[16], const std::uint64_t m[16], std::index_sequence<Rounds...>) {
    (round<Rounds % 10>(v, m), ...);
}

void compress(Blake2bContext& context, const std::uint8_t block[128], bool last) {
    std::uint64_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = load_le64(block + 8 * i);
    std::uint64_t v[16];
    for (int i = 0; i < 8; ++i) {
        v[i] = context.state[i];
        v[i + 8] = kInitialVector[i];
    }
    // The counter, which already includes this block, goes into words 12 and 13, so the same block
    // at another offset compresses differently.
    v[12] ^= context.counter[0];
    v[13] ^= context.counter[1];
    // Only the final block flips word 14.
    if (last) v[14] = ~v[14];
    rounds(v, m, std::make_index_sequence<12>{});
    // Both halves of the working vector are folded back into the chained state.
    for (int i = 0; i < 8; ++i) context.state[i] ^= v[i] ^ v[i + 8];
}

// Example: a low word of 2^64 - 100 plus 128 wraps to 28, which is below 128, so the high word
// takes the carry.
void add_to_counter(Blake2bContext& context, std::size_t bytes) {
    context.counter[0] += bytes;
    if (context.counter[0] < bytes) ++context.counter[1];
}

}  // namespace

void blake2b_init(Blake2bContext& context) {
    std::memcpy(context.state, kInitialVector, sizeof context.state);
    // The parameter block: a 64-byte digest, no key, fan-out and depth 1.
    context.state[0] ^= 0x01010000ULL | kBlake2bSize;
    context.counter[0] = 0;
    context.counter[1] = 0;
    context.held = 0;
}

void blake2b_update(Blake2bContext& context, const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) return;  // bytes may then be null
    // A full block is compressed only once more input follows it.
    if (context.held != 0) {
        // Example: with 100 held and 50 new bytes, 28 are taken, which fills the block and leaves
        // 22, so the full block is compressed; had only 28 come, the full block would stay held
        // for final.
        const std::size_t taken = size < 128 - context.held ? size : 128 - context.held;
        std::memcpy(context.block + context.held, bytes, taken);
        context.held += taken;
        bytes += taken;
        size -= taken;
        if (size == 0) return;  // bytes may then be null
        add_to_counter(context, 128);
        compress(context, context.block, false);
        context.held = 0;
    }
    // With 0 held, exactly 128 bytes left stop the loop, so the last block is held; 300 bytes
    // compress two blocks and hold 44.
    for (; size > 128; bytes += 128, size -= 128) {
        add_to_counter(context, 128);
        compress(context, bytes, false);
    }
    // Here size is 1 to 128: a non-empty update always leaves at least one byte held.
    std::memcpy(context.block, bytes, size);
    context.held = size;
}

void blake2b_final(Blake2bContext& context, std::uint8_t digest[kBlake2bSize]) {
    add_to_counter(context, context.held);
    // An empty input leaves 0 held: one all-zero block is compressed as final with counter 0.
    std::memset(context.block + context.held, 0, 128 - context.held);
    compress(context, context.block, true);
    // All eight state words, little-endian, make the 64 bytes.
    for (int i = 0; i < 8; ++i) store_le64(digest + 8 * i, context.state[i]);
}

}  // namespace nimbrel::crypto
