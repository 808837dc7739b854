#include "token.h"

#include "md5.h"
#include "settings.h"

namespace nimbrel {

std::string make_request_token(const char* soft_id, const std::string& secret) {
    std::string joined(soft_id);
    joined += secret;
    return md5_hex(joined.data(), joined.size());
}

std::string make_request_token(const char* soft_id) {
    return make_request_token(soft_id, settings().token_secret);
}

}  // namespace nimbrel
