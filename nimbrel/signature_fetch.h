// The signature file beside a download, fetched before the file.
#pragma once

#include <cstdint>
#include <string>

#include "download_hops.h"
#include "settings.h"

namespace nimbrel {

// The signature file at hop's address, by the same rules as the file
// (redirects, TLS, proxy), into bytes: at most kMaxSignatureFileSize. A 404
// or 410 (the signature is not there), or a file longer than a signature
// file can be, is NIMBREL_DOWNLOAD_SIGNATURE_INVALID; every other failure (a
// 5xx, a 407 that stands, a stall, a redirect not followed) is what a
// download would give.
std::int32_t fetch_signature(Hop& hop, const Settings& values, std::string& bytes, bool& sent);

}  // namespace nimbrel
