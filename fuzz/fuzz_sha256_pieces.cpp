// SHA-256 fed in pieces of random sizes equals the one-shot digest, and the
// digest text it gives is accepted back, in either case.
#include <cassert>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "random_pieces.h"

#include "sha256.h"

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
    return 0;
}
