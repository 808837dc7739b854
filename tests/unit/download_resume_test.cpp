// A download whose connection breaks is resumed by the same route, with
// Range and If-Range, where the response allows it: the 206 that continues
// the file exactly, the 200 of a changed file, and everything that ends it.
#include "download_fixture.h"

namespace {

using namespace download_fixture;

const std::string kBody = std::string(1000, 'a') + std::string(1000, 'b') + std::string(1000, 'c');
const std::string kEtag = "\"5f3a-v1\"";
const std::string kDate = "Wed, 16 Dec 2026 10:00:00 GMT";
// The date is strong where the answer's Date is at least a minute after it.
const std::string kDateStrong = "Last-Modified: " + kDate + "\r\nDate: Wed, 16 Dec 2026 10:01:00 GMT\r\n";

// Builds a 200 header that offers byte ranges and carries the given validator lines; the default
// length is kBody's 3000, and the restart tests pass 2000 for the shorter changed file.
std::string ranges_header(const std::string& validators, std::size_t length = 3000) {
    return http_header("Content-Length: " + std::to_string(length) + "\r\nAccept-Ranges: bytes\r\n" + validators);
}

// The first answer: the header, then body bytes up to cut, then the connection breaks.
Script broken_at(std::size_t cut, Ending ending = Ending::close, const std::string& validators = "ETag: " + kEtag + "\r\n") {
    Script script;
    // The header and the first cut body bytes go out together, so the promised Content-Length of
    // 3000 is never reached and the transfer ends short.
    script.segments = {Segment{ranges_header(validators) + kBody.substr(0, cut), 0}};
    // A reset gets one more, empty segment after the body bytes; the close ending adds none.
    if (ending == Ending::reset) script.segments.push_back(Segment{"", 100});
    script.ending = ending;
    return script;
}

// A 206 with the rest from `from`, up to `cut` (the end when cut is 0), with the fields given.
Script rest_from(std::size_t from, std::size_t cut = 0, Ending ending = Ending::close,
                 const std::string& fields = "ETag: " + kEtag + "\r\n") {
    // A cut of 0 means the end of the body. For example, rest_from(900, 2000) sends bytes 900 to
    // 1999, which is 1100 bytes, while its header still promises 2100, so that connection breaks
    // in turn.
    const std::size_t end = cut == 0 ? kBody.size() : cut;
    Script script;
    // Content-Range and Content-Length always describe the whole rest up to byte 2999, whatever
    // the cut; only the body is shortened. The fields go before the blank line, so passing an
    // empty string gives a 206 with no validator.
    script.segments = {Segment{"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-2999/3000\r\n"
                               "Content-Length: " + std::to_string(3000 - from) + "\r\n" + fields + "\r\n" +
                                   kBody.substr(from, end - from),
                               0}};
    if (ending == Ending::reset) script.segments.push_back(Segment{"", 100});
    script.ending = ending;
    return script;
}

// The request of the first connection, asking for the rest from byte from.
std::string ranged_request(std::size_t from, const std::string& validator) {
    // Takes the fixture's plain request and drops its last two bytes, the CR LF that ends the
    // header block. It then appends the Range and If-Range lines and a fresh blank line, so from
    // 1000 with kEtag adds "Range: bytes=1000-" and the quoted tag.
    const std::string request = expected::download_request("/downes/tavo.rar", "files.nimbrel.test:80");
    return request.substr(0, request.size() - 2) + "Range: bytes=" + std::to_string(from) + "-\r\nIf-Range: " + validator +
           "\r\n\r\n";
}

// Each case lists the answers for successive connections, and the connection count is checked
// against one plain request plus one ranged request per resume.
TEST_F(Download, ABrokenConnectionIsResumedWhereItBroke) {
    struct Case {
        const char* name;
        std::vector<Script> scripts;
        std::vector<std::string> ranges;  // the Range and If-Range each later request carries
        // The expected percentages fit truncation with reads of at most 1023 bytes. In "three
        // cuts", 500 of 3000 gives 16, 900 gives 30, 900 plus 1023 gives 64, 2000 gives 66 and
        // 3000 gives 100.
        std::vector<int> calls;
    } cases[] = {
        {"closed at a third", {broken_at(1000), rest_from(1000)}, {ranged_request(1000, kEtag)}, {33, 67, 100, 100}},
        {"reset at a third", {broken_at(1000, Ending::reset), rest_from(1000)}, {ranged_request(1000, kEtag)},
         {33, 67, 100, 100}},
        {"three cuts", {broken_at(500), rest_from(500, 900), rest_from(900, 2000, Ending::reset), rest_from(2000)},
         {ranged_request(500, kEtag), ranged_request(900, kEtag), ranged_request(2000, kEtag)},
         {16, 30, 64, 66, 100, 100}},
        {"a strong Last-Modified as the validator",
         {broken_at(1000, Ending::close, kDateStrong), rest_from(1000, 0, Ending::close, "Last-Modified: " + kDate + "\r\n")},
         {ranged_request(1000, kDate)}, {33, 67, 100, 100}},
        {"the date in the RFC 850 form, the Date in asctime's",
         {broken_at(1000, Ending::close,
                    "Last-Modified: Wednesday, 16-Dec-26 10:00:00 GMT\r\nDate: Wed Dec 16 10:01:00 2026\r\n"),
          rest_from(1000, 0, Ending::close, "Last-Modified: Wednesday, 16-Dec-26 10:00:00 GMT\r\n")},
         {ranged_request(1000, "Wednesday, 16-Dec-26 10:00:00 GMT")}, {33, 67, 100, 100}},
        {"a strong ETag beside a date", {broken_at(1000, Ending::close, "ETag: " + kEtag + "\r\n" + kDateStrong),
                                         rest_from(1000, 0, Ending::close, "ETag: " + kEtag + "\r\n" + kDateStrong)},
         {ranged_request(1000, kEtag)}, {33, 67, 100, 100}},
    };
    for (Case& c : cases) {
        // progress_calls collects across calls, so it is emptied before each case.
        progress_calls.clear();
        // The peer lives only for one pass of the loop, so each case listens afresh with its own
        // scripts.
        ScriptedPeer files(env::kFilesAddress, c.scripts);
        EXPECT_EQ(download(), 1) << c.name << trace_;
        EXPECT_EQ(read_file(target_), kBody) << c.name;
        EXPECT_EQ(progress_calls, c.calls) << c.name;
        // Asserted rather than expected so that request(i + 1) below never indexes a connection
        // that was not made; request 0 is the first, unranged request.
        ASSERT_EQ(files.connections(), static_cast<int>(c.ranges.size()) + 1) << c.name;
        for (std::size_t i = 0; i < c.ranges.size(); ++i) EXPECT_EQ(files.request(i + 1), c.ranges[i]) << c.name << i;
    }
}

TEST_F(Download, AFileThatChangedStartsOverAndThePercentagesNeverFall) {
    // The server answers the resume with the whole new file: 2000 bytes of it.
    const std::string changed(2000, 'n');
    // broken_at(2000) stops at 2000 of 3000 bytes, and the second connection answers with a 200
    // for a new 2000-byte file under another ETag instead of a 206.
    progress_calls.clear();
    // The new file arrives in two pieces of 1000, so the restart reaches 50 percent and then 100.
    // The 50 is held back because it does not pass the 66 already reported.
    ScriptedPeer files(env::kFilesAddress,
                       std::vector<Script>{broken_at(2000), body_in_pieces(ranges_header("ETag: \"v2\"\r\n", 2000),
                                                                           {changed.substr(0, 1000), changed.substr(1000)})});
    EXPECT_EQ(download(), 1) << trace_;
    EXPECT_EQ(read_file(target_), changed);
    // 66 before the cut (1023, then 977 bytes); after the restart nothing until a value passes 66.
    EXPECT_EQ(progress_calls, (std::vector<int>{34, 66, 100, 100}));

}

TEST_F(Download, AResumedBodyIsHashedWhole) {
    // Across a resume the digest goes on; after a restart it is of the new file alone.
    const std::string changed(2000, 'n');
    struct Case {
        const char* name;
        std::vector<Script> scripts;
        std::string body;
    } cases[] = {
        {"continued", {broken_at(1000), rest_from(1000)}, kBody},
        {"started over", {broken_at(2000), peer::reply(ranges_header("ETag: \"v2\"\r\n", 2000) + changed)}, changed},
    };
    for (Case& c : cases) {
        ScriptedPeer files(env::kFilesAddress, c.scripts);
        // The digest is taken of the full expected body. In the continued case, a digest over only
        // the 2000 resumed bytes would differ from it.
        const std::string digest = nimbrel::sha256_hex(c.body.data(), c.body.size());
        StdoutCapture capture;
        // No progress callback is given here; only the result and the saved bytes are checked.
        EXPECT_EQ(nimbrel::download_to_file(kUrl.c_str(), target_.c_str(), nullptr, digest.c_str()), 1) << c.name;
        EXPECT_EQ(read_file(target_), c.body) << c.name;
    }
}

TEST_F(Download, WhatCannotBeResumedEndsTheDownload) {
    // A 200 with a strong ETag but without Accept-Ranges.
    const std::string plain = http_header("Content-Length: 3000\r\nETag: " + kEtag + "\r\n");
    // Works like broken_at but takes any header, for answers that broken_at's ranged header cannot
    // give.
    auto first = [](const std::string& header, std::size_t cut, Ending ending = Ending::close) {
        Script script{{Segment{header + kBody.substr(0, cut), 0}}, ending};
        return script;
    };
    // Sends 1000 bytes under a ranged header and then stalls; it is used only after the loop, once
    // the stall window is shortened.
    const Script stalled = first(ranges_header("ETag: " + kEtag + "\r\n"), 1000, Ending::stall);
    struct Case {
        const char* name;
        std::vector<Script> scripts;
        // A value of 1 means the first break is not retried at all. A value of 2 means the one
        // resume is made and its answer is refused.
        int connections;
    } cases[] = {
        {"no Accept-Ranges", {first(plain, 1000), rest_from(1000)}, 1},
        {"no validator", {broken_at(1000, Ending::close, ""), rest_from(1000)}, 1},
        {"only a weak ETag", {broken_at(1000, Ending::close, "ETag: W/\"weak\"\r\n"), rest_from(1000)}, 1},
        // A date is sent only where it is strong and no entity tag is there.
        {"a weak ETag beside a strong date", {broken_at(1000, Ending::close, "ETag: W/\"weak\"\r\n" + kDateStrong),
                                              rest_from(1000, 0, Ending::close, "")}, 1},
        {"a date without a Date", {broken_at(1000, Ending::close, "Last-Modified: " + kDate + "\r\n"),
                                   rest_from(1000, 0, Ending::close, "")}, 1},
        {"a date 59 s before the Date",
         {broken_at(1000, Ending::close, "Last-Modified: " + kDate + "\r\nDate: Wed, 16 Dec 2026 10:00:59 GMT\r\n"),
          rest_from(1000, 0, Ending::close, "")}, 1},
        {"a date that is the Date",
         {broken_at(1000, Ending::close, "Last-Modified: " + kDate + "\r\nDate: " + kDate + "\r\n"),
          rest_from(1000, 0, Ending::close, "")}, 1},
        {"a date that does not read", {broken_at(1000, Ending::close, "Last-Modified: yesterday\r\nDate: " + kDate + "\r\n"),
                                       rest_from(1000, 0, Ending::close, "")}, 1},
        {"chunked", {first(http_header("Transfer-Encoding: chunked\r\nAccept-Ranges: bytes\r\nETag: " + kEtag + "\r\n") +
                               "3e8\r\n", 1000),
                     rest_from(1000)},
         1},
        {"broken before any body byte", {broken_at(0), rest_from(0)}, 1},
        {"a 206 that starts elsewhere", {broken_at(1000), rest_from(900)}, 2},
        {"a 206 of another total",
         {broken_at(1000), peer::reply("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1000-3999/4000\r\n"
                                       "Content-Length: 3000\r\n\r\n" + std::string(3000, 'x'))}, 2},
        {"a 206 of another ETag",
         {broken_at(1000), peer::reply("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1000-2999/3000\r\n"
                                       "Content-Length: 2000\r\nETag: \"v2\"\r\n\r\n" + kBody.substr(1000))}, 2},
        // A 206 is the same file only under the same validators (a splice of two files otherwise).
        {"a 206 of another Last-Modified",
         {broken_at(1000, Ending::close, kDateStrong),
          rest_from(1000, 0, Ending::close, "Last-Modified: Thu, 17 Dec 2026 10:00:00 GMT\r\n")}, 2},
        {"a 206 without the ETag and of another Last-Modified",
         {broken_at(1000, Ending::close, "ETag: " + kEtag + "\r\nLast-Modified: " + kDate + "\r\n"),
          rest_from(1000, 0, Ending::close, "Last-Modified: Thu, 17 Dec 2026 10:00:00 GMT\r\n")}, 2},
        {"a 206 of the same ETag and another Last-Modified",
         {broken_at(1000, Ending::close, "ETag: " + kEtag + "\r\nLast-Modified: " + kDate + "\r\n"),
          rest_from(1000, 0, Ending::close, "ETag: " + kEtag + "\r\nLast-Modified: Thu, 17 Dec 2026 10:00:00 GMT\r\n")},
         2},
        {"a 206 without a validator", {broken_at(1000), rest_from(1000, 0, Ending::close, "")}, 2},
        {"a 206 that starts elsewhere, its length the rest's",
         {broken_at(1000), peer::reply("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 900-2999/3000\r\n"
                                       "Content-Length: 2000\r\nETag: " + kEtag + "\r\n\r\n" + kBody.substr(900, 2000))}, 2},
        {"a 206 without a Content-Range",
         {broken_at(1000), peer::reply("HTTP/1.1 206 Partial Content\r\nContent-Length: 2000\r\n\r\n" + kBody.substr(1000))}, 2},
        {"a 416", {broken_at(1000), peer::reply("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */3000\r\n\r\n")}, 2},
        {"a 404", {broken_at(1000), peer::http_reply("gone", "404 Not Found")}, 2},
        {"a resume that brings no bytes", {broken_at(1000), rest_from(1000, 1000)}, 2},
        {"six cuts", {broken_at(500), rest_from(500, 1000), rest_from(1000, 1500), rest_from(1500, 2000),
                      rest_from(2000, 2500), rest_from(2500, 2800), rest_from(2800)}, 6},
    };
    for (Case& c : cases) {
        // Each case starts from "old content" so the helper can see that the target survives the
        // failed download.
        write_file(target_, "old content");
        ScriptedPeer files(env::kFilesAddress, c.scripts);
        // The "six cuts" case gives seven scripts but expects six connections, so the last rest is
        // never asked for.
        expect_incomplete_keeps_target(files, c.connections, c.name);
    }
    // A peer that trickles or goes silent is not asked again.
    nimbrel::testing::set_stall_window_ms(500);
    ScriptedPeer files(env::kFilesAddress, std::vector<Script>{stalled, rest_from(1000)});
    EXPECT_EQ(download(), -3);
    EXPECT_EQ(files.connections(), 1);
}

}  // namespace
