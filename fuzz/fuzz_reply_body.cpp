// The service reply: where it ends as its first bytes tell, and its body,
// what follows the first blank line up to a NUL. A reply must be read the
// same however the bytes are split across receives.
#include <algorithm>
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

    // Where the reply ends is open until its first CR LF CR LF is in, and
    // decided the same for every longer prefix from then on.
    const nimbrel::ReplyEnd whole = nimbrel::reply_end(reply.data(), reply.size());
    const char kHeaderEnd[] = "\r\n\r\n";
    const auto header_end = std::search(reply.begin(), reply.end(), kHeaderEnd, kHeaderEnd + 4);
    const std::size_t decided_at =
        header_end == reply.end() ? reply.size() + 1 : static_cast<std::size_t>(header_end - reply.begin()) + 4;
    for (std::size_t received : {decided_at - 1, decided_at, decided_at + 1, reply.size() / 2}) {
        if (received > reply.size()) continue;
        // An exact-size copy of the prefix, so that no read goes past it.
        std::vector<char> prefix(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(received));
        const nimbrel::ReplyEnd part = nimbrel::reply_end(prefix.data(), prefix.size());
        if (received < decided_at) {
            assert(part.kind == nimbrel::ReplyEnd::open);
        } else {
            assert(part.kind == whole.kind && part.size == whole.size);
        }
    }
    assert((whole.kind == nimbrel::ReplyEnd::open) == (decided_at > reply.size()));
    if (whole.kind == nimbrel::ReplyEnd::at_size) {
        assert(whole.size >= decided_at);
        if (whole.size <= reply.size()) {
            const std::string cut = nimbrel::reply_body(reply.data(), whole.size);
            assert(body.compare(0, cut.size(), cut) == 0);
        }
    }
    return 0;
}
