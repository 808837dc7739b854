// The body loop: pieces and percentages, framing, stalls, what an incomplete body leaves.
#include "download_fixture.h"

namespace {

using namespace download_fixture;

// Status, coding and length rules of parse_response_head plus response_acceptable, one head per
// case. 200, 203 and 204 pass, while 206, 404 and 301 do not. A four-digit code, a code run into
// its reason text, an HTTP/2 status line and an empty head all fail. Chunked alone passes, but
// chunked after gzip, a gzip Content-Encoding, two different lengths and a length written as 1e3
// fail. An identity Content-Encoding counts as no coding.
TEST(ResponseAcceptable, WantsA2xxStatusNoCodingAndAWellFormedLength) {
    // Each case pairs a raw head, ending in its blank line, with the verdict expected for it.
    struct Case {
        std::string header;
        bool acceptable;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", true},
        {"HTTP/1.0 206 Partial Content\r\n\r\n", false},
        {"HTTP/1.1 203 Non-Authoritative Information\r\n\r\n", true},
        {"HTTP/1.1 204 No Content\r\nContent-Encoding: identity\r\n\r\n", true},
        {"HTTP/1.1 404 Not Found\r\n\r\n", false},
        {"HTTP/1.1 301 Moved\r\nLocation: x\r\n\r\n", false},
        {"HTTP/1.1 2000 OK\r\n\r\n", false},
        {"HTTP/1.1 200OK\r\n\r\n", false},
        {"HTTP/2 200 OK\r\n\r\n", false},
        {"\r\n", false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1e3\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        // The head is printed on failure, so the failing case is named.
        EXPECT_EQ(nimbrel::response_acceptable(nimbrel::parse_response_head(c.header)), c.acceptable) << c.header;
    }
}

// The percentage is truncated, not rounded. It is not capped at 100, and it saturates at INT_MAX
// instead of wrapping past 32 bits.
TEST(ProgressPercentage, TruncatesAndStaysIn32Bits) {
    EXPECT_EQ(nimbrel::progress_percentage(29, 100), 28);  // 0.29 * 100 is just below 29
    EXPECT_EQ(nimbrel::progress_percentage(100, 100), 100);
    // 1000 of 3000 is 33.33..., which truncates to 33.
    EXPECT_EQ(nimbrel::progress_percentage(1000, 3000), 33);
    // More received than announced gives more than 100.
    EXPECT_EQ(nimbrel::progress_percentage(150, 100), 150);
    // A ratio of 1e14 percent cannot fit an int32, so the result pins at INT_MAX.
    EXPECT_EQ(nimbrel::progress_percentage(1e12, 1), INT_MAX);
    EXPECT_EQ(nimbrel::progress_percentage(0, 100), 0);
}

// The callback gets one percentage per piece as it arrives and one more 100 at the end, and only
// when a length is announced: three 1000-byte pieces of 3000 give 33, 66, 100, then 100. Length
// fields match whatever their case, with or without a blank after the colon and with leading
// zeros. A longer field name ending in Content-Length is not taken for it. A length of zero, a 204
// and a head without length give no calls.
TEST_F(Download, ReportsProgressForEveryPiece) {
    const std::string thousand(1000, 'k');
    // A case holds its name, what the peer sends, the percentages the callback must see in order,
    // and the bytes the target must hold afterwards. In the 2046-byte case the single segment
    // arrives as two 1023-byte pieces, hence 50 and then 100.
    struct Case {
        const char* name;
        Script script;
        std::vector<int> calls;
        std::string body;
    } cases[] = {
        {"three pieces", body_in_pieces(http_header("Content-Length: 3000\r\n"), {std::string(1000, 'x'), std::string(1000, 'y'), std::string(1000, 'z')}),
         {33, 66, 100, 100}, std::string(1000, 'x') + std::string(1000, 'y') + std::string(1000, 'z')},
        {"29 of 100", body_in_pieces(http_header("Content-Length: 100\r\n"), {std::string(29, 'a'), std::string(71, 'b')}),
         {28, 100, 100}, std::string(29, 'a') + std::string(71, 'b')},
        {"no length field", body_in_pieces(http_header(""), {std::string(500, 'n'), std::string(700, 'o')}),
         {}, std::string(500, 'n') + std::string(700, 'o')},
        {"lower-case length field", body_in_pieces(http_header("content-length: 10\r\n"), {"0123456789"}),
         {100, 100}, "0123456789"},
        {"no blank after the colon", body_in_pieces(http_header("Content-Length:1000\r\n"), {thousand}),
         {100, 100}, thousand},
        {"misleading field first", body_in_pieces(http_header("X-Original-Content-Length: 5000\r\nContent-Length: 1000\r\n"), {thousand}),
         {100, 100}, thousand},
        {"leading zeros", body_in_pieces(http_header("Content-Length: " + std::string(40, '0') + "1000\r\n"), {thousand}),
         {100, 100}, thousand},
        {"two fields that agree", body_in_pieces(http_header("Content-Length: 1000\r\ncontent-length: 1000\r\n"), {thousand}),
         {100, 100}, thousand},
        // The body is the announced bytes; what a server sends past them is not saved.
        {"more than announced", body_in_pieces(http_header("Content-Length: 10\r\n"), {std::string(20, 'm')}),
         {100, 100}, std::string(10, 'm')},
        {"more than announced, later", body_in_pieces(http_header("Content-Length: 10\r\n"), {std::string(10, 'm'), "extra"}),
         {100, 100}, std::string(10, 'm')},
        {"length of zero", body_in_pieces(http_header("Content-Length: 0\r\n"), {"extra"}), {}, ""},
        {"no content", peer::reply("HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nextra"), {}, ""},
        {"pieces over 1023 bytes", body_in_pieces(http_header("Content-Length: 2046\r\n"), {std::string(2046, 'p')}),
         {50, 100, 100}, std::string(2046, 'p')},
        {"bare LF header", body_in_pieces("HTTP/1.1 200 OK\nContent-Length: 4\n\n", {"four"}), {100, 100}, "four"},
        {"HTTP/1.0 to the close", body_in_pieces("HTTP/1.0 200 OK\r\nServer: x\r\n\r\n", {"old", "style"}), {}, "oldstyle"},
    };
    // The record is shared, so its calls are cleared per case. The peer is destroyed at the end of
    // each iteration, so no case sees another's script.
    for (Case& c : cases) {
        progress_calls.clear();
        ScriptedPeer files(env::kFilesAddress, c.script);
        EXPECT_EQ(download(), 1) << c.name;
        EXPECT_EQ(progress_calls, c.calls) << c.name;
        EXPECT_EQ(read_file(target_), c.body) << c.name;
        // A trace of just "port 80" means no failure text was printed.
        EXPECT_EQ(trace_, "port 80") << c.name;
    }
}

TEST_F(Download, SegmentsAloneInTheSocketGiveTheirOwnPieces) {
    // Each segment is alone in the socket when it is read (a pause comes
    // between them): large receives give the pieces 1023-byte receives give,
    // 1023 bytes and then the rest of each segment.
    const std::vector<std::size_t> sizes = {500, 3000, 100, 5000, 1023, 1024, 2};
    std::vector<std::string> segments;
    std::string body;
    // Each segment is filled with the next letter, a to g, so a misplaced or repeated segment
    // would show in the saved file.
    char fill = 'a';
    for (std::size_t size : sizes) {
        segments.push_back(std::string(size, fill++));
        body += segments.back();
    }
    {
        // The 40 ms between segments keeps each one alone in the socket when it is read.
        ScriptedPeer files(env::kFilesAddress, body_in_pieces(http_header("Content-Length: " +
                                                                          std::to_string(body.size()) + "\r\n"),
                                                              segments, 40));
        EXPECT_EQ(download(), 1);
        // 10649 bytes in pieces of 500; 1023, 1023, 954; 100; 1023 four times, 908; 1023; 1023, 1; 2.
        EXPECT_EQ(progress_calls, (std::vector<int>{4, 14, 23, 32, 33, 43, 53, 62, 72, 80, 90, 99, 99, 100, 100}));
        EXPECT_EQ(read_file(target_), body);
    }

    // Chunked, the same segments as chunks: no length, no callback, the same file.
    std::vector<std::string> chunks;
    // Each segment becomes one chunk: its size in lower-case hex, CR LF, the data, then CR LF.
    // 3000 bytes get the size line bb8, and 5000 get 1388.
    for (const std::string& segment : segments) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", segment.size());
        chunks.push_back(size + segment + "\r\n");
    }
    // The zero-size last chunk and the blank line after it go into the last segment rather than a
    // segment of their own.
    chunks.back() += "0\r\n\r\n";
    // The first peer's percentages are still in the record and must be removed.
    progress_calls.clear();
    ScriptedPeer chunked(env::kFilesAddress, chunked_in_pieces("", chunks));
    EXPECT_EQ(download(), 1);
    EXPECT_TRUE(progress_calls.empty());
    EXPECT_EQ(read_file(target_), body);
}

// Once all 5000 announced bytes are in, the download succeeds however the connection goes on: a
// reset 100 ms later, silence, or a stray byte every second. The two last percentages must both be
// 100, from the piece that completes the body and from the end.
TEST_F(Download, CompleteBodyIsKeptWhateverThePeerDoesNext) {
    const std::string body(5000, 'w');
    const std::string header = http_header("Content-Length: 5000\r\n");
    struct Case {
        const char* name;
        Script script;
    } cases[] = {
        {"reset", Script{{Segment{header + body, 0}, Segment{"", 100}}, Ending::reset}},
        // The stall window stays at its minute: waiting for the close would fail the case.
        {"silence", Script{{Segment{header + body, 0}}, Ending::stall}},
        {"a byte a second", Script{{Segment{header + body, 0}, Segment{"x", 1000}, Segment{"x", 1000},
                                    Segment{"x", 1000}}, Ending::stall}},
    };
    for (Case& c : cases) {
        progress_calls.clear();
        ScriptedPeer files(env::kFilesAddress, c.script);
        EXPECT_EQ(download(), 1) << c.name;
        EXPECT_EQ(read_file(target_), body) << c.name;
        // ASSERT guards the indexing below, which would read out of range with fewer than two
        // calls.
        ASSERT_GE(progress_calls.size(), 2u) << c.name;
        EXPECT_EQ(progress_calls[progress_calls.size() - 2], 100) << c.name;
        EXPECT_EQ(progress_calls.back(), 100) << c.name;
    }
}

// Every way a response can fall short returns -3, prints the incomplete text after "port 80",
// leaves the old target as it was and leaves no other entry in the folder. That covers a rejected
// status or head, a head that is cut, overlong or never ends, a short body, a bad or conflicting
// length, a chunk framing error or missing last chunk, a coding other than chunked, a reset, and
// silence.
TEST_F(Download, IncompleteResponsesKeepTheTargetAsItWas) {
    // A 300 ms stall window makes the two silent cases end in well under a second; TearDown
    // restores the window.
    nimbrel::testing::set_stall_window_ms(300);
    const std::string header = http_header("Content-Length: 100\r\n");
    const std::string short_body(600, 's');
    struct Case {
        const char* name;
        Script script;
    } cases[] = {
        {"status 404", peer::reply("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found")},
        {"status 500", peer::reply("HTTP/1.1 500 Oops\r\n\r\n")},
        {"four-digit status", peer::reply("HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\nok")},
        {"status glued to its text", peer::reply("HTTP/1.1 200OK\r\nContent-Length: 2\r\n\r\nok")},
        {"response begins with a blank line", peer::reply("\r\nHTTP/1.1 200 OK\r\n\r\nbody")},
        {"closed inside the header", peer::reply("HTTP/1.1 200 OK\r\nContent-Le")},
        {"closed before anything", peer::reply("")},
        {"body shorter than announced", peer::reply(header + std::string(60, 'x'))},
        {"lower-case field, body short", peer::reply(http_header("content-length: 1000\r\n") + short_body)},
        {"misleading field first, body short",
         peer::reply(http_header("X-Original-Content-Length: 5000\r\nContent-Length: 1000\r\n") + short_body)},
        {"leading zeros, body short",
         peer::reply(http_header("Content-Length: " + std::string(40, '0') + "1000\r\n") + short_body)},
        {"two lengths that disagree", peer::reply(http_header("Content-Length: 4\r\nContent-Length: 5\r\n") + "abcde")},
        {"length past 2^53", peer::reply(http_header("Content-Length: 9007199254740993\r\n") + "x")},
        {"length with other characters", peer::reply(http_header("Content-Length: 12abc\r\n") + "x")},
        {"partial content", peer::reply("HTTP/1.1 206 Partial Content\r\nContent-Length: 2\r\n\r\nok")},
        {"switching protocols", peer::reply("HTTP/1.1 101 Switching Protocols\r\n\r\nHTTP/1.1 200 OK\r\n\r\nok")},
        {"chunked, size not hex", peer::reply(http_header("Transfer-Encoding: chunked\r\n") + "5x\r\nhello\r\n0\r\n\r\n")},
        {"chunked, data without CR LF", peer::reply(http_header("Transfer-Encoding: chunked\r\n") + "5\r\nhelloX0\r\n\r\n")},
        {"chunked, sizes past 2^53",
         peer::reply(http_header("Transfer-Encoding: chunked\r\n") + "1\r\na\r\n20000000000000\r\n")},
        {"chunked, closed before the last chunk", peer::reply(http_header("Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n")},
        {"chunked, reset before the last chunk",
         Script{{Segment{http_header("Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n", 0}, Segment{"", 100}}, Ending::reset}},
        {"chunked under another coding",
         peer::reply(http_header("Transfer-Encoding: gzip, chunked\r\n") + "3\r\n\x1f\x8b\x08\r\n0\r\n\r\n")},
        {"compressed", peer::reply(http_header("Content-Encoding: gzip\r\nContent-Length: 3\r\n") + "\x1f\x8b\x08")},
        {"header without end", peer::reply("HTTP/1.1 200 OK\r\n" + std::string(70000, 'h'))},
        {"endless header lines", Script{{Segment{"HTTP/1.1 200 OK\r\n", 0}, Segment{[] {
                                           // 5000 lines of 15 bytes each make 75000 bytes of
                                           // fields with no blank line after them.
                                           std::string lines;
                                           for (int i = 0; i < 5000; ++i) lines += "X-Filler: yes\r\n";
                                           return lines;
                                       }(), 0}}, Ending::close}},
        {"reset during the body", Script{{Segment{header + std::string(40, 'r'), 0}, Segment{"", 100}}, Ending::reset}},
        {"reset during a body without length", Script{{Segment{http_header("") + "abc", 0}, Segment{"", 100}}, Ending::reset}},
        {"silent during the header", Script{{Segment{"HTTP/1.1 200 OK\r\n", 0}}, Ending::stall}},
        {"silent during the body", Script{{Segment{header + "abc", 0}}, Ending::stall}},
    };
    for (Case& c : cases) {
        // The target gets known content first, so a download that touched it would show.
        write_file(target_, "old content");
        ScriptedPeer files(env::kFilesAddress, c.script);
        EXPECT_EQ(download(), -3) << c.name;
        EXPECT_EQ(trace_, "port 80" + kIncomplete) << c.name;
        EXPECT_EQ(read_file(target_), "old content") << c.name;
        EXPECT_EQ(folder_entries(), 1u) << c.name << ": only the target may be left";
    }
}

// With a 1 s window, a byte every 100 ms is too slow once the first window is over, wherever the
// trickle falls: in the body after a fast start, inside the head, or in a body read to the close.
// Each of these returns -3 and keeps the old target.
TEST_F(Download, SlowRetrievalEndsAsAStall) {
    // At least kStallMinimumBytes bytes in every window; here the window is 1 s.
    nimbrel::testing::set_stall_window_ms(1000);
    // trickle sends the head at once, then the bytes one at a time pause_ms apart, and then falls
    // silent.
    auto trickle = [](const std::string& header, int bytes, int pause_ms) {
        Script script;
        script.segments.push_back(Segment{header, 0});
        for (int i = 0; i < bytes; ++i) script.segments.push_back(Segment{"t", pause_ms});
        script.ending = Ending::stall;
        return script;
    };
    {
        // Short enough to end inside the first window: it finishes.
        ScriptedPeer files(env::kFilesAddress, trickle(http_header("Content-Length: 5\r\n"), 5, 100));
        EXPECT_EQ(download(), 1);
        EXPECT_EQ(read_file(target_), "ttttt");
    }
    // In the second case 2000 bytes come at once and 20 more follow at one per 100 ms, so the body
    // stays 980 bytes short of its 3000.
    struct Case {
        const char* name;
        Script script;
    } cases[] = {
        {"a byte every 100 ms", trickle(http_header("Content-Length: 30\r\n"), 30, 100)},
        {"fast, then a trickle", trickle(http_header("Content-Length: 3000\r\n") + std::string(2000, 'f'), 20, 100)},
        {"a trickle in the header", trickle("HTTP/1.1 200 OK\r\nX-Slow: ", 30, 100)},
        {"to the close, trickling", trickle(http_header(""), 30, 100)},
    };
    for (Case& c : cases) {
        write_file(target_, "old content");
        ScriptedPeer files(env::kFilesAddress, c.script);
        EXPECT_EQ(download(), -3) << c.name;
        EXPECT_EQ(read_file(target_), "old content") << c.name;
    }
}

TEST_F(Download, APauseInsideTheWindowAfterANearStallIsNoStall) {
    // A few bytes just before the first deadline cut the receive time-out
    // short; the burst that follows moves the deadline a whole window on, so
    // the pause after it, well inside the window, must not end the download.
    nimbrel::testing::set_stall_window_ms(1000);
    Script script;
    // Traced with a 1000 ms window: 10 bytes arrive at 800 ms, 3000 at 850 ms and 100 at 1350 ms.
    // The burst sets the next deadline near 1850 ms, so the 500 ms gap fits. The length of 3110 is
    // the sum of the three parts.
    script.segments = {Segment{http_header("Content-Length: 3110\r\n"), 0}, Segment{std::string(10, 'a'), 800},
                       Segment{std::string(3000, 'b'), 50}, Segment{std::string(100, 'c'), 500}};
    ScriptedPeer files(env::kFilesAddress, script);
    // trace_ is printed on failure to show which failure text came out.
    EXPECT_EQ(download(), 1) << trace_;
    EXPECT_EQ(read_file(target_), std::string(10, 'a') + std::string(3000, 'b') + std::string(100, 'c'));
}

TEST_F(Download, ExactlyTheStallMinimumInAWindowIsEnough) {
    // 1024 bytes, head and all, come half a window after the connect, the
    // rest most of a window later: the window that ends then holds exactly
    // the 1024 bytes. A rule one byte stricter would count from the connect.
    nimbrel::testing::set_stall_window_ms(1000);
    const std::string head = http_header("Content-Length: 2000\r\n");
    // Together with the head, the first segment is exactly kStallMinimumBytes long.
    const std::string first(nimbrel::kStallMinimumBytes - head.size(), 'a');
    // The rest brings the body up to the announced 2000.
    const std::string rest(2000 - first.size(), 'b');
    Script script;
    // The segments are sent 500 ms after the connect and then 700 ms later. At 1200 ms the window
    // that began at 200 ms holds only the first segment's bytes.
    script.segments = {Segment{head + first, 500}, Segment{rest, 700}};
    ScriptedPeer files(env::kFilesAddress, script);
    EXPECT_EQ(download(), 1) << trace_;
    EXPECT_EQ(read_file(target_), first + rest);
}

// A null progress callback changes neither the result nor the saved file.
TEST_F(Download, NullCallbackDownloadsTheSame) {
    ScriptedPeer files(env::kFilesAddress, peer::reply(http_header("Content-Length: 5\r\n") + "12345"));
    // Console output is captured, and dropped, for the rest of the test.
    StdoutCapture capture;
    EXPECT_EQ(nimbrel::download_to_file(kUrl.c_str(), target_.c_str(), nullptr), 1);
    EXPECT_EQ(read_file(target_), "12345");
}

// Chunked bodies are saved with the framing taken out. The cases cover hex sizes in either case,
// extensions after a semicolon, and a trailer after the last chunk. They also cover framing split
// mid-token across segments, a chunk larger than a piece, and chunks taking precedence over a
// Content-Length. The zero-size chunk ends the body even while the connection stays open, and on
// its own it gives an empty file.
TEST_F(Download, ChunkedBodiesAreSavedDecoded) {
    // 5000 bytes, so its chunk size is 1388 in hex; one case splits that size line as 1 and 388
    // across two segments.
    const std::string big(5000, 'c');
    struct Case {
        const char* name;
        Script script;
        std::string body;
    } cases[] = {
        {"one chunk", chunked_in_pieces("", {"5\r\nhello\r\n0\r\n\r\n"}), "hello"},
        {"sizes in upper and lower case", chunked_in_pieces("", {"A\r\n0123456789\r\nb\r\nabcdefghijk\r\n0\r\n\r\n"}),
         "0123456789abcdefghijk"},
        {"extensions", chunked_in_pieces("", {"5;a=b\r\nhello\r\n0;last=\"1\"\r\n\r\n"}), "hello"},
        {"a trailer", chunked_in_pieces("Trailer: X-Sum\r\n", {"5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n"}), "hello"},
        {"one-byte chunks, one per segment", chunked_in_pieces("", {"1\r\na\r\n", "1\r\nb\r\n", "1\r\nc\r\n", "0\r\n\r\n"}),
         "abc"},
        {"framing split inside every part", chunked_in_pieces("", {"1", "388\r", "\n" + big.substr(0, 2000), big.substr(2000, 3000) + "\r",
                                                               "\n0\r\n", "\r", "\n"}), big},
        {"a chunk larger than a piece", chunked_in_pieces("", {"1388\r\n" + big + "\r\n0\r\n\r\n"}), big},
        {"with a Content-Length, the chunks win", chunked_in_pieces("Content-Length: 3\r\n", {"5\r\nhello\r\n0\r\n\r\n"}),
         "hello"},
        // The last chunk ends the body: the call does not wait for a close
        // (the stall window is a minute, so waiting would fail the case).
        {"connection kept open after the last chunk", chunked_in_pieces("", {"2\r\nok\r\n0\r\n\r\n"}, Ending::stall), "ok"},
        {"an empty body", chunked_in_pieces("", {"0\r\n\r\n"}), ""},
    };
    for (Case& c : cases) {
        write_file(target_, "old content");
        progress_calls.clear();
        ScriptedPeer files(env::kFilesAddress, c.script);
        EXPECT_EQ(download(), 1) << c.name;
        EXPECT_EQ(read_file(target_), c.body) << c.name;
        EXPECT_EQ(progress_calls, std::vector<int>{}) << c.name << ": a chunked body has no announced length";
        EXPECT_EQ(trace_, "port 80") << c.name;
        // One entry means no partial file stayed beside the target.
        EXPECT_EQ(folder_entries(), 1u) << c.name;
    }
}

// A digest passed as the fourth argument is checked against the decoded bytes: the body's SHA-256
// matches even though the body came as two chunks in two segments.
TEST_F(Download, VerifiedChunkedBodyIsHashedDecoded) {
    const std::string body = "the update's bytes, in chunks";
    const std::string digest = nimbrel::sha256_hex(body.data(), body.size());
    // 1a is 26, which is the body's 29 bytes less the 3 of the first chunk.
    ScriptedPeer files(env::kFilesAddress, chunked_in_pieces("", {"3\r\nthe\r\n", "1a\r\n" + body.substr(3) + "\r\n0\r\n\r\n"}));
    StdoutCapture capture;
    EXPECT_EQ(nimbrel::download_to_file(kUrl.c_str(), target_.c_str(), nullptr, digest.c_str()), 1);
    EXPECT_EQ(read_file(target_), body);
}

TEST_F(Download, TheBytesHashedAreExactlyTheBytesSavedWhenOneReceiveHoldsSeveralChunks) {
    // All of it in one segment with the head: the chunks' framing lies between their bytes in one receive.
    const std::string reply = http_header("Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\n5;x=1\r\nEVIL!\r\n0\r\n\r\n";
    // The two chunks of 3 and 5 bytes, decoded and joined; the extension x=1 is dropped.
    const std::string saved = "abcEVIL!";
    // Only the digest of the saved bytes passes. A digest of the first chunk alone, or of the
    // bytes with their framing, returns -4 and leaves the target as it was.
    struct Case {
        const char* name;
        std::string digest;
        int result;
    } cases[] = {
        {"the digest of what is saved", nimbrel::sha256_hex(saved.data(), saved.size()), 1},
        {"the digest of the first chunk alone", nimbrel::sha256_hex("abc", 3), -4},
        {"the digest of the framed bytes", [&reply] {
             // Everything after the head's blank line, including chunk size lines, the extension
             // and the CR LFs.
             const std::string framed = reply.substr(reply.find("\r\n\r\n") + 4);
             return nimbrel::sha256_hex(framed.data(), framed.size());
         }(), -4},
    };
    for (const Case& c : cases) {
        write_file(target_, "old content");
        ScriptedPeer files(env::kFilesAddress, peer::reply(reply));
        StdoutCapture capture;
        EXPECT_EQ(nimbrel::download_to_file(kUrl.c_str(), target_.c_str(), nullptr, c.digest.c_str()), c.result)
            << c.name;
        EXPECT_EQ(read_file(target_), c.result == 1 ? saved : "old content") << c.name;
    }
}

// 1xx heads ahead of the final one are passed over. The 4-byte body arrives as one piece, so the
// calls are 100 and then the closing 100.
TEST_F(Download, InterimResponsesBeforeTheFinalOneAreSkipped) {
    struct Case {
        const char* name;
        std::string interim;
    } cases[] = {
        {"100 Continue", "HTTP/1.1 100 Continue\r\n\r\n"},
        {"103 Early Hints with fields", "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"},
        {"several", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n"},
    };
    for (Case& c : cases) {
        progress_calls.clear();
        // The interim heads go first as the header segment, and the final head and body follow 60
        // ms later.
        ScriptedPeer files(env::kFilesAddress, body_in_pieces(c.interim, {http_header("Content-Length: 4\r\n") + "body"}));
        EXPECT_EQ(download(), 1) << c.name;
        EXPECT_EQ(read_file(target_), "body") << c.name;
        EXPECT_EQ(progress_calls, (std::vector<int>{100, 100})) << c.name;
    }
}

// A continuation line starting with a blank joins the field above it, so Transfer-Encoding becomes
// chunked and outranks the length of 29. A folded length reads as two numbers and fails. An empty
// Content-Encoding counts as no coding. A NUL in a 302's Location, or a bare CR inside a field
// value, fails with -3.
TEST_F(Download, FoldedNulAndEmptyFieldsAreReadAsAUserAgentMust) {
    // The NUL case builds its string with an explicit length of 48, the whole literal, since a
    // char pointer alone would end the string at the NUL.
    struct Case {
        const char* name;
        std::string reply;
        int result;
        std::string saved;  // with result 1
    } cases[] = {
        {"a folded Transfer-Encoding wins over the length",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\n chunked\r\nContent-Length: 29\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 1,
         "hello"},
        {"a folded length is two numbers", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n 9\r\n\r\nabcdefghijk", -3, ""},
        {"an empty Content-Encoding is no coding", http_header("Content-Encoding:\r\nContent-Length: 2\r\n") + "ok", 1,
         "ok"},
        {"a NUL in a Location", std::string("HTTP/1.1 302 Found\r\nLocation: /x\0/../../evil\r\n\r\n", 48), -3, ""},
        {"a CR inside a field value", "HTTP/1.1 200 OK\r\nX-A: a\rb\r\nContent-Length: 2\r\n\r\nok", -3, ""},
    };
    for (Case& c : cases) {
        write_file(target_, "old content");
        ScriptedPeer files(env::kFilesAddress, peer::reply(c.reply));
        EXPECT_EQ(download(), c.result) << c.name;
        EXPECT_EQ(read_file(target_), c.result == 1 ? c.saved : "old content") << c.name;
        // Every case makes one connection, the 302 included.
        EXPECT_EQ(files.connections(), 1) << c.name << ": no redirect is followed";
    }
}

// A download run under with_signals still returns 1, saves all 20000 bytes and prints nothing
// beyond "port 80". This holds with a length, with chunks, and for a body read to the close.
TEST_F(Download, HandledSignalsDoNotFailADownload) {
    std::string body;
    // 40 runs of 500 bytes, cycling through the letters a to z.
    for (int i = 0; i < 40; ++i) body += std::string(500, static_cast<char>('a' + i % 26));
    std::vector<std::string> pieces;
    // The same bytes cut back into 40 pieces, which go out 15 ms apart.
    for (int i = 0; i < 40; ++i) pieces.push_back(body.substr(static_cast<std::size_t>(i) * 500, 500));
    struct Case {
        const char* name;
        Script script;
    } cases[] = {
        {"with a length", body_in_pieces(http_header("Content-Length: 20000\r\n"), pieces, 15)},
        {"chunked", [&] {
             std::vector<std::string> chunks;
             // 1f4 is 500, so there is one chunk per piece; the last chunk follows in its own
             // segment.
             for (const std::string& piece : pieces) chunks.push_back("1f4\r\n" + piece + "\r\n");
             chunks.push_back("0\r\n\r\n");
             return chunked_in_pieces("", chunks);
         }()},
        {"to the close", body_in_pieces(http_header(""), pieces, 15)},
    };
    for (Case& c : cases) {
        ScriptedPeer files(env::kFilesAddress, c.script);
        const int result = with_signals([&] { return download(); });
        EXPECT_EQ(result, 1) << c.name;
        EXPECT_EQ(read_file(target_), body) << c.name;
        EXPECT_EQ(trace_, "port 80") << c.name;
    }
}

}  // namespace
