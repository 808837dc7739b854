/*
 * Opens, reads, resizes and maps disk files through the Win32 API. A file opened for reading is
 * shared only with readers. A FileView holds both the mapping object and its view; unmap_file
 * flushes and releases them and resets the view, so a second unmap succeeds at once.
 */
#include "platform/file_view.h"

#include <string>

#include "platform/win/wide_path.h"

namespace nimbrel::platform {

// utf8 paths are widened for CreateFileW; others go to CreateFileA as they are.
bool open_for_reading(const char* path, PathText text, FileHandle& file) {
    // Others may read it meanwhile, never write it.
    HANDLE handle = text == PathText::utf8
                        ? CreateFileW(wide_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_SEQUENTIAL_SCAN, nullptr)
                        : CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    // Pipes, consoles and character devices are refused.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        return false;
    }
    file = handle;
    return true;
}

long long read_file(FileHandle file, char* bytes, std::size_t size) {
    // ReadFile takes a DWORD count, so one call reads at most 1 GiB; the result is the bytes read,
    // 0 at end of file, or -1.
    const DWORD piece = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD read = 0;
    if (!ReadFile(file, bytes, piece, &read, nullptr)) return -1;
    return read;
}

bool rewind_file(FileHandle file) {
    LARGE_INTEGER start{};
    return SetFilePointerEx(file, start, nullptr, FILE_BEGIN) != 0;
}

bool set_file_size(FileHandle file, std::uint64_t size) {
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(size);
    LARGE_INTEGER start{};
    // Sizes above the signed LARGE_INTEGER's range are refused. For 4096 the pointer moves to
    // 4096, the file ends there, and the pointer returns to 0.
    return size <= 0x7fffffffffffffffull && SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file) &&
           SetFilePointerEx(file, start, nullptr, FILE_BEGIN);
}

bool map_file(FileHandle file, std::uint64_t size, bool writable, FileView& view) {
    // Size 0 is refused because CreateFileMapping takes 0 to mean the whole file.
    if (size == 0 || size > SIZE_MAX) return false;
    HANDLE mapping = CreateFileMappingW(file, nullptr, writable ? PAGE_READWRITE : PAGE_READONLY,
                                        static_cast<DWORD>(size >> 32), static_cast<DWORD>(size), nullptr);
    if (mapping == nullptr) return false;
    void* bytes = MapViewOfFile(mapping, writable ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(size));
    if (bytes == nullptr) {
        CloseHandle(mapping);
        return false;
    }
    view.bytes = static_cast<std::uint8_t*>(bytes);
    view.size = size;
    view.mapping = mapping;
    return true;
}

bool unmap_file(FileView& view) {
    if (view.bytes == nullptr) return true;
    // The view's dirty pages to the file first; FlushFileBuffers then puts them on the disk.
    const bool flushed = FlushViewOfFile(view.bytes, 0) != 0;
    const bool released = UnmapViewOfFile(view.bytes) != 0 && CloseHandle(static_cast<HANDLE>(view.mapping)) != 0;
    view = FileView();
    return flushed && released;
}

}  // namespace nimbrel::platform
