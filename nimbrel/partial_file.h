// Where a download is saved: the target's name rules, and the partial file
// the body is written to until it is complete.
#pragma once

#include <cstddef>
#include <string>

#include "platform/platform.h"

namespace nimbrel {

constexpr const char* kPartialSuffix = ".part";
constexpr std::size_t kMaxNameLength = 255;  // bytes of one name in a folder: Linux's and NTFS's limit
constexpr std::size_t kPartialSuffixDigits = 16;  // what random_suffix gives

using platform::PathText;

// A file name from an address that is safe to append to the caller's folder
// and that a Windows folder can hold, on every platform alike; read by
// character as text says.
bool file_name_acceptable(const char* name, PathText text = PathText::ansi);

// The save path ends in "/" or "\": it names a folder.
bool names_folder(const char* save_path);

// The save path, with file_name appended when it ends in "/" or "\".
std::string download_target_path(const char* save_path, const char* file_name);

// Where a download's body is written until it is complete: beside the target,
// so that the final rename stays on one volume; target + "." + suffix +
// ".part", the name cut short when that would pass kMaxNameLength, so that
// it is never longer than the target's own name.
std::string partial_file_path(const std::string& target, const std::string& suffix,
                              PathText text = PathText::ansi);

// The target's own name (after its last "/" or "\") is at most kMaxNameLength bytes.
bool target_name_fits(const std::string& target);

// The partial file of one call: only the file this call made is ever
// written or removed, and it is removed when the call ends without commit.
// What a successful call leaves survives a power cut: the file's data is on
// the disk before the rename makes it the target, and the rename is on the
// disk before the call returns.
class PartialFile {
public:
    PartialFile() = default;
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    ~PartialFile() { discard(); }

    // Creates a partial file beside target under a name of its own.
    bool open(const std::string& target, PathText text = PathText::ansi);
    bool is_open() const { return file_ != kNoFile; }
    // The name open tried last, for the account of a failed open.
    const std::string& tried() const { return tried_; }
    FileHandle file() const { return file_; }
    // Empties the partial file, for a body that starts over.
    bool restart();
    // Puts the partial file's data on the disk and closes it; false when
    // either failed.
    bool close();
    // Where it is, while it is this call's.
    const std::string& path() const { return partial_path_; }
    // Moves the closed partial file over target, durably.
    bool commit(const std::string& target);

private:
    void discard();

    FileHandle file_ = kNoFile;
    std::string partial_path_;
    std::string tried_;
    PathText text_ = PathText::ansi;
};

}  // namespace nimbrel
