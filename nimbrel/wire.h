// What both channels put on the wire alike: the ports, the header limit and
// the socket library version each channel starts.
#pragma once

#include <cstddef>

#include "platform/platform.h"

namespace nimbrel {

constexpr int kHttpPort = 80;
constexpr int kHttpsPort = 443;

// A proxy's answer when it wants the client to sign in.
constexpr int kProxyAuthenticationRequired = 407;

// All header bytes of a download's answer (interim responses and a chunked
// trailer included), and of a proxy's answer to CONNECT.
constexpr std::size_t kMaxHeaderSize = 64 * 1024;

// The socket library versions each channel has always asked for.
const WORD kDownloadSocketsVersion = MAKEWORD(1, 1);
const WORD kServiceSocketsVersion = MAKEWORD(2, 0);

}  // namespace nimbrel
