// What both channels need of HTTP/1.1 messages: the request target they send
// and where a response's body ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nimbrel {

// The origin form of an absolute address: its path and query, without the
// fragment; "/" when the address has no path. The host ends at the first "/"
// after "//", as the address split takes it.
std::string origin_form(const char* address);

// The absolute form of an address, the target a proxy is sent: the address
// up to its first "#", with "/" after the host where no path follows it
// (before the query, where there is one).
std::string absolute_form(const char* address);

// How the body of a response is delimited.
enum class BodyFraming {
    length,    // exactly `length` bytes follow the header
    chunked,   // the chunked transfer coding: sized chunks up to a last, empty one
    to_close,  // the body runs until the server closes the connection
    invalid,   // the header's length fields are malformed or disagree
};

struct ResponseHead {
    bool status_valid = false;  // "HTTP/1." digit, blank, three digits, then a blank or the line end
    int status = 0;
    std::string status_line;    // the status line after its version ("404 Not Found"), bytes other than printable ASCII as "?"
    bool transfer_coded = false;  // a transfer coding other than a last chunked (and identity)
    bool content_coded = false;   // a Content-Encoding other than identity
    BodyFraming framing = BodyFraming::to_close;
    std::uint64_t length = 0;  // when framing is length
    bool has_location = false;  // a Location field, its value in location
    std::string location;
    bool fields_sound = true;  // no field value holds a NUL or a CR: a response with one is refused
    // What a resume needs: whether byte ranges are served, and the validators.
    bool accepts_byte_ranges = false;  // Accept-Ranges names "bytes"
    std::string etag;                  // the first ETag, as sent (a weak one starts with W/)
    std::string last_modified;         // the first Last-Modified, as sent
    std::string date;                  // the first Date, as sent
    bool has_content_range = false;    // a Content-Range field; its value in content_range
    std::string content_range;
    // What a proxy's 407 asks: the values of its Proxy-Authenticate fields, as
    // sent, and whether the connection ends with this answer (Connection or
    // Proxy-Connection names close, or an HTTP/1.0 answer names no keep-alive).
    std::vector<std::string> proxy_challenges;
    bool closes = false;
};

// A byte range a 206 names: "bytes first-last/total".
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t total = 0;
};

// Reads a Content-Range value: the unit bytes (in any case), a blank, then
// first "-" last "/" total in plain digits, first <= last < total <= 2^53.
// False for anything else, an unknown total ("*") and an unsatisfied range
// ("bytes */total") among them.
bool parse_content_range(const std::string& value, ContentRange& range);

// Values of a Content-Length field past this are taken as malformed: the
// body length is held in a double, which counts bytes exactly up to 2^53.
constexpr std::uint64_t kMaxBodyLength = std::uint64_t(1) << 53;

// Reads a response header: the status line and the fields up to the blank
// line (lines end in LF, with or without CR; a line that starts with a blank
// continues the field above it, joined by a blank). The first field named
// Content-Length, in any case, gives the length; a later one that disagrees,
// or a value that is not plain decimal digits, makes the framing invalid.
// The Transfer-Encoding fields form one list of codings: when its last one
// is chunked, the body is chunked whatever the length fields say; any other
// coding in it (identity aside) leaves a body that cannot be undone. An
// empty Content-Encoding is no coding. A response that can have no body
// (1xx, 204, 304) has length 0.
ResponseHead parse_response_head(const char* header, std::size_t size);
inline ResponseHead parse_response_head(const std::string& header) {
    return parse_response_head(header.data(), header.size());
}

}  // namespace nimbrel
