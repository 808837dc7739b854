// download_file, download_file_verified and download_file_signed: one GET (and the redirects it
// leads to), its body saved to a file. The rooms it is built from: the
// address and its route (download_address.h), the target and its partial
// file (partial_file.h), the body loop (download_body.h).
#pragma once

#include <cstdint>
#include <string>

#include "download_address.h"
#include "download_body.h"
#include "http_message.h"
#include "nimbrel.h"
#include "partial_file.h"
#include "settings.h"
#include "wire.h"

namespace nimbrel {

// A 2xx status other than 206 (no range was asked for), no content coding
// and no transfer coding but chunked, and a body length that is absent or
// well formed.
bool response_acceptable(const ResponseHead& head);

// What a broken body may be resumed with: a length, Accept-Ranges: bytes,
// and a validator, a strong ETag before a Last-Modified date.
struct ResumeBasis {
    bool possible = false;
    std::uint64_t total = 0;  // the body's length
    std::string validator;    // sent as If-Range
    std::string etag;         // as the first response sent it, weak or strong
};
ResumeBasis resume_basis(const ResponseHead& head);

// The answer to a resume continues the body from have: a 206 without a
// coding whose Content-Range runs from have to the last byte of the same
// total, whose length is exactly that rest, and whose ETag, if it has one,
// is the first response's.
bool resumed_answer_continues(const ResponseHead& answer, std::uint64_t have, const ResumeBasis& basis);

// A 301, 302, 303, 307 or 308 with a Location: the download goes on there.
bool is_redirect(const ResponseHead& head);

// Whether a redirect from one address to another is followed: only to http
// or https, never from https to http, and to https only with tls on.
bool redirect_allowed(const std::string& from, const std::string& to, TlsMode tls);

// download_file's steps under the settings values; with sha256 (64
// hexadecimal digits), the saved bytes must have that digest, else nothing
// replaces the target.
std::int32_t download_to_file(const char* url, const char* save_path, nimbrel_progress_callback progress,
                              const char* sha256 = nullptr, const Settings& values = settings());

// The same, the file replacing the target only when the signature file
// beside it (signature_address) is public_key's and verifies for its bytes.
std::int32_t download_signed_to_file(const char* url, const char* save_path, const char* public_key,
                                     nimbrel_progress_callback progress, const Settings& values = settings());

}  // namespace nimbrel
