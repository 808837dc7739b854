// Bytes placed right before an unreadable page, so that a parser that reads
// past their end faults at once.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

// Keeps text in mapped pages followed by one page that cannot be read or written, and unmaps them
// all on destruction; copying is deleted for that reason.
class GuardedText {
public:
    explicit GuardedText(const std::string& text) {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        // The pages the text needs, rounded up, plus the guard page: with 4096-byte pages, 5000
        // bytes take 2 pages plus 1.
        pages_ = (text.size() + page_ - 1) / page_ + 1;
        base_ = static_cast<char*>(mmap(nullptr, pages_ * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base_ + (pages_ - 1) * page_, page_, PROT_NONE);
        // The last byte ends just before the guard page, and no terminating zero follows it. For
        // empty text data_ points at the guard page itself.
        data_ = base_ + (pages_ - 1) * page_ - text.size();
        std::memcpy(data_, text.data(), text.size());
        size_ = text.size();
    }
    ~GuardedText() { munmap(base_, pages_ * page_); }
    GuardedText(const GuardedText&) = delete;
    GuardedText& operator=(const GuardedText&) = delete;
    const char* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    std::size_t page_ = 0, pages_ = 0, size_ = 0;
    char* base_ = nullptr;
    char* data_ = nullptr;
};
