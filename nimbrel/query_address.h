// The getVersion query address sent to the update service.
#pragma once

#include <string>

namespace nimbrel {

enum class QueryKind { latest_version, update };

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX, so a caller's text cannot
// add or change query parameters.
std::string percent_encode(const char* text);

// "http://" host "/index.php?m=api&a=getVersion" ["&only=1"] "&uid=" uid
// "&soft_id=" soft_id "&token=" token.
std::string build_query_address(const std::string& host, QueryKind kind, const char* uid,
                                const char* soft_id, const std::string& token);

}  // namespace nimbrel
