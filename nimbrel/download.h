// download_file, download_file_verified and download_file_signed: one GET
// (and the redirects it leads to), its body saved to a file. The rooms a
// call is built from: the address and its route (download_address.h), the
// hops of a redirect (download_hops.h), the signature's fetch
// (signature_fetch.h), the body across its resumes (download_resume.h), the
// body loop (download_body.h), the target and its partial file
// (partial_file.h).
#pragma once

#include <cstdint>

#include "nimbrel.h"
#include "settings.h"

namespace nimbrel {

// download_file's steps under the settings values; with sha256 (64
// hexadecimal digits), the saved bytes must have that digest, else nothing
// replaces the target.
std::int32_t download_to_file(const char* url, const char* save_path, nimbrel_progress_callback progress,
                              const char* sha256 = nullptr, const Settings& values = settings());

// The same, the file replacing the target only when the signature file
// beside it (signature_address) is one of public_keys' and verifies for its bytes.
std::int32_t download_signed_to_file(const char* url, const char* save_path, const char* public_keys,
                                     nimbrel_progress_callback progress, const Settings& values = settings());

// download_update's steps: a signed download by download_update's routing
// rules, whose signature's statement must name the address's file, a
// version newer than current_version and the body's exact size, saved at a
// UTF-8 save_path, with progress (and its context) told after every receive.
std::int32_t download_release(const char* url, const char* save_path, const char* public_keys,
                              const char* current_version, nimbrel_update_progress progress, void* context,
                              const Settings& values = settings());

}  // namespace nimbrel
