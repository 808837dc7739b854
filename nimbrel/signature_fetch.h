// The signature file beside a download, fetched before the file.
#pragma once

#include <cstdint>
#include <string>

#include "download_hops.h"
#include "settings.h"

namespace nimbrel {

// The signature file at hop's address, by the same rules as the file
// (redirects, TLS, proxy), into bytes: at most kMaxSignatureFileSize. Any
// answer but a 2xx, a file longer than a signature file can be, or none at
// all is NIMBREL_DOWNLOAD_SIGNATURE_INVALID; the rest is what a download
// would give.
std::int32_t fetch_signature(Hop& hop, const Settings& values, std::string& bytes, bool& sent);

}  // namespace nimbrel
