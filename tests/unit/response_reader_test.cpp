// Reading a response as it arrives: interim responses, the two header
// rules, and the chunked coding, whole and split at every point.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guarded_text.h"
#include "response_reader.h"

namespace {

using nimbrel::HeaderRule;
using nimbrel::ResponseReader;
using Failure = nimbrel::ResponseReader::Failure;
using State = nimbrel::ResponseReader::State;

using Collect = nimbrel::TextSink;

// Snapshot of the reader after a feed: its final state and failure, what the sink collected, how
// many bytes it took, and the status of the head it ended on. The status is meaningful only for a
// completed message.
struct Outcome {
    State state;
    Failure failure;
    std::string body;
    std::uint64_t taken;
    int status;
};

// Feeds the message in the given pieces, each from guarded memory, then
// tells the reader of a close when it still wants bytes.
Outcome read_in_pieces(const std::string& message, const std::vector<std::size_t>& cuts, HeaderRule rule,
                       bool close_at_end = true) {
    // A 64 KiB header limit keeps every case here clear of the limit;
    // BoundsTheHeadersAndTheTrailer is where the limit itself is tested.
    ResponseReader reader(rule, 64 * 1024);
    Collect body;
    std::size_t from = 0;
    // The cuts are inner split offsets, and appending the message size makes the last piece run to
    // the end. An empty list therefore feeds the whole message at once. For a 10-byte message with
    // cuts {3}, the pieces are bytes 0–2 and 3–9.
    std::vector<std::size_t> ends = cuts;
    ends.push_back(message.size());
    for (std::size_t end : ends) {
        // Each piece is its own copy, so the reader sees only this call's bytes. Any partial line,
        // size or chunk must be carried over inside the reader itself.
        GuardedText piece(message.substr(from, end - from));
        std::size_t used = 0;
        // take may use fewer bytes than it is offered, for example stopping where a message ends,
        // so the loop feeds the rest of the piece. It stops once the reader no longer wants bytes.
        while (used < piece.size() && (reader.state() == State::header || reader.state() == State::body)) {
            const std::size_t n = reader.take(piece.data() + used, piece.size() - used, body);
            // A take of zero bytes is no progress, and looping again would never end. The rest of
            // the piece is dropped, just as bytes past a finished message are.
            if (n == 0) break;
            used += n;
        }
        from = end;
    }
    // The close is reported only while the reader still wants bytes. This lets a close end a body
    // read to the close, or turn an unfinished one into closed_in_body or closed_in_header.
    if (close_at_end && (reader.state() == State::header || reader.state() == State::body)) reader.closed();
    // head().status is read even after a failure; callers compare it only when the state is
    // complete.
    return Outcome{reader.state(), reader.failure(), body.text, reader.taken(), reader.head().status};
}

// A chunked head with no length field. Each case's body is appended to it, so the header is 47
// bytes: 17 for the status line, 28 for the field and 2 for the blank line.
const std::string kChunkedHeader = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// One chunked body with its expected end. For a failing case, decoded is the longest output the
// sink may have seen before the fault. For "data longer than its size" that is "hello": the '!'
// must never reach the sink.
struct ChunkedCase {
    const char* name;
    std::string body;   // what follows the header
    bool complete;      // else it fails
    std::string decoded;
    Failure failure;
};

const ChunkedCase kChunkedCases[] = {
    {"one chunk", "5\r\nhello\r\n0\r\n\r\n", true, "hello", Failure::none},
    {"several chunks", "3\r\nabc\r\n4\r\ndefg\r\n1\r\nh\r\n0\r\n\r\n", true, "abcdefgh", Failure::none},
    {"sizes in both cases", "a\r\n0123456789\r\nB\r\nABCDEFGHIJK\r\n0\r\n\r\n", true, "0123456789ABCDEFGHIJK",
     Failure::none},
    {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", true, "hello", Failure::none},
    {"extensions ignored", "5;name=value\r\nhello\r\n3 ; a=\"q;\\\"x\" ;b\r\nabc\r\n0;last\r\n\r\n", true, "helloabc",
     Failure::none},
    {"trailer dropped", "5\r\nhello\r\n0\r\nX-Checksum: abc\r\nExpires: never\r\n\r\n", true, "hello", Failure::none},
    {"one-byte chunks", "1\r\na\r\n1\r\nb\r\n1\r\nc\r\n0\r\n\r\n", true, "abc", Failure::none},
    {"data that looks like framing", "7\r\n0\r\n\r\nxy\r\n0\r\n\r\n", true, "0\r\n\r\nxy", Failure::none},
    {"bare LF size lines", "5\nhello\r\n0\n\n", true, "hello", Failure::none},
    {"no chunk at all", "0\r\n\r\n", true, "", Failure::none},
    {"size not hex", "5x\r\nhello\r\n0\r\n\r\n", false, "", Failure::chunk_framing},
    {"no size", "\r\nhello\r\n0\r\n\r\n", false, "", Failure::chunk_framing},
    // An empty size line after a chunk is no last chunk: the body did not end.
    {"an empty size line after a chunk", "5\r\nhello\r\n\r\n", false, "hello", Failure::chunk_framing},
    {"sign before the size", "+5\r\nhello\r\n0\r\n\r\n", false, "", Failure::chunk_framing},
    {"two sizes", "5 6\r\nhello\r\n0\r\n\r\n", false, "", Failure::chunk_framing},
    {"data longer than its size", "5\r\nhello!\r\n0\r\n\r\n", false, "hello", Failure::chunk_framing},
    {"data without CR LF", "5\r\nhello\n0\r\n\r\n", false, "hello", Failure::chunk_framing},
    {"CR without LF after the size", "5\rhello\r\n0\r\n\r\n", false, "", Failure::chunk_framing},
    {"size past 2^53", "20000000000001\r\n", false, "", Failure::chunk_framing},
    {"size past 64 bits", "FFFFFFFFFFFFFFFFFFFFFFFF\r\n", false, "", Failure::chunk_framing},
    {"sizes adding up past 2^53", "1\r\na\r\n20000000000000\r\n", false, "a", Failure::chunk_framing},
    {"CR without LF ending the trailer", "0\r\n\rX", false, "", Failure::chunk_framing},
    {"a quoted extension with escapes and a ;", "5;ilovew3=\"I \\\"love\\\"; \\\\extensions\\\\\";somevalue\r\nhello\r\n0\r\n\r\n",
     true, "hello", Failure::none},
    {"a token value, blanks around = and ;", "5 ;a = b ; c\r\nhello\r\n0\r\n\r\n", true, "hello", Failure::none},
    {"a blank after the size and no extension", "a \r\n0123456789\r\n0\r\n\r\n", false, "", Failure::chunk_framing},
    {"a ; with no extension name", "2;\r\nok\r\n0\r\n\r\n", false, "", Failure::chunk_framing},
    {"an extension name that is no token", "2;a@b\r\nok\r\n0\r\n\r\n", false, "", Failure::chunk_framing},
    {"a quoted value that does not end", "2;a=\"b\r\nok\r\n0\r\n\r\n", false, "", Failure::chunk_framing},
    {"a byte other than CR after the data", "5\r\nhelloX\n0\r\n\r\n", false, "hello", Failure::chunk_framing},
    {"closed before the last chunk", "5\r\nhello\r\n", false, "hello", Failure::closed_in_body},
    {"closed inside a chunk", "5\r\nhel", false, "hel", Failure::closed_in_body},
    {"closed inside the trailer", "0\r\nX-A: b\r\n", false, "", Failure::closed_in_body},
};

// A complete case must decode exactly and take the whole message, which proves the reader consumed
// the last chunk's CR LF and the trailer's blank line. A failing case only needs its output to be
// a prefix of decoded. For "closed inside a chunk", any of "", "h", "he" or "hel" passes,
// depending on where the pieces fell.
void expect_chunked(const ChunkedCase& c, const Outcome& got, const std::string& how) {
    const std::string message = kChunkedHeader + c.body;
    EXPECT_EQ(got.state, c.complete ? State::complete : State::failed) << c.name << how;
    EXPECT_EQ(got.failure, c.failure) << c.name << how;
    if (c.complete) {
        EXPECT_EQ(got.body, c.decoded) << c.name << how;
        EXPECT_EQ(got.taken, message.size()) << c.name << how;
    } else {
        // What came before the fault may have been handed on; nothing after it.
        EXPECT_EQ(c.decoded.compare(0, got.body.size(), got.body), 0) << c.name << how;
    }
}

// Every case is read whole and a byte at a time under both header rules, then split once at every
// offset under empty_line. The splits land inside the head, a size line, an extension, the data, a
// CR LF and the trailer, so no state may depend on a token arriving in one piece.
TEST(ResponseReader, DecodesChunkedBodiesWhereverTheyAreSplit) {
    for (const ChunkedCase& c : kChunkedCases) {
        const std::string message = kChunkedHeader + c.body;
        for (HeaderRule rule : {HeaderRule::crlf_crlf, HeaderRule::empty_line}) {
            expect_chunked(c, read_in_pieces(message, {}, rule), ", whole");
            std::vector<std::size_t> bytes;
            // Cuts 1 through size-1 make size one-byte pieces.
            for (std::size_t i = 1; i < message.size(); ++i) bytes.push_back(i);
            expect_chunked(c, read_in_pieces(message, bytes, rule), ", a byte at a time");
        }
        // A single cut gives two pieces; cut 1 and cut size-1 put one byte alone at the head and
        // at the tail.
        for (std::size_t cut = 1; cut < message.size(); ++cut) {
            expect_chunked(c, read_in_pieces(message, {cut}, HeaderRule::empty_line), ", cut at " + std::to_string(cut));
        }
    }
}

// No close is sent, so the reader must reach complete on the last chunk's blank line by itself.
// The status line that follows is then left untaken, because the loop stops once the state leaves
// header and body.
TEST(ResponseReader, MessageEndsAtTheLastChunkWithoutWaitingForTheClose) {
    const std::string message = kChunkedHeader + "2\r\nok\r\n0\r\n\r\n";
    const Outcome got = read_in_pieces(message + "HTTP/1.1 200 OK\r\n", {}, HeaderRule::empty_line, false);
    EXPECT_EQ(got.state, State::complete);
    EXPECT_EQ(got.body, "ok");
    EXPECT_EQ(got.taken, message.size()) << "bytes past the message are not taken";
}

// A 1xx head is dropped and reading starts over on the next head, so the 102's Content-Length of 9
// is never applied and the chunked 200 frames the body. A 101 is not skipped but fails. A close
// right after an interim response is closed_in_header, because the reader is back in a head.
TEST(ResponseReader, SkipsInterimResponses) {
    struct Case {
        const char* name;
        std::string message;
        State state;
        Failure failure;
        int status;
        std::string body;
    } cases[] = {
        {"100 Continue", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", State::complete,
         Failure::none, 200, "ok"},
        {"100 and 103 with fields",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
         "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone",
         State::complete, Failure::none, 404, "gone"},
        {"interim then chunked",
         "HTTP/1.1 102 Processing\r\nContent-Length: 9\r\n\r\n" + kChunkedHeader + "3\r\nabc\r\n0\r\n\r\n",
         State::complete, Failure::none, 200, "abc"},
        {"101 Switching Protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
         State::failed, Failure::switching_protocols, 0, ""},
        {"closed after an interim response", "HTTP/1.1 100 Continue\r\n\r\n", State::failed, Failure::closed_in_header,
         0, ""},
    };
    for (const Case& c : cases) {
        for (HeaderRule rule : {HeaderRule::crlf_crlf, HeaderRule::empty_line}) {
            const Outcome got = read_in_pieces(c.message, {}, rule);
            EXPECT_EQ(got.state, c.state) << c.name;
            EXPECT_EQ(got.failure, c.failure) << c.name;
            EXPECT_EQ(got.body, c.body) << c.name;
            // Failed cases end before any final head, so their status is not compared.
            if (c.state == State::complete) {
                EXPECT_EQ(got.status, c.status) << c.name;
            }
        }
    }
}

TEST(ResponseReader, EachChannelEndsTheHeaderByItsOwnRule) {
    struct Case {
        const char* name;
        std::string message;
        std::string crlf_crlf_body;   // HeaderRule::crlf_crlf, read to the close
        std::string empty_line_body;  // HeaderRule::empty_line
    } cases[] = {
        {"CR LF", "HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody", "body", "body"},
        {"bare LF", "HTTP/1.1 200 OK\nA: b\n\nbody", "", "body"},
        {"leading blank line", "\r\nHTTP/1.1 200 OK\r\n\r\nbody", "body", "HTTP/1.1 200 OK\r\n\r\nbody"},
    };
    for (const Case& c : cases) {
        const Outcome crlf = read_in_pieces(c.message, {}, HeaderRule::crlf_crlf);
        EXPECT_EQ(crlf.body, c.crlf_crlf_body) << c.name;
        const Outcome empty_line = read_in_pieces(c.message, {}, HeaderRule::empty_line);
        EXPECT_EQ(empty_line.body, c.empty_line_body) << c.name;
    }
    EXPECT_EQ(read_in_pieces("HTTP/1.1 200 OK\nA: b\n\nbody", {}, HeaderRule::crlf_crlf).failure,
              Failure::closed_in_header);
}

// The limit of 100 counts bytes across interim heads, not per head. Four 25-byte heads make
// exactly 100 and the reader is still in a head; the 101st byte fails.
TEST(ResponseReader, BoundsTheHeadersAndTheTrailer) {
    ResponseReader reader(HeaderRule::empty_line, 100);
    Collect body;
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";  // 25 bytes
    for (int i = 0; i < 4; ++i) reader.take(interim.data(), interim.size(), body);
    EXPECT_EQ(reader.state(), State::header) << "100 bytes so far";
    reader.take(interim.data(), 1, body);
    EXPECT_EQ(reader.failure(), Failure::header_too_long);

    // The 47-byte head plus a trailer line of more than 100 bytes passes the limit. An over-long
    // trailer is reported as chunk_framing rather than header_too_long.
    ResponseReader trailer(HeaderRule::empty_line, 100);
    const std::string message = kChunkedHeader + "0\r\nX-Long: " + std::string(100, 't') + "\r\n\r\n";
    // The first take may stop where the head ends, so a second take feeds the rest.
    std::size_t used = trailer.take(message.data(), message.size(), body);
    trailer.take(message.data() + used, message.size() - used, body);
    EXPECT_EQ(trailer.failure(), Failure::chunk_framing);
}

// Each write is refused. The three messages cover a chunked body, a length-framed body and a body
// read to the close, and each must fail with sink_failed.
TEST(ResponseReader, StopsWhenTheSinkRefuses) {
    class Refuse : public nimbrel::BodySink {
    public:
        bool write(const char*, std::size_t) override { return false; }
    } refuse;
    for (const std::string& message : {kChunkedHeader + "2\r\nok\r\n0\r\n\r\n", std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
                                       std::string("HTTP/1.1 200 OK\r\n\r\nok")}) {
        ResponseReader reader(HeaderRule::empty_line, 1024);
        std::size_t used = reader.take(message.data(), message.size(), refuse);
        reader.take(message.data() + used, message.size() - used, refuse);
        EXPECT_EQ(reader.failure(), Failure::sink_failed) << message;
    }
}

// Two Content-Length fields that disagree fail as length_fields. A coding before chunked that the
// reader cannot undo fails as unknown_coding, under either header rule.
TEST(ResponseReader, LengthFieldsAndCodingsItCannotUndoAreFailures) {
    EXPECT_EQ(read_in_pieces("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok", {},
                             HeaderRule::empty_line).failure,
              Failure::length_fields);
    EXPECT_EQ(read_in_pieces("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", {},
                             HeaderRule::crlf_crlf).failure,
              Failure::unknown_coding);
}

// The limit is the 47-byte head plus 100. The head taken alone is used in full. The trailer line
// that follows has no line end, so only the running byte count can make it fail.
TEST(ResponseReader, ATrailerLineThatNeverEndsFailsAtTheHeaderLimit) {
    // The limit counts every header and trailer byte as it comes, not at a line's end.
    const std::string header = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    ResponseReader reader(HeaderRule::empty_line, header.size() + 100);
    Collect body;
    const std::string message = header + "0\r\nX-Long: " + std::string(1000, 'a');
    EXPECT_EQ(reader.take(message.data(), header.size(), body), header.size());
    reader.take(message.data() + header.size(), message.size() - header.size(), body);
    EXPECT_EQ(reader.state(), State::failed);
    EXPECT_EQ(reader.failure(), Failure::chunk_framing);
}

}  // namespace
