// The request target both channels send, and where a response's body ends:
// status line, length fields, codings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "guarded_text.h"
#include "http_date.h"
#include "http_message.h"

namespace {

using nimbrel::BodyFraming;
using nimbrel::ResponseHead;

ResponseHead parse(const std::string& header) {
    GuardedText guarded(header);
    return nimbrel::parse_response_head(guarded.data(), guarded.size());
}

TEST(OriginForm, IsThePathAndQueryOfTheAddress) {
    struct Case {
        const char* address;
        const char* target;
    } cases[] = {
        {"http://files.example/downes/tavo.rar", "/downes/tavo.rar"},
        {"https://files.example/get?x=1&y=/2", "/get?x=1&y=/2"},
        {"http://files.example/get?x=1#part", "/get?x=1"},
        {"http://files.example/#top", "/"},
        {"http://files.example", "/"},
        {"http://files.example/", "/"},
        {"http://files.example:8080/a/b/", "/a/b/"},
        {"http://svc.example/index.php?m=api&a=getVersion&only=1&uid=10&soft_id=134&token=ab",
         "/index.php?m=api&a=getVersion&only=1&uid=10&soft_id=134&token=ab"},
        {"/already/origin", "/already/origin"},
    };
    for (const Case& c : cases) EXPECT_EQ(nimbrel::origin_form(c.address), c.target) << c.address;
}

TEST(ResponseHead, StatusLineIsHttp1WithThreeDigits) {
    struct Case {
        std::string status_line;
        bool valid;
        int status;
    } cases[] = {
        {"HTTP/1.1 200 OK", true, 200},
        {"HTTP/1.0 206 Partial Content", true, 206},
        {"HTTP/1.1 404 Not Found", true, 404},
        {"HTTP/1.1 200", true, 200},     // the reason phrase may be left out
        {"HTTP/1.1 200 ", true, 200},
        {"HTTP/1.1 2000 OK", false, 0},  // four digits
        {"HTTP/1.1 20 OK", false, 0},
        {"HTTP/1.1 200OK", false, 0},
        {"HTTP/1.1  200 OK", false, 0},
        {"HTTP/1.x 200 OK", false, 0},
        {"HTTP/2 200 OK", false, 0},
        {"http/1.1 200 OK", false, 0},
        {"200 OK", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        const ResponseHead head = parse(c.status_line + "\r\n\r\n");
        EXPECT_EQ(head.status_valid, c.valid) << c.status_line;
        if (c.valid) {
            EXPECT_EQ(head.status, c.status) << c.status_line;
        }
    }
    EXPECT_TRUE(parse("HTTP/1.1 200 OK\n\n").status_valid);  // bare LF line ends
}

TEST(ResponseHead, LengthIsTheFirstContentLengthFieldInAnyCase) {
    const std::uint64_t k2to53 = std::uint64_t(1) << 53;
    struct Case {
        const char* name;
        std::string fields;
        BodyFraming framing;
        std::uint64_t length;
    } cases[] = {
        {"plain", "Content-Length: 100\r\n", BodyFraming::length, 100},
        {"no blank after the colon", "Content-Length:1234\r\n", BodyFraming::length, 1234},
        {"lower case", "content-length: 1000\r\n", BodyFraming::length, 1000},
        {"upper case", "CONTENT-LENGTH: 7\r\n", BodyFraming::length, 7},
        {"blanks and tabs around", "Content-Length: \t 42 \t\r\n", BodyFraming::length, 42},
        {"blank before the colon", "Content-Length : 42\r\n", BodyFraming::length, 42},
        {"zero", "Content-Length: 0\r\n", BodyFraming::length, 0},
        {"leading zeros", "Content-Length: " + std::string(40, '0') + "1000\r\n", BodyFraming::length, 1000},
        {"2^53", "Content-Length: 9007199254740992\r\n", BodyFraming::length, k2to53},
        {"past 2^53", "Content-Length: 9007199254740993\r\n", BodyFraming::invalid, 0},
        {"past 64 bits", "Content-Length: 99999999999999999999999\r\n", BodyFraming::invalid, 0},
        {"misleading field first", "X-Original-Content-Length: 5000\r\nContent-Length: 1000\r\n", BodyFraming::length, 1000},
        {"field name inside a value", "X-Note: Content-Length: 5\r\nContent-Length: 9\r\n", BodyFraming::length, 9},
        {"two that agree", "Content-Length: 7\r\ncontent-length: 007\r\n", BodyFraming::length, 7},
        {"two that disagree", "Content-Length: 7\r\nContent-Length: 9\r\n", BodyFraming::invalid, 0},
        {"second one malformed", "Content-Length: 7\r\nContent-Length: x\r\n", BodyFraming::invalid, 0},
        {"a list", "Content-Length: 7, 7\r\n", BodyFraming::invalid, 0},
        {"sign", "Content-Length: +7\r\n", BodyFraming::invalid, 0},
        {"negative", "Content-Length: -5\r\n", BodyFraming::invalid, 0},
        {"exponent", "Content-Length: 1e3\r\n", BodyFraming::invalid, 0},
        {"text", "Content-Length: none\r\n", BodyFraming::invalid, 0},
        {"empty", "Content-Length:\r\n", BodyFraming::invalid, 0},
        {"none", "Server: x\r\n", BodyFraming::to_close, 0},
        {"continuation line is not a field", "X-A: b\r\n Content-Length: 5\r\n", BodyFraming::to_close, 0},
        {"chunked overrides the length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", BodyFraming::chunked, 0},
        {"chunked overrides a malformed length", "Content-Length: 5x\r\nTransfer-Encoding: chunked\r\n", BodyFraming::chunked, 0},
        {"another coding overrides the length", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", BodyFraming::to_close, 0},
    };
    for (const Case& c : cases) {
        const ResponseHead head = parse("HTTP/1.1 200 OK\r\n" + c.fields + "\r\n");
        EXPECT_EQ(head.framing, c.framing) << c.name;
        if (c.framing == BodyFraming::length) {
            EXPECT_EQ(head.length, c.length) << c.name;
        }
    }
    const ResponseHead lf_only = parse("HTTP/1.1 200 OK\nContent-Length: 100\n\n");
    EXPECT_EQ(lf_only.framing, BodyFraming::length);
    EXPECT_EQ(lf_only.length, 100u);
}

TEST(ResponseHead, StatusesWithoutABodyHaveLengthZero) {
    for (const char* status : {"100 Continue", "204 No Content", "304 Not Modified"}) {
        const ResponseHead head = parse(std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 50\r\n\r\n");
        EXPECT_EQ(head.framing, BodyFraming::length) << status;
        EXPECT_EQ(head.length, 0u) << status;
    }
}

TEST(ResponseHead, ChunkedMustBeTheLastCodingAndTheOnlyOne) {
    struct Case {
        const char* fields;
        BodyFraming framing;
        bool transfer_coded;
        bool content_coded;
    } cases[] = {
        {"Transfer-Encoding: chunked\r\n", BodyFraming::chunked, false, false},
        {"transfer-encoding:  Chunked \r\n", BodyFraming::chunked, false, false},
        {"Transfer-Encoding: CHUNKED\r\n", BodyFraming::chunked, false, false},
        {"Transfer-Encoding: identity, chunked\r\n", BodyFraming::chunked, false, false},
        {"Transfer-Encoding: gzip, chunked\r\n", BodyFraming::to_close, true, false},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", BodyFraming::to_close, true, false},
        {"Transfer-Encoding: chunked, gzip\r\n", BodyFraming::to_close, true, false},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", BodyFraming::to_close, true, false},
        {"Transfer-Encoding: gzip\r\n", BodyFraming::to_close, true, false},
        {"Transfer-Encoding: identity\r\n", BodyFraming::to_close, false, false},
        {"Transfer-Encoding: chunkedx\r\n", BodyFraming::to_close, true, false},
        {"Content-Encoding: gzip\r\n", BodyFraming::to_close, false, true},
        {"Content-Encoding: identity\r\n", BodyFraming::to_close, false, false},
        {"X-Content-Encoding: gzip\r\nX-Transfer-Encoding: chunked\r\n", BodyFraming::to_close, false, false},
    };
    for (const Case& c : cases) {
        const ResponseHead head = parse(std::string("HTTP/1.1 200 OK\r\n") + c.fields + "\r\n");
        EXPECT_EQ(head.framing, c.framing) << c.fields;
        EXPECT_EQ(head.transfer_coded, c.transfer_coded) << c.fields;
        EXPECT_EQ(head.content_coded, c.content_coded) << c.fields;
    }
}

TEST(ResponseHead, TakesTheFirstLocation) {
    const ResponseHead head = parse("HTTP/1.1 302 Found\r\nlocation:  /files/a.bin \r\nLocation: /other\r\n\r\n");
    EXPECT_TRUE(head.has_location);
    EXPECT_EQ(head.location, "/files/a.bin");
    EXPECT_FALSE(parse("HTTP/1.1 302 Found\r\nContent-Location: /x\r\n\r\n").has_location);
}

TEST(ResponseHead, FoldedLinesJoinTheFieldAbove) {
    struct Case {
        const char* name;
        std::string fields;
        BodyFraming framing;
        std::uint64_t length;
        bool content_coded;
    } cases[] = {
        {"folded chunked wins over the length", "Transfer-Encoding:\r\n chunked\r\nContent-Length: 29\r\n",
         BodyFraming::chunked, 0, false},
        {"a folded length is two numbers", "Content-Length: 2\r\n 9\r\n", BodyFraming::invalid, 0, false},
        {"a tab folds too", "Content-Length:\r\n\t7\r\n", BodyFraming::length, 7, false},
        {"a folded coding", "Content-Encoding: identity,\r\n gzip\r\n", BodyFraming::to_close, 0, true},
        {"a blank-led line right after the status line is no field", " Content-Length: 5\r\n",
         BodyFraming::to_close, 0, false},
        {"a line without a colon ends the field", "X-A: b\r\nnot a field\r\n chunked\r\nContent-Length: 3\r\n",
         BodyFraming::length, 3, false},
        {"an empty coding list is no coding", "Content-Encoding:\r\nContent-Length: 3\r\n", BodyFraming::length, 3,
         false},
        {"blanks and commas only", "Content-Encoding:  , \r\n", BodyFraming::to_close, 0, false},
    };
    for (const Case& c : cases) {
        const ResponseHead head = parse("HTTP/1.1 200 OK\r\n" + c.fields + "\r\n");
        EXPECT_EQ(head.framing, c.framing) << c.name;
        if (c.framing == BodyFraming::length) {
            EXPECT_EQ(head.length, c.length) << c.name;
        }
        EXPECT_EQ(head.content_coded, c.content_coded) << c.name;
        EXPECT_FALSE(head.transfer_coded) << c.name;
        EXPECT_TRUE(head.fields_sound) << c.name;
    }
    const ResponseHead folded = parse("HTTP/1.1 302 Found\r\nLocation: /a\r\n  /b \r\n\r\n");
    EXPECT_EQ(folded.location, "/a /b");
}

TEST(ResponseHead, AFieldValueWithANulOrACrIsUnsound) {
    const std::string nul("Location: /x\0/../../evil\r\n", 26);
    for (const std::string& fields : {nul, std::string("X-A: a\rb\r\n"), std::string("X-A: a\r\n b\0c\r\n", 14)}) {
        EXPECT_FALSE(parse("HTTP/1.1 302 Found\r\n" + fields + "\r\n").fields_sound) << fields;
    }
    EXPECT_TRUE(parse("HTTP/1.1 200 OK\r\nX-A: a\r\n\r\n").fields_sound);
}

TEST(ContentRange, IsBytesFirstLastAndAKnownTotal) {
    struct Case {
        const char* value;
        bool valid;
        std::uint64_t first, last, total;
    } cases[] = {
        {"bytes 1000-2999/3000", true, 1000, 2999, 3000},
        {"BYTES 0-0/1", true, 0, 0, 1},
        {"bytes 007-9/10", true, 7, 9, 10},
        {"bytes 0-9007199254740991/9007199254740992", true, 0, 9007199254740991, 9007199254740992},
        {"bytes 1000-2999/*", false, 0, 0, 0},
        {"bytes */3000", false, 0, 0, 0},
        {"bytes 3000-2999/3000", false, 0, 0, 0},
        {"bytes 0-3000/3000", false, 0, 0, 0},
        {"bytes=0-1/2", false, 0, 0, 0},
        {"bytes  0-1/2", false, 0, 0, 0},
        {"items 0-1/2", false, 0, 0, 0},
        {"bytes 0-1/2 ", false, 0, 0, 0},
        {"bytes -1/2", false, 0, 0, 0},
        {"bytes 0-/2", false, 0, 0, 0},
        {"bytes 0-1/", false, 0, 0, 0},
        {"bytes +0-1/2", false, 0, 0, 0},
        {"bytes 0-1/9007199254740993", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        nimbrel::ContentRange range;
        EXPECT_EQ(nimbrel::parse_content_range(c.value, range), c.valid) << c.value;
        if (!c.valid) continue;
        EXPECT_EQ(range.first, c.first) << c.value;
        EXPECT_EQ(range.last, c.last) << c.value;
        EXPECT_EQ(range.total, c.total) << c.value;
    }
}

TEST(HttpDate, ReadsTheThreeFormsAndNothingElse) {
    const std::int64_t sunday = 784111777;  // 1994-11-06 08:49:37 UTC
    struct Case {
        const char* text;
        bool read;
        std::int64_t seconds;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true, sunday},
        {"Sunday, 06-Nov-94 08:49:37 GMT", true, sunday},
        {"Sun Nov  6 08:49:37 1994", true, sunday},
        {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
        {"Tue, 29 Feb 2028 23:59:59 GMT", true, 1835481599},
        {"Wed, 16 Dec 2026 10:01:00 GMT", true, 1797415260},
        {"Sun, 06 Nov 1994 08:49:37 UTC", false, 0},
        {"Sun, 6 Nov 1994 08:49:37 GMT", false, 0},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", false, 0},
        {"Sun, 30 Feb 1994 08:49:37 GMT", false, 0},
        {"Sun, 06 Nov 1994 24:00:00 GMT", false, 0},
        {"Sun, 06 Nov 94 08:49:37 GMT", false, 0},
        {"Sun Nov 6 08:49:37 1994", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        std::int64_t seconds = -1;
        EXPECT_EQ(nimbrel::parse_http_date(c.text, seconds), c.read) << c.text;
        if (c.read) {
            EXPECT_EQ(seconds, c.seconds) << c.text;
        }
    }
}

}  // namespace
