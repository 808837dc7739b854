// A download's body: received in pieces, each reported to the callback and
// written to the partial file, hashed on the way when a digest is wanted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "body_digest.h"
#include "nimbrel.h"
#include "platform/platform.h"
#include "response_reader.h"

namespace nimbrel {

class Connection;

// The most one piece of the body holds: one callback, one write.
constexpr std::size_t kBodyPieceSize = 1023;
// What one receive of the body asks for at the most; it is handed on in pieces.
constexpr std::size_t kBodyReceiveSize = 64 * 1024;
// How much is written between two requests to start writing to the disk (0:
// none; the benchmark builds the library with other steps to weigh them).
#ifndef NIMBREL_WRITEBACK_STEP
#define NIMBREL_WRITEBACK_STEP (8 * 1024 * 1024)
#endif
constexpr std::uint64_t kWritebackStep = NIMBREL_WRITEBACK_STEP;

// The body's bytes into the partial file, hashed on the way when a digest is
// wanted. The pieces of one receive that follow each other in its buffer are
// taken as one run, hashed and written in one write when the buffer is about
// to be reused (or when a piece that does not follow them comes: a chunk's
// framing between them). Every few MiB written, the system is asked to start
// writing them to the disk, so the sync at the end waits for little. With a
// limit, a body longer than it stops at the first byte past it.
class FileSink : public BodySink {
public:
    static constexpr std::uint64_t kNoLimit = ~std::uint64_t(0);
    FileSink(FileHandle file, BodyDigest* digest, std::uint64_t limit = kNoLimit)
        : file_(file), digest_(digest), limit_(limit) {}
    bool write(const char* bytes, std::size_t size) override;
    bool flush() override;
    // The partial file was emptied: the body starts over.
    void restart();
    // Body bytes taken so far.
    std::uint64_t taken() const { return taken_; }
    bool over_limit() const { return over_limit_; }

private:
    bool write_run();

    FileHandle file_;
    BodyDigest* digest_;
    std::uint64_t limit_;
    bool over_limit_ = false;
    const char* run_ = nullptr;  // taken, not yet hashed and written: run_size_ bytes from here
    std::size_t run_size_ = 0;
    std::uint64_t taken_ = 0;
    std::uint64_t written_ = 0;         // bytes in the file
    std::uint64_t writeback_from_ = 0;  // where the next write-back starts
};

// download_update's callback over the body as file takes it: told after
// every receive, and once more at the end, the bytes taken so far against
// total; never fewer than it was last told (after a body starts over, it
// waits until they pass that). A callback that answers other than 0
// cancels the download.
class UpdateProgress {
public:
    // told: what the callback heard before this body; nothing is told until the body passes it.
    UpdateProgress(const FileSink& file, nimbrel_update_progress callback, void* context, std::uint64_t total,
                   std::uint64_t told = 0)
        : file_(file), callback_(callback), context_(context), total_(total), floor_(told) {}
    // False when the callback asks to stop.
    bool tell();

private:
    const FileSink& file_;
    nimbrel_update_progress callback_;
    void* context_;
    std::uint64_t total_;
    std::uint64_t told_ = 0;
    std::uint64_t floor_ = 0;  // nothing is told at or below it, but the whole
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
    cancelled,     // download_update's callback asked to stop
};

// The body in receives of at most kBodyReceiveSize bytes (with a length,
// never past it), each cut into pieces of at most kBodyPieceSize bytes: the
// pieces that receives of that size would have brought, one after the other,
// from the bytes that were waiting. Each piece's percentage is reported
// before the piece is written, and the last one once more when the body is
// in, as a close would report it. update, when given, is told after each
// receive and once at the end. The callbacks are called from this one
// frame, so that a caller's stack is the same at every call. However the
// message ends, it ends in the reader. With a length, state counts the
// pieces and says what was reported.
BodyEnd receive_body(Connection& connection, ResponseReader& reader, BodySink& sink,
                     nimbrel_progress_callback progress, BodyProgress& state, UpdateProgress* update = nullptr);

// received / length * 100, truncated toward zero and held in 32 bits.
std::int32_t progress_percentage(double received, double length);

}  // namespace nimbrel
