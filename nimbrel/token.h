#pragma once

#include <string>

namespace nimbrel {

// MD5 hex of soft_id's bytes directly followed by the client secret.
std::string make_request_token(const char* soft_id, const std::string& secret);

}  // namespace nimbrel
