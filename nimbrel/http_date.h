// HTTP's dates (RFC 9110 section 5.6.7): the IMF-fixdate a server sends, and
// the two obsolete forms a recipient must still read.
#pragma once

#include <cstdint>
#include <string>

namespace nimbrel {

// Seconds since 1970-01-01 00:00:00 UTC of "Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT" or "Sun Nov  6 08:49:37 1994"; false
// for any other text. A two-digit year is of the century that puts it no
// more than 50 years after now.
bool parse_http_date(const std::string& text, std::int64_t& seconds);

}  // namespace nimbrel
