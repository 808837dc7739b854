/*
 * Computes MD5 digests incrementally. md5_init loads the starting chaining words and zeroes the
 * bit count. md5_update appends bytes to a 64-byte buffer and runs md5_transform on each full one.
 * md5_final pads the input, appends the bit length and writes the 16-byte little-endian digest
 * into the same context. The context is the only shared state, so calls must go init, then any
 * number of updates, then final; md5_hex runs that whole sequence over one buffer.
 */
#include "md5.h"

#include "ascii_text.h"

namespace nimbrel {

namespace {

// Padding source: one 0x80 byte followed by 63 zeros; md5_final feeds between 1 and 64 bytes of
// it.
const std::uint8_t kPad[64] = {0x80};

constexpr std::uint32_t kInitialState[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// Additive constants of the 64 steps: floor(abs(sin(i + 1)) * 2^32).
constexpr std::uint32_t kSteps[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Rotation amounts, four per round.
constexpr unsigned kRotations[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Callers pass amounts from kRotations, 4 to 23, so neither shift reaches 32.
inline std::uint32_t rotate_left(std::uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// Assembles a word least significant byte first, as MD5 reads its input, whatever the host's byte
// order.
std::uint32_t read_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// md5_transform works on words, so the buffered 64 bytes are converted to 16 little-endian words
// first.
void transform_block(Md5Context& context) {
    std::uint32_t words[16];
    for (int i = 0; i < 16; ++i) words[i] = read_le32(context.block + 4 * i);
    md5_transform(context.state, words);
}

// The byte offset within the current block is bits / 8 mod 64. The low word alone suffices because
// 2^32 bits is a whole number of 512-bit blocks. For example, 1000 bytes give 8000 bits, and 1000
// mod 64 = 40.
unsigned block_index(const Md5Context& context) { return (context.bit_count[0] >> 3) & 63u; }

}  // namespace

void md5_init(Md5Context& context) {
    context.bit_count[0] = 0;
    context.bit_count[1] = 0;
    for (int i = 0; i < 4; ++i) context.state[i] = kInitialState[i];
}

void md5_update(Md5Context& context, const std::uint8_t* bytes, std::uint32_t count) {
    unsigned index = block_index(context);
    // Adds count*8 to the 64-bit bit count as two words. A wrap of the low word carries one into
    // the high word, and count >> 29 adds the bits the shift pushed past 32. For example, count =
    // 2^29 makes count << 3 wrap to 0 and adds 1 to the high word.
    std::uint32_t low = context.bit_count[0] + (count << 3);
    if (low < context.bit_count[0]) ++context.bit_count[1];
    context.bit_count[0] = low;
    context.bit_count[1] += count >> 29;
    // Copies byte by byte, transforming and restarting the buffer each time it fills; a partial
    // block stays in context.block for the next call.
    for (std::uint32_t i = 0; i < count; ++i) {
        context.block[index++] = bytes[i];
        if (index == 64) {
            transform_block(context);
            index = 0;
        }
    }
}

void md5_final(Md5Context& context) {
    // The length is captured before padding, because the md5_update call that appends the padding
    // also advances bit_count.
    const std::uint32_t saved_low = context.bit_count[0];
    const std::uint32_t saved_high = context.bit_count[1];
    unsigned index = block_index(context);
    // Pads until 56 bytes of the block are used, leaving 8 for the length. Index 20 takes 36
    // bytes; index 60 takes 60, finishing this block and filling 56 of the next.
    unsigned pad_length = index < 56 ? 56 - index : 120 - index;
    md5_update(context, kPad, pad_length);
    std::uint32_t words[16];
    // After padding exactly 56 bytes are buffered, so the last block is built here rather than
    // through md5_update, with the saved length as its last two words, low word first.
    for (int i = 0; i < 14; ++i) words[i] = read_le32(context.block + 4 * i);
    words[14] = saved_low;
    words[15] = saved_high;
    md5_transform(context.state, words);
    for (int i = 0; i < 4; ++i) {
        for (int b = 0; b < 4; ++b) {
            // Each state word is emitted least significant byte first.
            context.digest[4 * i + b] = static_cast<std::uint8_t>(context.state[i] >> (8 * b));
        }
    }
}

void md5_transform(std::uint32_t state[4], const std::uint32_t block[16]) {
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (unsigned step = 0; step < 64; ++step) {
        // Steps run in four rounds of 16, each with its own mixing function and word order. For
        // example, step 17 reads word (85 + 1) % 16 = 6, and step 33 reads (99 + 5) % 16 = 8.
        const unsigned round = step / 16;
        std::uint32_t mixed;
        unsigned word;
        switch (round) {
            case 0:  // F
                mixed = (b & c) | (~b & d);
                word = step;
                break;
            case 1:  // G
                mixed = (b & d) | (c & ~d);
                word = (5 * step + 1) % 16;
                break;
            case 2:  // H
                mixed = b ^ c ^ d;
                word = (3 * step + 5) % 16;
                break;
            default:  // I
                mixed = c ^ (b | ~d);
                word = (7 * step) % 16;
                break;
        }
        const std::uint32_t rotated =
            rotate_left(a + mixed + block[word] + kSteps[step], kRotations[round][step % 4]);
        // Renaming a, b, c and d each step means only b receives a newly computed value.
        a = d;
        d = c;
        c = b;
        b = b + rotated;
    }
    // Adding into the incoming state chains each block's result into the next block.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

std::string md5_hex(const char* bytes, std::size_t length) {
    Md5Context context;
    md5_init(context);
    const std::uint8_t* data = reinterpret_cast<const std::uint8_t*>(bytes);
    // md5_update counts in 32 bits; feed larger inputs in slices.
    while (length > 0) {
        // Slices of at most 2^28 bytes keep each md5_update count within 32 bits. An empty input
        // skips the loop, so only the padding is hashed.
        const std::uint32_t slice = length > 0x10000000u ? 0x10000000u : static_cast<std::uint32_t>(length);
        md5_update(context, data, slice);
        data += slice;
        length -= slice;
    }
    md5_final(context);
    return md5_digest_hex(context);
}

std::string md5_digest_hex(const Md5Context& context) { return lower_hex(context.digest, sizeof context.digest); }

}  // namespace nimbrel
