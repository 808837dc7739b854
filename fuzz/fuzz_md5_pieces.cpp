// MD5 fed in pieces of random sizes equals the one-shot digest.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string>

#include "random_pieces.h"

#include "crypto/md5.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte seeds the piece sizes; the rest is the message.
    const unsigned seed = data[0];
    const std::uint8_t* message = data + 1;
    const std::size_t length = size - 1;
    nimbrel::Md5Context context;
    nimbrel::md5_init(context);
    feed_in_pieces(message, length, seed, 130, [&](const std::uint8_t* piece_start, std::size_t piece) {
        nimbrel::md5_update(context, piece_start, static_cast<std::uint32_t>(piece));
    });
    nimbrel::md5_final(context);
    assert(nimbrel::md5_digest_hex(context) == nimbrel::md5_hex(reinterpret_cast<const char*>(message), length));
    return 0;
}
