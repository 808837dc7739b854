/*
 * Parses the fields a publisher signed into a trusted comment, and derives from a download address
 * the file name those fields must match. read_statement splits the comment at blanks and fills a
 * Statement from the file, version and size words; read_size bounds the size. address_file_name
 * takes the address's last path segment and percent-decodes it.
 */
#include "statement.h"

#include "ascii_text.h"
#include "http_message.h"

namespace nimbrel {

namespace {

bool read_size(const std::string& value, std::uint64_t& size) {
    // At most 16 digits keeps stoull from throwing, since 9999999999999999 is far below 2^64; the
    // size must then also be within kMaxBodyLength.
    if (value.empty() || value.size() > 16 || value.find_first_not_of("0123456789") != std::string::npos) return false;
    size = std::stoull(value);
    return size <= kMaxBodyLength;
}

}  // namespace

bool read_statement(const std::string& trusted_comment, Statement& statement) {
    bool has_file = false;
    bool has_version = false;
    bool has_size = false;
    std::string::size_type at = 0;
    while (at < trusted_comment.size()) {
        if (is_blank(trusted_comment[at])) {
            ++at;
            continue;
        }
        std::string::size_type end = at;
        while (end < trusted_comment.size() && !is_blank(trusted_comment[end])) ++end;
        const std::string field = trusted_comment.substr(at, end - at);
        at = end;
        const std::string::size_type colon = field.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = field.substr(0, colon);
        const std::string value = field.substr(colon + 1);
        bool* seen = name == "file" ? &has_file : name == "version" ? &has_version : name == "size" ? &has_size : nullptr;
        if (seen == nullptr) continue;  // a field of another's
        // A repeated field or an empty value such as "size:" rejects the whole statement, but
        // fields already stored stay in statement.
        if (*seen || value.empty()) return false;
        *seen = true;
        if (name == "file") {
            statement.file = value;
        } else if (name == "version") {
            if (value.size() > kMaxStatementVersion) return false;
            statement.version = value;
        } else if (!read_size(value, statement.size)) {
            return false;
        }
    }
    return has_file && has_version && has_size;
}

std::string address_file_name(const std::string& url) {
    const std::string::size_type slashes = url.find("//");
    if (slashes == std::string::npos) return std::string();
    const std::string::size_type path = url.find_first_of("/?#", slashes + 2);
    if (path == std::string::npos || url[path] != '/') return std::string();
    std::string::size_type path_end = url.find_first_of("?#", path);
    if (path_end == std::string::npos) path_end = url.size();
    // path itself is a '/', so rfind always finds one.
    const std::string::size_type name = url.rfind('/', path_end - 1) + 1;
    std::string decoded;
    for (std::string::size_type i = name; i < path_end; ++i) {
        // Only a '%' followed by two hex digits inside the segment is decoded: a%20b.zip gives a
        // b.zip, while 50% stays as written.
        if (url[i] == '%' && i + 2 < path_end && hex_value(url[i + 1]) >= 0 && hex_value(url[i + 2]) >= 0) {
            decoded += static_cast<char>(hex_value(url[i + 1]) * 16 + hex_value(url[i + 2]));
            i += 2;
        } else {
            decoded += url[i];
        }
    }
    return decoded;
}

}  // namespace nimbrel
