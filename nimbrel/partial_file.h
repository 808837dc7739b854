// Where a download is saved: the target's name rules, and the partial file
// the body is written to until it is complete.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

namespace nimbrel {

constexpr const char* kPartialSuffix = ".part";
constexpr std::size_t kFileBufferSize = 64 * 1024;  // the partial file's stream buffer
constexpr std::size_t kMaxNameLength = 255;  // bytes of one name in a folder: Linux's and NTFS's limit
constexpr std::size_t kPartialSuffixDigits = 16;  // what random_suffix gives

// A file name from an address that is safe to append to the caller's folder
// and that a Windows folder can hold, on every platform alike.
bool file_name_acceptable(const char* name);

// The save path ends in "/" or "\": it names a folder.
bool names_folder(const char* save_path);

// The save path, with file_name appended when it ends in "/" or "\".
std::string download_target_path(const char* save_path, const char* file_name);

// Where a download's body is written until it is complete: beside the target,
// so that the final rename stays on one volume; target + "." + suffix +
// ".part", the name cut short when that would pass kMaxNameLength, so that
// it is never longer than the target's own name.
std::string partial_file_path(const std::string& target, const std::string& suffix);

// The target's own name (after its last "/" or "\") is at most kMaxNameLength bytes.
bool target_name_fits(const std::string& target);

// The partial file of one call: only the file this call made is ever
// written or removed, and it is removed when the call ends without commit.
class PartialFile {
public:
    PartialFile() = default;
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    ~PartialFile() { discard(); }

    // Creates a partial file beside target under a name of its own.
    bool open(const std::string& target);
    bool is_open() const { return file_ != nullptr; }
    std::FILE* file() const { return file_; }
    // Empties the partial file, for a body that starts over.
    bool restart();
    // Closes the partial file; false when its last bytes could not be written.
    bool close();
    // Moves the closed partial file over target.
    bool commit(const std::string& target);

private:
    void discard();

    std::FILE* file_ = nullptr;
    std::unique_ptr<char[]> buffer_;  // outlives file_: released after the stream is closed
    std::string partial_path_;
};

}  // namespace nimbrel
