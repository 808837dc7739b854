// A release rebuilt from a patch against the installed one: zstd's own
// patches (zstd --long=31 --patch-from=OLD NEW: one RFC 8878 frame, the old
// file as its referenced prefix), decoded into the rebuilt file's view,
// every byte handed to the caller as it is written. zstd's decoder
// (libzstd) does the decoding; this room bounds what it is given.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbrel {

// The largest window a patch may ask for: --long=31's (a 32-bit build's
// decoder stops at 30: a patch of a larger window is not taken there).
constexpr unsigned kMaxPatchWindowLog = 31;

// Where the patch's bytes come from, in pieces.
class PatchSource {
public:
    virtual ~PatchSource() = default;
    // Up to size bytes into bytes: how many, 0 at the end, -1 on failure.
    virtual long long read(std::uint8_t* bytes, std::size_t size) = 0;
};

// Told each run of rebuilt bytes, in order, as they are written; false stops
// the rebuild (a cancel).
class RebuiltBytes {
public:
    virtual ~RebuiltBytes() = default;
    virtual bool written(const std::uint8_t* bytes, std::size_t size, std::uint64_t so_far) = 0;
};

enum class Rebuild {
    whole,           // exactly size bytes, the frame ended with the patch
    not_a_patch,     // no zstd frame header, or one that states another size or too large a window
    undecodable,     // the frame is corrupt, or decodes to more than size bytes
    short_of_size,   // the frame ended before size bytes
    trailing_bytes,  // more after the frame's end
    unreadable,      // the source failed
    stopped,         // told to stop
};

// Rebuilds size bytes into out (size bytes of memory, or none for 0) from
// the patch that source gives, against base (base_size bytes; none for 0).
Rebuild rebuild_from_patch(const std::uint8_t* base, std::size_t base_size, std::uint8_t* out, std::size_t size,
                           PatchSource& source, RebuiltBytes& told);

// The version of the zstd library linked in, "1.5.4" and the like.
const char* zstd_version();

}  // namespace nimbrel
