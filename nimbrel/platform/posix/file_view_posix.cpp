/*
 * POSIX versions of the file-reading and mapping calls. A file is opened without blocking and
 * accepted only when it is regular, then read in pieces, resized, or mapped as a shared view whose
 * pages are the file's own, so a writable view's changes reach the file without a copy.
 */
#include "platform/file_view.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace nimbrel::platform {

// The PathText argument is ignored: on POSIX a path is passed on as its bytes.
bool open_for_reading(const char* path, PathText, FileHandle& file) {
    // Non-blocking, so that a FIFO of that name cannot hold the call.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    // Only a regular file is kept; anything else has its descriptor closed here so the caller
    // never owns it.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return false;
    }
    file = fd;
    return true;
}

long long read_file(FileHandle file, char* bytes, std::size_t size) {
    while (true) {
        const ssize_t n = ::read(file, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

bool rewind_file(FileHandle file) { return ::lseek(file, 0, SEEK_SET) == 0; }

bool set_file_size(FileHandle file, std::uint64_t size) {
    // off_t is signed, so a size past INT64_MAX is refused before the cast could turn it negative.
    return size <= static_cast<std::uint64_t>(INT64_MAX) && ::ftruncate(file, static_cast<off_t>(size)) == 0;
}

bool map_file(FileHandle file, std::uint64_t size, bool writable, FileView& view) {
    // The SIZE_MAX check keeps the cast to size_t below from cutting a 64-bit size down on a
    // 32-bit build.
    if (size == 0 || size > SIZE_MAX) return false;
    void* bytes = ::mmap(nullptr, static_cast<std::size_t>(size), writable ? PROT_READ | PROT_WRITE : PROT_READ,
                         MAP_SHARED, file, 0);
    if (bytes == MAP_FAILED) return false;
    view.bytes = static_cast<std::uint8_t*>(bytes);
    view.size = size;
    return true;
}

bool unmap_file(FileView& view) {
    if (view.bytes == nullptr) return true;
    // A shared mapping's pages are the file's own: the file's sync writes them.
    const bool released = ::munmap(view.bytes, static_cast<std::size_t>(view.size)) == 0;
    // Resetting the view makes a second unmap find no bytes and return true.
    view = FileView();
    return released;
}

}  // namespace nimbrel::platform
