// MD5 fed in pieces of random sizes equals the one-shot digest.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string>

#include "md5.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte seeds the piece sizes; the rest is the message.
    unsigned seed = data[0];
    const std::uint8_t* message = data + 1;
    const std::size_t length = size - 1;
    nimbrel::Md5Context context;
    nimbrel::md5_init(context);
    std::size_t at = 0;
    while (at < length) {
        seed = seed * 1103515245u + 12345u;
        std::size_t piece = (seed >> 16) % 130;
        if (piece > length - at) piece = length - at;
        nimbrel::md5_update(context, message + at, static_cast<std::uint32_t>(piece));
        at += piece;
    }
    nimbrel::md5_final(context);
    assert(nimbrel::md5_digest_hex(context) == nimbrel::md5_hex(reinterpret_cast<const char*>(message), length));
    return 0;
}
