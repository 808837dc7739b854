// The download's header phase and what its header says: status line, length
// fields, transfer and content codings, Location, folded lines and unsound
// values, against a reference written from the rules.
#include <cassert>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "download_body.h"
#include "download_hops.h"
#include "wire.h"
#include "http_message.h"
#include "response_reader.h"

namespace {

// Casting to unsigned char keeps tolower defined for bytes above 0x7f.
std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Trims only spaces and tabs at both ends, so "  a b\t" gives "a b", and a line of nothing but
// blanks gives an empty string.
std::string without_blanks(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The expected reading of a header. invalid is set when a Content-Length is not all digits, is
// over kMaxBodyLength, or differs from an earlier one.
struct Reference {
    bool status_valid = false;
    int status = 0;
    bool invalid = false;
    bool length_seen = false;
    std::uint64_t length = 0;
    std::vector<std::string> codings;  // every Transfer-Encoding coding, lowered, identity left out
    bool has_location = false;
    std::string location;
    bool content_coded = false;
    bool sound = true;  // no field value holds a NUL or a CR
};

struct Field {
    std::string name;   // lowered
    std::string value;  // folded lines joined by one blank
};

// The fields after the status line, a line that starts with a blank joined
// to the field right above it.
std::vector<Field> fields_of(const std::vector<std::string>& lines, bool& sound) {
    std::vector<Field> fields;
    bool continues = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            // A continuation line with no field above it is dropped, and so is one after a line
            // without a colon.
            if (!continues) continue;
            const std::string more = without_blanks(line);
            if (more.find_first_of(std::string("\0\r", 2)) != std::string::npos) sound = false;
            std::string& value = fields.back().value;
            // An empty continuation adds nothing. Value "a" followed by the line "  b" becomes "a
            // b".
            if (!more.empty()) value += (value.empty() ? "" : " ") + more;
            continue;
        }
        const std::size_t colon = line.find(':');
        // A line without a colon is not a field and stops later lines from folding into the field
        // before it.
        continues = colon != std::string::npos;
        if (!continues) continue;
        const std::string value = without_blanks(line.substr(colon + 1));
        if (value.find_first_of(std::string("\0\r", 2)) != std::string::npos) sound = false;
        fields.push_back(Field{lowered(without_blanks(line.substr(0, colon))), value});
    }
    return fields;
}

// The items of a list field, lowered, parameters cut off, empty and identity ones left out.
std::vector<std::string> codings_of(const std::string& list) {
    std::vector<std::string> codings;
    std::size_t from = 0;
    // The <= also visits the empty item after a trailing comma. For example, "gzip, Chunked;x=1,
    // identity," gives {"gzip", "chunked"}.
    while (from <= list.size()) {
        std::size_t comma = list.find(',', from);
        if (comma == std::string::npos) comma = list.size();
        std::string coding = list.substr(from, comma - from);
        coding = lowered(without_blanks(coding.substr(0, coding.find(';'))));
        if (!coding.empty() && coding != "identity") codings.push_back(coding);
        from = comma + 1;
    }
    return codings;
}

