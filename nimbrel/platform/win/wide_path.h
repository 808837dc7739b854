// UTF-8 paths for the wide file functions, shared by the Windows files of
// this folder.
#pragma once

#include <string>

namespace nimbrel::platform {

// A UTF-8 path as the wide file functions take it; empty when it is not UTF-8.
std::wstring wide_path(const char* path);

}  // namespace nimbrel::platform
