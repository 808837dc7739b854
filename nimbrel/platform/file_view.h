// Files read in pieces and files seen through memory, for the patches of
// download_update: the installed file is read once (copied and hashed), and
// the patch's base and the rebuilt file are views of files, not the heap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace nimbrel::platform {

// Opens path for reading when it names a regular file (nothing else: a
// FIFO or a device gives false). On Windows the file is shared with
// readers only while it is open, so no one writes it meanwhile.
bool open_for_reading(const char* path, PathText text, FileHandle& file);

// Reads up to size bytes at the file's position: how many were read, 0 at
// its end, -1 when the read failed.
long long read_file(FileHandle file, char* bytes, std::size_t size);

// Puts the file's position back at its start.
bool rewind_file(FileHandle file);

// Makes the file size bytes long, zeros past its old end.
bool set_file_size(FileHandle file, std::uint64_t size);

// A file's first size bytes in memory: read-only, or writable for a file
// opened for writing, whose changes go to the file.
struct FileView {
    std::uint8_t* bytes = nullptr;
    std::uint64_t size = 0;
    void* mapping = nullptr;  // the Windows mapping object
};

// False when size is 0, does not fit the address space, or the system
// refuses.
bool map_file(FileHandle file, std::uint64_t size, bool writable, FileView& view);

// Hands a writable view's changes to the file (its sync then puts them on
// the disk) and releases the view; false when the changes could not be
// handed on. Nothing for a view that is not there.
bool unmap_file(FileView& view);

}  // namespace nimbrel::platform
