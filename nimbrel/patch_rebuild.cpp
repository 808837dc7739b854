#include "patch_rebuild.h"

#define ZSTD_STATIC_LINKING_ONLY  // the stable output buffer; the library is linked in, at its one version
#include <zstd.h>

#include <memory>

namespace nimbrel {

namespace {

constexpr std::size_t kInputPiece = 64 * 1024;

struct ContextRelease {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// The largest window this build's decoder takes: --long=31's, or on a
// 32-bit build zstd's own limit there (30).
unsigned window_log_max() {
    const ZSTD_bounds bounds = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
    const int most = ZSTD_isError(bounds.error) ? 27 : bounds.upperBound;
    return most < static_cast<int>(kMaxPatchWindowLog) ? static_cast<unsigned>(most) : kMaxPatchWindowLog;
}

// The frame header, read from the patch's first bytes: one frame, of exactly
// size bytes, whose window the decoder takes.
bool header_fits(const std::uint8_t* bytes, std::size_t count, std::uint64_t size) {
    ZSTD_frameHeader header{};
    if (ZSTD_getFrameHeader(&header, bytes, count) != 0) return false;
    if (header.frameType != ZSTD_frame) return false;
    if (header.frameContentSize != size) return false;
    return header.windowSize <= (1ull << window_log_max());
}

// A whole piece from source, or what is left of it: the count, -1 on failure.
long long fill(PatchSource& source, std::uint8_t* bytes, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        const long long got = source.read(bytes + filled, size - filled);
        if (got < 0) return -1;
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    return static_cast<long long>(filled);
}

}  // namespace

Rebuild rebuild_from_patch(const std::uint8_t* base, std::size_t base_size, std::uint8_t* out, std::size_t size,
                           PatchSource& source, RebuiltBytes& told) {
    const std::unique_ptr<ZSTD_DCtx, ContextRelease> context(ZSTD_createDCtx());
    if (context == nullptr) return Rebuild::undecodable;
    ZSTD_DCtx* d = context.get();
    // The rebuilt file is the window: zstd keeps no copy of its own of what it wrote.
    if (ZSTD_isError(ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, static_cast<int>(window_log_max()))) ||
        ZSTD_isError(ZSTD_DCtx_setParameter(d, ZSTD_d_stableOutBuffer, 1)) ||
        (base_size > 0 && ZSTD_isError(ZSTD_DCtx_refPrefix(d, base, base_size)))) {
        return Rebuild::undecodable;
    }
    const std::unique_ptr<std::uint8_t[]> piece(new std::uint8_t[kInputPiece]);
    ZSTD_outBuffer output{out, size, 0};
    bool header_read = false;
    bool ended = false;
    std::size_t told_up_to = 0;
    while (true) {
        const long long got = fill(source, piece.get(), kInputPiece);
        if (got < 0) return Rebuild::unreadable;
        if (got == 0) break;
        if (ended) return Rebuild::trailing_bytes;
        if (!header_read) {
            // A whole first piece holds the whole header (at most 18 bytes) unless the patch is shorter.
            if (!header_fits(piece.get(), static_cast<std::size_t>(got), size)) return Rebuild::not_a_patch;
            header_read = true;
        }
        ZSTD_inBuffer input{piece.get(), static_cast<std::size_t>(got), 0};
        while (input.pos < input.size) {
            const std::size_t next = ZSTD_decompressStream(d, &output, &input);
            if (ZSTD_isError(next)) return Rebuild::undecodable;
            if (output.pos > told_up_to) {
                if (!told.written(out + told_up_to, output.pos - told_up_to, output.pos)) return Rebuild::stopped;
                told_up_to = output.pos;
            }
            if (next == 0) {
                ended = true;
                if (input.pos < input.size) return Rebuild::trailing_bytes;
                break;
            }
            // The whole output taken and the frame still going: it is longer than size.
            if (output.pos == output.size && input.pos == input.size) break;
        }
    }
    if (!header_read) return Rebuild::not_a_patch;
    if (!ended) return Rebuild::undecodable;  // the frame was cut short
    return output.pos == size ? Rebuild::whole : Rebuild::short_of_size;
}

const char* zstd_version() { return ZSTD_versionString(); }

}  // namespace nimbrel
