// The download's header phase, its length reading and its response check.
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "download.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string header;
    int line_count = 0;
    std::size_t used = 0;
    bool complete = false;
    while (used < size && header.size() <= nimbrel::kMaxHeaderSize) {
        complete = nimbrel::take_header_byte(header, line_count, static_cast<char>(data[used++]));
        if (complete) break;
    }
    assert(header.size() == used);
    if (complete) {
        // Ends only at an LF that closes a line of nothing but CRs.
        assert(header.back() == '\n');
        std::size_t start = header.find_last_of('\n', header.size() - 2);
        start = start == std::string::npos ? 0 : start + 1;
        for (std::size_t i = start; i + 1 < header.size(); ++i) assert(header[i] == '\r');
    }
    const double length = nimbrel::announced_body_length(header);
    if (header.find("Content-Length:") == std::string::npos) assert(length == 0);
    nimbrel::response_acceptable(header);
    if (length > 0) {
        for (double received : {0.0, 1.0, 1023.0, length, length * 3}) {
            const std::int32_t percent = nimbrel::progress_percentage(received, length);
            assert(percent >= 0);
        }
    }
    return 0;
}
