// A patch against a fixed installed file: whatever the bytes, the rebuild
// ends in one of its outcomes, never past the rebuilt file's memory, and a
// whole one was told every byte, in order. Input: the release's size (two
// bytes, little-endian), then the patch.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "patch_rebuild.h"

namespace {

// The installed file every input is a patch against: 64 KiB of lines.
const std::string& installed() {
    static const std::string text = [] {
        std::string lines;
        for (int line = 0; lines.size() < 65536; ++line) lines += "line " + std::to_string(line * 7919 % 100003) + "\n";
        lines.resize(65536);
        return lines;
    }();
    return text;
}

class Bytes final : public nimbrel::PatchSource {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    long long read(std::uint8_t* into, std::size_t count) override {
        // Uneven pieces, as a file read near its end gives them.
        std::size_t n = count < size_ - at_ ? count : size_ - at_;
        if (n > 4096) n = 4096 + (at_ % 97);
        if (n > size_ - at_) n = size_ - at_;
        std::memcpy(into, data_ + at_, n);
        at_ += n;
        return static_cast<long long>(n);
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

class Told final : public nimbrel::RebuiltBytes {
public:
    explicit Told(const std::uint8_t* out) : out_(out) {}
    bool written(const std::uint8_t* bytes, std::size_t size, std::uint64_t so_far) override {
        assert(bytes == out_ + seen && so_far == seen + size);
        seen += size;
        return true;
    }
    std::size_t seen = 0;

private:
    const std::uint8_t* out_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t release = static_cast<std::size_t>(data[0]) | static_cast<std::size_t>(data[1]) << 8;
    // Exactly the release's bytes: ASan stops any write past them.
    std::vector<std::uint8_t> out(release);
    Bytes patch(data + 2, size - 2);
    Told told(out.data());
    const nimbrel::Rebuild outcome =
        nimbrel::rebuild_from_patch(reinterpret_cast<const std::uint8_t*>(installed().data()), installed().size(),
                                    out.data(), out.size(), patch, told);
    if (outcome == nimbrel::Rebuild::whole) assert(told.seen == release);
    assert(told.seen <= release);
    return 0;
}
