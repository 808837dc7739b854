// SHA-256 fed in pieces of random sizes equals the one-shot digest, the
// digest text it gives is accepted back, in either case, and the processor's
// compression (where it has the SHA instructions) gives what the portable
// one gives, block by block and for many blocks at once.
#include <cassert>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "random_pieces.h"

#include "crypto/sha256.h"
#include "crypto/sha256_compress.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte seeds the piece sizes; the rest is the message.
    const unsigned seed = data[0];
    const std::uint8_t* message = data + 1;
    const std::size_t length = size - 1;
    nimbrel::Sha256Context context;
    nimbrel::sha256_init(context);
    feed_in_pieces(message, length, seed, 200, [&](const std::uint8_t* piece_start, std::size_t piece) {
        nimbrel::sha256_update(context, piece_start, piece);
    });
    nimbrel::sha256_final(context);
    const std::string hex = nimbrel::sha256_digest_hex(context);
    assert(hex == nimbrel::sha256_hex(reinterpret_cast<const char*>(message), length));
    assert(nimbrel::sha256_text_valid(hex.c_str()) && nimbrel::sha256_matches(context, hex.c_str()));
    std::string upper = hex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    assert(nimbrel::sha256_matches(context, upper.c_str()));
    upper[seed % 64] = upper[seed % 64] == '0' ? '1' : '0';
    assert(!nimbrel::sha256_matches(context, upper.c_str()));

    if (nimbrel::Sha256Compress processor = nimbrel::sha256_processor_compress()) {
        // A state of the message's own making, then every whole block, in one call and one by one.
        std::uint32_t portable[8], fast[8], stepped[8];
        for (int i = 0; i < 8; ++i) portable[i] = 0x9e3779b9u * static_cast<unsigned>(i + 1) ^ seed;
        if (length >= 32) std::memcpy(portable, message, 32);
        std::memcpy(fast, portable, sizeof fast);
        std::memcpy(stepped, portable, sizeof stepped);
        const std::size_t blocks = length / 64;
        nimbrel::sha256_portable_compress(portable, message, blocks);
        processor(fast, message, blocks);
        for (std::size_t i = 0; i < blocks; ++i) processor(stepped, message + 64 * i, 1);
        assert(std::memcmp(portable, fast, sizeof fast) == 0);
        assert(std::memcmp(portable, stepped, sizeof stepped) == 0);
    }
    return 0;
}
