// A stream that HTTP messages are read from. A head is read in large
// receives; what such a receive brought past the head is kept and given to
// the next receive first, so nothing of what follows the head is lost and
// the body's first receive starts where the head ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/stream.h"
#include "response_reader.h"

namespace nimbrel {

// What one receive of a head asks for at the most.
constexpr std::size_t kHeadReceiveSize = 16 * 1024;
// The most of a body read past to reuse its connection (a proxy's 407 page):
// far above any real page; a longer one costs a new connection instead.
constexpr std::uint64_t kMaxDrainedBody = 64 * 1024;

class MessageStream {
public:
    MessageStream() = default;
    explicit MessageStream(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}

    bool open() const { return stream_ != nullptr; }
    // Another stream in place of this one (the one before closed first), nothing kept.
    void replace(std::unique_ptr<Stream> stream);
    // Closes the stream.
    void close() { replace(nullptr); }

    bool send_all(const char* bytes, std::size_t length) { return stream_->send(bytes, length); }
    // The bytes kept from a head's receive first, then the stream's.
    Received receive(char* into, std::size_t size);
    // A response's head into reader; false when it did not end whole (the
    // reader says why).
    bool receive_head(ResponseReader& reader);
    // Reads the rest of a message whose head is in reader, so that the
    // stream can carry the next one; false where it cannot, or where the
    // body runs past kMaxDrainedBody.
    bool drain_body(ResponseReader& reader);

private:
    std::unique_ptr<Stream> stream_;
    std::unique_ptr<char[]> kept_;  // kHeadReceiveSize bytes, made at the first head
    std::size_t kept_at_ = 0;
    std::size_t kept_end_ = 0;
};

}  // namespace nimbrel
