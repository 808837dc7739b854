/*
 * Receives a response body and saves it: receive_body reads the connection in receives of up to 64
 * KiB, cuts each into pieces for the ResponseReader, and the reader passes body bytes to a
 * BodySink. FileSink does not copy a piece; it remembers a run that points into the receive buffer
 * and hashes and writes that run when flushed. So receive_body flushes after every receive, before
 * the buffer is reused. Percentages go to the progress callback before each piece is taken, and
 * UpdateProgress is told after each flush.
 */
#include "download_body.h"

#include <algorithm>
#include <climits>
#include <memory>

#include "net/connection.h"

namespace nimbrel {

bool FileSink::write(const char* bytes, std::size_t size) {
    // Compared as a remainder so taken_ + size cannot overflow; with kNoLimit nothing is ever
    // over.
    if (size > limit_ - taken_) {
        over_limit_ = true;
        return false;
    }
    // A piece that does not start where the run ends (a chunk's framing lies between) writes the
    // run first, so bytes stay in order.
    if (run_size_ > 0 && run_ + run_size_ != bytes && !write_run()) return false;
    if (run_size_ == 0) run_ = bytes;
    run_size_ += size;
    taken_ += size;
    return true;
}

bool FileSink::write_run() {
    if (run_size_ == 0) return true;
    if (digest_ != nullptr) digest_->update(reinterpret_cast<const std::uint8_t*>(run_), run_size_);
    const bool written = platform::write_file(file_, run_, run_size_);
    // Counted even when the write failed; the false return reports the failure.
    written_ += run_size_;
    run_ = nullptr;
    run_size_ = 0;
    // With the 8 MiB step, once 8 MiB are written, write-back is asked for bytes 0 to 8 MiB and
    // the next one starts at 8 MiB.
    if (kWritebackStep > 0 && written_ - writeback_from_ >= kWritebackStep) {
        platform::start_writeback(file_, writeback_from_, written_ - writeback_from_);
        writeback_from_ = written_;
    }
    return written;
}

bool FileSink::flush() { return write_run(); }

void FileSink::restart() {
    run_ = nullptr;
    run_size_ = 0;
    taken_ = written_ = writeback_from_ = 0;
}

bool UpdateProgress::tell() {
    const std::uint64_t taken = file_.taken();
    if (callback_ == nullptr || taken < told_) return true;
    // With floor_ 500 and total_ 1000, a body at 300 or 500 is not told, but one reaching 1000 is.
    if (taken <= floor_ && taken != total_) return true;
    told_ = taken;
    return callback_(context_, taken, total_) == 0;
}

namespace {

void report(nimbrel_progress_callback progress, BodyProgress& state) {
    if (progress == nullptr || state.percent <= state.floor) return;
    state.floor = -1;
    state.reported = state.percent;
    progress(state.percent);
}

}  // namespace

BodyEnd receive_body(Connection& connection, ResponseReader& reader, BodySink& sink,
                     nimbrel_progress_callback progress, BodyProgress& state, UpdateProgress* update) {
    const std::unique_ptr<char[]> buffer(new char[kBodyReceiveSize]);
    const bool counted = reader.head().framing == BodyFraming::length;
    while (reader.state() == ResponseReader::State::body) {
        std::size_t want = kBodyReceiveSize;
        if (counted) want = std::min<std::uint64_t>(want, reader.length_left());
        const Received got = connection.receive(buffer.get(), want);
        if (got.status != ReceiveStatus::data) {
            // The reader decides whether the end completes the body; the loop then sees its new
            // state.
            reader.connection_ended(got.status);
            continue;
        }
        // Bytes past a chunked body's end are not part of it, nor pieces of it.
        for (std::size_t at = 0; at < got.size && reader.state() == ResponseReader::State::body;
             at += kBodyPieceSize) {
            const std::size_t piece = std::min(kBodyPieceSize, got.size - at);
            if (counted) {
                state.received += piece;
                state.percent = progress_percentage(static_cast<double>(state.received), state.length);
                report(progress, state);
            }
            reader.take(buffer.get() + at, piece, sink);
        }
        if (!sink.flush()) return BodyEnd::write_failed;
        if (update != nullptr && !update->tell()) return BodyEnd::cancelled;
    }
    if (reader.state() != ResponseReader::State::complete) {
        return reader.failure() == ResponseReader::Failure::sink_failed ? BodyEnd::write_failed : BodyEnd::incomplete;
    }
    if (counted && state.length > 0) report(progress, state);
    if (update != nullptr && !update->tell()) return BodyEnd::cancelled;
    return BodyEnd::complete;
}

std::int32_t progress_percentage(double received, double length) {
    const double percent = received / length * 100.0;
    // NaN (0 / 0) gives 0; infinity (5 / 0) or anything at or past 2^31 - 1 gives INT32_MAX.
    if (!(percent < 2147483647.0)) return percent != percent ? 0 : INT32_MAX;
    if (percent <= -2147483648.0) return INT32_MIN;
    return static_cast<std::int32_t>(percent);
}

}  // namespace nimbrel
