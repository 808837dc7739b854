// The service reply: where it ends as its first bytes tell, and its body,
// what follows the first blank line up to a NUL. A reply must be read the
// same however the bytes are split across receives.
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

    // Once a prefix of the reply decides where it ends, every longer prefix
    // decides the same.
    const nimbrel::ReplyEnd whole = nimbrel::reply_end(reply.data(), reply.size());
    bool decided = false;
    for (std::size_t received = 0; received <= reply.size(); ++received) {
        std::vector<char> prefix(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(received));
        const nimbrel::ReplyEnd part = nimbrel::reply_end(prefix.data(), prefix.size());
        if (part.kind != nimbrel::ReplyEnd::open) {
            assert(part.kind == whole.kind && part.size == whole.size);
            decided = true;
        } else {
            assert(!decided);
        }
    }
    if (whole.kind == nimbrel::ReplyEnd::at_size) {
        assert(end != std::string::npos || std::memchr(reply.data(), 0, reply.size()) != nullptr);
        assert(whole.size >= 4);
        if (whole.size <= reply.size()) {
            const std::string cut = nimbrel::reply_body(reply.data(), whole.size);
            assert(body.compare(0, cut.size(), cut) == 0);
        }
    }
    return 0;
}
