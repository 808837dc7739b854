#include "query_address.h"

namespace nimbrel {

namespace {

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string percent_encode(const char* text) {
    static const char kHexDigits[] = "0123456789ABCDEF";
    std::string encoded;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        if (is_unreserved(*p)) {
            encoded += static_cast<char>(*p);
        } else {
            encoded += '%';
            encoded += kHexDigits[*p >> 4];
            encoded += kHexDigits[*p & 15];
        }
    }
    return encoded;
}

std::string build_query_address(const std::string& host, QueryKind kind, const char* uid,
                                const char* soft_id, const std::string& token) {
    std::string address = "http://";
    address += host;
    address += "/index.php?m=api&a=getVersion";
    if (kind == QueryKind::latest_version) address += "&only=1";
    address += "&uid=";
    address += percent_encode(uid);
    address += "&soft_id=";
    address += percent_encode(soft_id);
    address += "&token=";
    address += token;
    return address;
}

}  // namespace nimbrel
