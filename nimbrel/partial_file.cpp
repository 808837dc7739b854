#include "partial_file.h"

#include <cstring>

#include "ascii_text.h"
#include "platform/platform.h"

namespace nimbrel {

namespace {

const char* const kDeviceNames[] = {"CON", "PRN", "AUX", "NUL"};
const char* const kNumberedDeviceNames[] = {"COM", "LPT"};
// Characters a Windows folder cannot hold in a file name.
const char kForbiddenNameCharacters[] = "<>:\"/\\|?*";

// Attempts at a partial file name that no other file has taken.
constexpr int kPartialNameAttempts = 16;

}  // namespace

bool file_name_acceptable(const char* name, PathText path_text) {
    const std::string text = name;
    if (text.empty()) return false;
    if (text.size() > kMaxNameLength) return false;
    // Character by character: a double-byte character's trail byte is no "\\" or "|".
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = platform::character_length(text.data() + at, text.size() - at, path_text);
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (length == 1 && (c < 0x20 || c == 0x7f || std::strchr(kForbiddenNameCharacters, c) != nullptr)) return false;
        at += length;
    }
    // Windows drops a trailing dot or blank, so such a name (".." too) is another file's.
    if (text.back() == '.' || text.back() == ' ') return false;
    // Device names are reserved on Windows whatever extension follows them.
    const std::string stem = text.substr(0, text.find('.'));
    for (const char* device : kDeviceNames) {
        if (equal_ignoring_case(stem, device)) return false;
    }
    for (const char* device : kNumberedDeviceNames) {
        for (char digit = '1'; digit <= '9'; ++digit) {
            if (equal_ignoring_case(stem, (std::string(device) + digit).c_str())) return false;
        }
    }
    return true;
}

bool names_folder(const char* save_path) {
    const std::size_t length = std::strlen(save_path);
    return length > 0 && (save_path[length - 1] == '/' || save_path[length - 1] == '\\');
}

std::string download_target_path(const char* save_path, const char* file_name) {
    std::string path = save_path;
    if (names_folder(save_path)) path += file_name;
    return path;
}

std::string partial_file_path(const std::string& target, const std::string& suffix, PathText text) {
    const std::string added = "." + suffix + kPartialSuffix;
    const std::size_t name_start = target.find_last_of("/\\") + 1;  // 0 when there is no folder
    const std::size_t name_length = target.size() - name_start;
    if (name_length + added.size() <= kMaxNameLength || name_length <= added.size()) return target + added;
    // A long name gives up its end, so that the partial file's name is no
    // longer than the target's and fits wherever it fits; whole characters only.
    const std::size_t keep = name_length - added.size();
    std::size_t kept = 0;
    while (kept < keep) {
        const std::size_t length =
            platform::character_length(target.data() + name_start + kept, name_length - kept, text);
        if (kept + length > keep) break;
        kept += length;
    }
    return target.substr(0, name_start + kept) + added;
}

bool target_name_fits(const std::string& target) {
    return target.size() - (target.find_last_of("/\\") + 1) <= kMaxNameLength;
}

bool PartialFile::open(const std::string& target, PathText text) {
    text_ = text;
    for (int attempt = 0; attempt < kPartialNameAttempts && file_ == kNoFile; ++attempt) {
        // The name is ours before the file exists: nothing that can throw
        // comes between making the file and owning its removal.
        std::string path = partial_file_path(target, platform::random_suffix(), text);
        tried_ = path;
        partial_path_.swap(path);
        const platform::NewFile made = platform::create_new_file(partial_path_.c_str(), text, file_);
        if (made != platform::NewFile::created) partial_path_.clear();
        if (made == platform::NewFile::failed) return false;
    }
    return file_ != kNoFile;
}

bool PartialFile::restart() { return platform::empty_file(file_); }

bool PartialFile::close() {
    const bool synced = platform::sync_file(file_);
    const bool closed = platform::close_file(file_);
    file_ = kNoFile;
    return synced && closed;
}

bool PartialFile::commit(const std::string& target) {
    const platform::Replaced replaced = platform::replace_file(partial_path_.c_str(), target.c_str(), text_);
    // A move that failed leaves the partial file to be removed; one whose
    // folder did not sync has already made it the target.
    if (replaced != platform::Replaced::not_moved) partial_path_.clear();
    return replaced == platform::Replaced::durably;
}

void PartialFile::discard() {
    if (file_ != kNoFile) platform::close_file(file_);
    if (!partial_path_.empty()) platform::remove_file(partial_path_.c_str(), text_);
    file_ = kNoFile;
    partial_path_.clear();
}

}  // namespace nimbrel
