// A response read as it arrives: the same state, failure, body and end
// however the bytes are split across receives, with either header rule; and
// a chunked body decoded as a plain reference decoder reads it.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "http_message.h"
#include "random_pieces.h"
#include "response_reader.h"

namespace {

using nimbrel::ResponseReader;
using State = ResponseReader::State;
using Failure = ResponseReader::Failure;

using Collect = nimbrel::TextSink;

struct Outcome {
    State state;
    Failure failure;
    std::string body;
    std::uint64_t taken;
};

template <typename Split>
Outcome read(nimbrel::HeaderRule rule, Split split) {
    ResponseReader reader(rule, nimbrel::kMaxBodyLength);
    Collect body;
    split([&](const char* piece, std::size_t size) {
        // An exact-size copy, so a read past the piece is caught.
        const std::vector<char> exact(piece, piece + size);
        std::size_t used = 0;
        while (used < size && (reader.state() == State::header || reader.state() == State::body)) {
            const std::size_t n = reader.take(exact.data() + used, size - used, body);
            if (n == 0) break;
            used += n;
        }
    });
    if (reader.state() == State::header || reader.state() == State::body) reader.closed();
    return Outcome{reader.state(), reader.failure(), body.text, reader.taken()};
}

bool is_token_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != '\0' && std::string("!#$%&'*+-.^_`|~").find(c) != std::string::npos);
}

bool is_quoted_text(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u == '\t' || u == ' ' || u == 0x21 || (u >= 0x23 && u <= 0x5b) || (u >= 0x5d && u <= 0x7e) || u >= 0x80;
}

// What may stand between a chunk size and its line end, whole:
// *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ).
bool extensions_match(const std::string& t) {
    std::size_t i = 0;
    auto blanks = [&] {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
    };
    auto token = [&] {
        const std::size_t from = i;
        while (i < t.size() && is_token_char(t[i])) ++i;
        return i > from;
    };
    while (i < t.size()) {
        blanks();
        if (i >= t.size() || t[i] != ';') return false;
        ++i;
        blanks();
        if (!token()) return false;
        const std::size_t after_name = i;
        blanks();
        if (i >= t.size() || t[i] != '=') {
            i = after_name;  // the blanks must then lead to the next ";"
            continue;
        }
        ++i;
        blanks();
        if (i < t.size() && t[i] == '"') {
            for (++i;; ++i) {
                if (i >= t.size()) return false;
                if (t[i] == '"') break;
                if (t[i] == '\\') {
                    if (++i >= t.size() || !(is_quoted_text(t[i]) || t[i] == '"' || t[i] == '\\')) return false;
                } else if (!is_quoted_text(t[i])) {
                    return false;
                }
            }
            ++i;
        } else if (!token()) {
            return false;
        }
    }
    return true;
}

// A size line cut short can still be completed: one of these endings makes it whole.
bool extensions_viable(const std::string& t) {
    for (const char* ending : {"", "a", "\"", "a\"", "=a", ";a"}) {
        if (extensions_match(t + ending)) return true;
    }
    return false;
}

struct Decoded {
    enum { complete, malformed, short_of_the_end } end;
    std::string body;
    std::size_t used = 0;
};

// The chunked coding read with string operations, from the rules.
Decoded reference_decode(const std::string& s) {
    Decoded d{Decoded::short_of_the_end, "", 0};
    std::size_t p = 0;
    std::uint64_t total = 0;
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    auto malformed = [&d] {
        d.end = Decoded::malformed;
        return d;
    };
    // A line end at p: LF, or CR LF.
    auto line_end = [&](std::size_t& at) -> int {  // 1 found, 0 short, -1 malformed
        if (at >= s.size()) return 0;
        if (s[at] == '\n') return ++at, 1;
        if (s[at] != '\r') return -1;
        if (at + 1 >= s.size()) return 0;
        if (s[at + 1] != '\n') return -1;
        at += 2;
        return 1;
    };
    while (true) {
        std::uint64_t size = 0;
        std::size_t digits = 0;
        while (p < s.size() && hex(s[p]) >= 0) {
            size = size * 16 + static_cast<std::uint64_t>(hex(s[p++]));
            ++digits;
            if (size > nimbrel::kMaxBodyLength) return malformed();
        }
        if (p >= s.size()) return d;
        if (digits == 0) return malformed();
        const std::size_t stop = s.find_first_of("\r\n", p);
        if (stop == std::string::npos) return extensions_viable(s.substr(p)) ? d : malformed();
        if (!extensions_match(s.substr(p, stop - p))) return malformed();
        p = stop;
        const int ended = line_end(p);
        if (ended < 0) return malformed();
        if (ended == 0) return d;
        if (size == 0) break;
        if (size > nimbrel::kMaxBodyLength - total) return malformed();
        total += size;
        const std::size_t available = std::min<std::size_t>(s.size() - p, size);
        d.body += s.substr(p, available);
        p += available;
        if (available < size || p >= s.size()) return d;
        if (s[p] != '\r') return malformed();
        if (++p >= s.size()) return d;
        if (s[p] != '\n') return malformed();
        ++p;
    }
    while (true) {  // the trailer, up to an empty line
        if (p >= s.size()) return d;
        if (s[p] == '\n' || s[p] == '\r') {
            const int ended = line_end(p);
            if (ended < 0) return malformed();
            if (ended == 0) return d;
            d.end = Decoded::complete;
            d.used = p;
            return d;
        }
        const std::size_t stop = s.find('\n', p);
        if (stop == std::string::npos) return d;
        p = stop + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const unsigned seed = data[0];
    const nimbrel::HeaderRule rule = (data[1] & 1) != 0 ? nimbrel::HeaderRule::crlf_crlf : nimbrel::HeaderRule::empty_line;
    const bool chunked = (data[1] & 2) != 0;
    static const std::string kHeader = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::string message = chunked ? kHeader + rest : rest;

    const Outcome whole = read(rule, [&](auto feed) { feed(message.data(), message.size()); });
    const Outcome pieces = read(rule, [&](auto feed) {
        feed_in_pieces(reinterpret_cast<const std::uint8_t*>(message.data()), message.size(), seed, 64,
                       [&](const std::uint8_t* piece, std::size_t n) { feed(reinterpret_cast<const char*>(piece), n); });
    });
    const Outcome bytes = read(rule, [&](auto feed) {
        for (std::size_t i = 0; i < message.size(); ++i) feed(message.data() + i, 1);
    });
    for (const Outcome* split : {&pieces, &bytes}) {
        assert(split->state == whole.state);
        assert(split->failure == whole.failure);
        assert(split->body == whole.body);
        assert(split->taken == whole.taken);
    }
    assert(whole.taken <= message.size());
    if (whole.state == State::complete) assert(whole.failure == Failure::none);

    if (chunked) {
        const Decoded want = reference_decode(rest);
        switch (want.end) {
            case Decoded::complete:
                assert(whole.state == State::complete);
                assert(whole.body == want.body);
                assert(whole.taken == kHeader.size() + want.used);
                break;
            case Decoded::malformed:
                assert(whole.state == State::failed && whole.failure == Failure::chunk_framing);
                assert(whole.body == want.body);
                break;
            case Decoded::short_of_the_end:
                assert(whole.state == State::failed && whole.failure == Failure::closed_in_body);
                assert(whole.body == want.body);
                break;
        }
    }
    return 0;
}
