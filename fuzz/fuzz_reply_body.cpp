// The service reply's body: what follows the first blank line, up to a NUL.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "service_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > nimbrel::kReplyBufferSize) size = nimbrel::kReplyBufferSize;
    // An exact-size copy, so a read past the received bytes is caught.
    std::vector<char> reply(data, data + size);
    const std::string body = nimbrel::reply_body(reply.data(), reply.size());
    std::string text(reply.data(), reply.size());
    text = text.substr(0, text.find('\0'));
    const std::size_t end = text.find("\r\n\r\n");
    assert(body == (end == std::string::npos ? std::string() : text.substr(end + 4)));
    assert(body.find('\0') == std::string::npos);
    return 0;
}
