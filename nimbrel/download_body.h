// A download's body: received in pieces, each reported to the callback and
// written to the partial file, hashed on the way when a digest is wanted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "body_digest.h"
#include "nimbrel.h"
#include "response_reader.h"

namespace nimbrel {

class Connection;

// The most one piece of the body holds: one callback, one write.
constexpr std::size_t kBodyPieceSize = 1023;
// What one receive of the body asks for at the most; it is handed on in pieces.
constexpr std::size_t kBodyReceiveSize = 64 * 1024;

// The body's bytes into the partial file, hashed on the way when a digest is
// wanted: the pieces of one receive that follow each other in its buffer
// are hashed at once, when the buffer is about to be reused.
class FileSink : public BodySink {
public:
    FileSink(std::FILE* file, BodyDigest* digest) : file_(file), digest_(digest) {}
    bool write(const char* bytes, std::size_t size) override;
    void flush() override;

private:
    std::FILE* file_;
    BodyDigest* digest_;
    const char* unhashed_ = nullptr;  // written, not yet hashed: unhashed_size_ bytes from here
    std::size_t unhashed_size_ = 0;
};

// The callback's values over one call's body, across its resumes: taken of
// the first response's length while a resume continues it, of the new one
// after a restart, and never falling.
struct BodyProgress {
    double length = 0;           // what the percentages are taken of
    std::uint64_t received = 0;  // body bytes of it in the partial file
    std::int32_t percent = 0;    // the last value taken
    std::int32_t reported = -1;  // the last value the callback got
    std::int32_t floor = -1;     // after a restart, no value is reported until one passes this

    explicit BodyProgress(std::uint64_t body_length) : length(static_cast<double>(body_length)) {}
    // The body starts over, body_length bytes long.
    void restart(std::uint64_t body_length) {
        length = static_cast<double>(body_length);
        received = 0;
        floor = reported;
    }
};

enum class BodyEnd {
    complete,
    incomplete,    // the message ended short or malformed: the reader's failure says how
    write_failed,  // the sink could not keep the bytes
};

// The body in receives of at most kBodyReceiveSize bytes (with a length,
// never past it), each cut into pieces of at most kBodyPieceSize bytes: the
// pieces that receives of that size would have brought, one after the other,
// from the bytes that were waiting. Each piece's percentage is reported
// before the piece is written, and the last one once more when the body is
// in, as a close would report it. The callback is called from this one
// frame, so that a caller's stack is the same at every call. However the
// message ends, it ends in the reader. With a length, state counts the
// pieces and says what was reported.
BodyEnd receive_body(Connection& connection, ResponseReader& reader, BodySink& sink,
                     nimbrel_progress_callback progress, BodyProgress& state);

// received / length * 100, truncated toward zero and held in 32 bits.
std::int32_t progress_percentage(double received, double length);

}  // namespace nimbrel
