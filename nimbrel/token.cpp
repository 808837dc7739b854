/*
 * Joins soft_id's bytes, up to its NUL, with the secret and hashes the result.
 */
#include "token.h"

#include "crypto/md5.h"

namespace nimbrel {

std::string make_request_token(const char* soft_id, const std::string& secret) {
    std::string joined(soft_id);
    joined += secret;
    return md5_hex(joined.data(), joined.size());
}

}  // namespace nimbrel
