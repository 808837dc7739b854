/*
 * Puts a buffer between a stream and HTTP parsing. receive_head fills kept_ with large receives
 * and feeds the reader until its header is done. What the reader did not take stays between
 * kept_at_ and kept_end_, and receive hands those bytes back before it reads the stream again.
 * drain_body reads through receive, so kept bytes count toward the body. replace drops kept bytes
 * together with the old stream they came from.
 */
#include "net/message_stream.h"

#include <algorithm>
#include <cstring>

namespace nimbrel {

namespace {

// Takes nothing: a head is all that is read here.
class NoSink : public BodySink {
public:
    bool write(const char*, std::size_t) override { return false; }
};

}  // namespace

void MessageStream::replace(std::unique_ptr<Stream> stream) {
    stream_ = std::move(stream);
    // The kept bytes belong to the old stream and are dropped with it. The buffer itself stays
    // allocated for the next head.
    kept_at_ = kept_end_ = 0;
}

Received MessageStream::receive(char* into, std::size_t size) {
    if (kept_at_ == kept_end_) return stream_->receive(into, size);
    // Kept bytes are handed out in order and never more than asked for: with 100 kept and a size
    // of 40, three calls give 40, 40 and 20.
    const std::size_t n = std::min(size, kept_end_ - kept_at_);
    std::memcpy(into, kept_.get() + kept_at_, n);
    kept_at_ += n;
    return Received{ReceiveStatus::data, n};
}

bool MessageStream::receive_head(ResponseReader& reader) {
    // The buffer is allocated at the first head and reused for every later one.
    if (kept_ == nullptr) kept_.reset(new char[kHeadReceiveSize]);
    NoSink none;
    while (reader.state() == ResponseReader::State::header) {
        if (kept_at_ == kept_end_) {
            const Received got = stream_->receive(kept_.get(), kHeadReceiveSize);
            if (got.status != ReceiveStatus::data) {
                // connection_ended with the status lets the reader settle its state. The loop goes
                // on only while the reader is still in the header state.
                reader.connection_ended(got.status);
                continue;
            }
            kept_at_ = 0;
            kept_end_ = got.size;
        }
        // take returns how many bytes it used. What it leaves past the head stays kept for
        // receive.
        kept_at_ += reader.take(kept_.get() + kept_at_, kept_end_ - kept_at_, none);
    }
    return reader.state() != ResponseReader::State::failed;
}

bool MessageStream::drain_body(ResponseReader& reader) {
    const ResponseHead& head = reader.head();
    // Only length and chunked framing are drained; any other framing returns false at once.
    if (head.framing != BodyFraming::length && head.framing != BodyFraming::chunked) return false;
    // A declared length over the limit is refused before any of it is read.
    if (head.framing == BodyFraming::length && head.length > kMaxDrainedBody) return false;
    const std::uint64_t start = reader.taken();
    TextSink discarded;
    char buffer[1024];
    while (reader.state() == ResponseReader::State::body) {
        // A chunked body declares no length, so the limit is checked as bytes are taken, counted
        // from where the head ended.
        if (reader.taken() - start > kMaxDrainedBody) return false;
        // With a length, never past the body: the next answer's bytes are not this one's.
        const Received got = receive(buffer, sizeof buffer);
        if (got.status != ReceiveStatus::data) return false;
        // A short take means the reader stopped partway through the buffer. The discarded text is
        // cleared each round so that the sink does not grow.
        if (reader.take(buffer, got.size, discarded) != got.size) return false;
        discarded.text.clear();
    }
    return reader.state() == ResponseReader::State::complete;
}

}  // namespace nimbrel
