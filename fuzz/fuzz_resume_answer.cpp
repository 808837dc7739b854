// The answer to a resume: Content-Range read as a reference written from the
// rules reads it, and an answer that is taken always covers exactly the rest
// of the same file, from the first byte not yet had to the last.
#include <cassert>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>

#include "download_resume.h"
#include "http_message.h"

namespace {

// Plain digits, leading zeros allowed (as in a length), at most 2^53.
bool reference_number(const std::string& text, std::uint64_t& value) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    const std::string significant = text.substr(std::min(text.find_first_not_of('0'), text.size() - 1));
    if (significant.size() > 16) return false;
    value = std::stoull(significant);
    return value <= nimbrel::kMaxBodyLength;
}

bool reference_range(const std::string& value, nimbrel::ContentRange& range) {
    if (value.size() < 6) return false;
    std::string unit = value.substr(0, 6);
    for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (unit != "bytes ") return false;
    const std::string rest = value.substr(6);
    const std::size_t dash = rest.find('-');
    const std::size_t slash = rest.find('/');
    if (dash == std::string::npos || slash == std::string::npos || slash < dash) return false;
    return reference_number(rest.substr(0, dash), range.first) &&
           reference_number(rest.substr(dash + 1, slash - dash - 1), range.last) &&
           reference_number(rest.substr(slash + 1), range.total) && range.first <= range.last &&
           range.last < range.total;
}

std::uint64_t read_number(const std::uint8_t* data) {
    std::uint64_t value = 0;
    std::memcpy(&value, data, sizeof value);
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 16) return 0;
    // Small numbers most of the time, so that answers can match them.
    const std::uint64_t total = read_number(data) % 5000;
    const std::uint64_t have = total == 0 ? 0 : read_number(data + 8) % total;
    const std::string text(reinterpret_cast<const char*>(data) + 16, size - 16);

    const std::string line = text.substr(0, text.find('\n'));
    nimbrel::ContentRange got;
    nimbrel::ContentRange want;
    const bool parsed = nimbrel::parse_content_range(line, got);
    assert(parsed == reference_range(line, want));
    if (parsed) assert(got.first == want.first && got.last == want.last && got.total == want.total);

    const std::string header = "HTTP/1.1 " + text + "\r\n\r\n";
    const nimbrel::ResponseHead answer = nimbrel::parse_response_head(header);
    nimbrel::ResumeBasis basis;
    basis.possible = true;
    basis.total = total;
    // A strong ETag, and a date beside it, as a first answer may give them.
    basis.etag = "\"v1\"";
    basis.last_modified = "Wed, 16 Dec 2026 10:00:00 GMT";
    basis.validator = basis.etag;
    if (nimbrel::resumed_answer_continues(answer, have, basis)) {
        nimbrel::ContentRange range;
        assert(answer.status == 206 && answer.has_content_range);
        assert(nimbrel::parse_content_range(answer.content_range, range));
        assert(range.first == have && range.last + 1 == total && range.total == total);
        assert(answer.framing == nimbrel::BodyFraming::length && answer.length == total - have);
        assert(answer.etag.empty() || answer.etag == basis.etag);
        assert(answer.last_modified.empty() || answer.last_modified == basis.last_modified);
        assert(!answer.etag.empty() || !answer.last_modified.empty());
        assert(!answer.content_coded && !answer.transfer_coded);
    }
    return 0;
}
