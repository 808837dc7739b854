#pragma once

#include <string>

namespace nimbrel {

// The service's answer to the latest-version query, or a ChannelError text.
std::string query_latest_version(const char* uid, const char* soft_id);

}  // namespace nimbrel