// The same rules, read line by line with string operations.
Reference reference(const std::string& header) {
    Reference r;
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Splits at each LF and drops one CR from a line's end. Text after the last LF still forms a
    // line.
    while (start < header.size()) {
        std::size_t end = header.find('\n', start);
        if (end == std::string::npos) end = header.size();
        std::string line = header.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    if (lines.empty()) return r;
    const std::string& status = lines[0];
    // The status line needs "HTTP/1." with a digit, a space and three digits, then either the end
    // of the line or a space. "HTTP/1.1 200 OK" gives 200.
    r.status_valid = status.size() >= 12 && status.compare(0, 7, "HTTP/1.") == 0 && std::isdigit(static_cast<unsigned char>(status[7])) &&
                     status[8] == ' ' && std::isdigit(static_cast<unsigned char>(status[9])) &&
                     std::isdigit(static_cast<unsigned char>(status[10])) &&
                     std::isdigit(static_cast<unsigned char>(status[11])) && (status.size() == 12 || status[12] == ' ');
    if (r.status_valid) r.status = std::stoi(status.substr(9, 3));
    for (const Field& field : fields_of(lines, r.sound)) {
        const std::string& name = field.name;
        if (name == "transfer-encoding") {
            for (const std::string& coding : codings_of(field.value)) r.codings.push_back(coding);
            continue;
        }
        if (name == "content-encoding") {
            r.content_coded = r.content_coded || !codings_of(field.value).empty();
            continue;
        }
        // Only the first Location is kept, and later ones fall through to the checks below.
        if (name == "location" && !r.has_location) {
            r.has_location = true;
            r.location = field.value;
            continue;
        }
        if (name != "content-length") continue;
        const std::string& value = field.value;
        bool digits = !value.empty();
        long double number = 0;
        // A non-digit clears digits while the sum keeps running. The long double sum is only
        // trusted when every character was a digit.
        for (char c : value) {
            digits = digits && std::isdigit(static_cast<unsigned char>(c));
            number = number * 10 + (c - '0');
        }
        const bool fits = digits && number <= static_cast<long double>(nimbrel::kMaxBodyLength);
        const std::uint64_t length = fits ? static_cast<std::uint64_t>(number) : 0;
        // Repeating the same value is fine: "5" then "5" passes, but "5" then "6" marks the header
        // invalid. The first value that fits is the one kept.
        if (!fits || (r.length_seen && length != r.length)) r.invalid = true;
        if (!r.length_seen && fits) r.length = length;
        r.length_seen = true;
    }
    return r;
}

// Rejects any body byte. The loop below stops taking bytes once the header phase ends.
class NoBody : public nimbrel::BodySink {
public:
    bool write(const char*, std::size_t) override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A byte per receive, as the download reads it; interim responses are skipped.
    nimbrel::ResponseReader reader(nimbrel::HeaderRule::empty_line, nimbrel::kMaxHeaderSize);
    NoBody none;
    std::size_t used = 0;
    // One byte per call, until the reader leaves the header state or the input runs out.
    while (used < size && reader.state() == nimbrel::ResponseReader::State::header) {
        used += reader.take(reinterpret_cast<const char*>(data) + used, 1, none);
    }
    assert(reader.taken() == used);
    const std::string& header = reader.header_text();
    if (reader.state() != nimbrel::ResponseReader::State::header &&
        reader.failure() != nimbrel::ResponseReader::Failure::header_too_long) {
        // Ends only at an LF that closes a line of nothing but CRs.
        assert(header.back() == '\n');
        // Searches back from the byte before the final LF for the previous LF. In "...\r\n\r\n"
        // the last line is just "\r", so every byte between the two LFs must be a CR.
        std::size_t start = header.find_last_of('\n', header.size() - 2);
        start = start == std::string::npos ? 0 : start + 1;
        for (std::size_t i = start; i + 1 < header.size(); ++i) assert(header[i] == '\r');
    }
    // An exact-size copy, so a read past the header is caught.
    const std::vector<char> exact(header.begin(), header.end());
    const nimbrel::ResponseHead head = nimbrel::parse_response_head(exact.data(), exact.size());
    const Reference want = reference(header);
    assert(head.status_valid == want.status_valid);
    if (want.status_valid) assert(head.status == want.status);
    assert(head.fields_sound == want.sound);
    assert(head.content_coded == want.content_coded);
    // A field that cannot be sound ends the reading at its header.
    if (reader.failure() == nimbrel::ResponseReader::Failure::field_invalid) assert(!want.sound);
    assert(head.has_location == want.has_location);
    if (want.has_location) assert(head.location == want.location);
    // 1xx, 204 and 304 responses carry no body, so they are framed as length 0.
    const bool bodiless = want.status_valid && (want.status / 100 == 1 || want.status == 204 || want.status == 304);
    std::size_t chunked = 0;
    for (const std::string& coding : want.codings) chunked += coding == "chunked" ? 1 : 0;
    // Chunked framing needs "chunked" as the only coding. "gzip, chunked" counts as coded, which
    // means to_close framing and an unacceptable response.
    const bool framed_by_chunks = chunked == 1 && want.codings.size() == 1;
    const bool coded = !want.codings.empty();
    assert(head.transfer_coded == (coded && !framed_by_chunks));
    // The branch order is the precedence. A bad length wins only when there is no transfer coding,
    // and a transfer coding overrides any Content-Length.
    if (want.invalid && !coded) {
        assert(head.framing == nimbrel::BodyFraming::invalid);
        assert(!nimbrel::response_acceptable(head));
    } else if (bodiless) {
        assert(head.framing == nimbrel::BodyFraming::length && head.length == 0);
    } else if (framed_by_chunks) {
        assert(head.framing == nimbrel::BodyFraming::chunked);
    } else if (coded) {
        assert(head.framing == nimbrel::BodyFraming::to_close);
        assert(!nimbrel::response_acceptable(head));
    } else if (want.length_seen) {
        assert(head.framing == nimbrel::BodyFraming::length && head.length == want.length);
    } else {
        assert(head.framing == nimbrel::BodyFraming::to_close);
    }
    // Any acceptable response is a valid 2xx other than 206.
    if (nimbrel::response_acceptable(head)) assert(want.status_valid && want.status / 100 == 2 && want.status != 206);
    if (nimbrel::is_redirect(head)) assert(want.has_location && !want.location.empty() && want.status / 100 == 3);
    if (head.framing == nimbrel::BodyFraming::length && head.length > 0) {
        const double length = static_cast<double>(head.length);
        // The samples are 1, 1023 and the full length. std::min keeps 1023 within a shorter body,
        // so a 10-byte body gives 1, 10 and 10.
        for (double received : {1.0, 1023.0, length}) {
            const std::int32_t percent = nimbrel::progress_percentage(std::min(received, length), length);
            assert(percent >= 0 && percent <= 100);
        }
        assert(nimbrel::progress_percentage(length, length) == 100);
    }
    return 0;
}
