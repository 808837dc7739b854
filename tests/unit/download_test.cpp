// download_file: address split, request, header and body handling, results
// and the target file's state after every path.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <memory>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "console_texts.h"
#include "download.h"
#include "expected_requests.h"
#include "file_text.h"
#include "platform/platform.h"
#include "scripted_peer.h"
#include "service_channel.h"
#include "sha256.h"
#include "stall_watch.h"
#include "shared_library.h"
#include "signals.h"
#include "stdout_capture.h"
#include "test_environment.h"
#include "test_folder.h"

namespace {

using peer::Ending;
using peer::Script;
using peer::ScriptedPeer;
using peer::Segment;

// The library's own console texts (console_texts_test.cpp checks their bytes).
const std::string kIncomplete = nimbrel::texts::kDownloadIncomplete;
const std::string kWriteFailed = nimbrel::texts::kFileWriteFailed;
const std::string kConnectFailed = nimbrel::texts::kConnectFailed;
const std::string kResolveFailed = nimbrel::texts::kResolveFailed;
const std::string kStartupFailed = nimbrel::texts::kStartupFailed;
const std::string kSocketFailed = nimbrel::texts::kSocketFailed;
// The send failure's text up to its error code.
const std::string kSendFailed = std::string(nimbrel::texts::kSendFailed).substr(0, std::string(nimbrel::texts::kSendFailed).find("%d"));
const std::string kAddressInvalid = nimbrel::texts::kAddressInvalid;
const std::string kFileNameInvalid = nimbrel::texts::kFileNameInvalid;
const std::string kDigestInvalid = nimbrel::texts::kDigestInvalid;
const std::string kDigestMismatch = nimbrel::texts::kDigestMismatch;

const std::string kUrl = "http://files.nimbrel.test/downes/tavo.rar";

std::vector<int> progress_calls;
void record_progress(std::int32_t percent) { progress_calls.push_back(percent); }

std::string http_header(const std::string& fields) { return "HTTP/1.1 200 OK\r\n" + fields + "\r\n"; }

Script body_in_pieces(const std::string& header, const std::vector<std::string>& pieces, int pause_ms = 60) {
    Script script;
    script.segments.push_back(Segment{header, 0});
    for (const std::string& piece : pieces) script.segments.push_back(Segment{piece, pause_ms});
    return script;
}

bool file_exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}



class Download : public ::testing::Test {
protected:
    void SetUp() override {
        before_ = nimbrel::shim::counters();
        progress_calls.clear();
        folder_ = test_folder() + "download/";
        mkdir(folder_.c_str(), 0700);
        target_ = folder_ + "001.rar";
        for (const std::string& name : entries_of(folder_)) std::remove((folder_ + name).c_str());
    }
    void TearDown() override {
        const nimbrel::shim::Counters after = nimbrel::shim::counters();
        EXPECT_EQ(after.startups - before_.startups, after.cleanups - before_.cleanups);
        EXPECT_EQ(after.open_sockets, before_.open_sockets);
        for (const std::string& name : entries_of(folder_)) {
            EXPECT_TRUE(name.size() < 5 || name.compare(name.size() - 5, 5, ".part") != 0 || kept_.count(name))
                << "partial file left behind: " << name;
        }
        nimbrel::shim::fail_next_startups(0);
        nimbrel::shim::fail_next_sockets(0);
        nimbrel::shim::fail_next_sends(0);
        nimbrel::testing::set_stall_window_ms(nimbrel::kStallWindowMs);
        for (const std::string& name : entries_of(folder_)) std::remove((folder_ + name).c_str());
        EXPECT_EQ(rmdir(folder_.c_str()), 0) << folder_ << " is left behind";
    }
    // Runs one download with the recording callback; trace gets the console text.
    int download(const std::string& url = kUrl, std::string save_path = "") {
        if (save_path.empty()) save_path = target_;
        StdoutCapture capture;
        int result = nimbrel::download_to_file(url.c_str(), save_path.c_str(), record_progress);
        trace_ = capture.text();
        return result;
    }

    std::size_t folder_entries() const { return entries_of(folder_).size(); }

    nimbrel::shim::Counters before_{};
    std::set<std::string> kept_;  // .part names the test made itself
    std::string folder_;
    std::string target_;
    std::string trace_;
};

TEST(SplitDownloadUrl, TakesHostFileNameAndPort) {
    struct Case {
        const char* url;
        const char* host;
        const char* file_name;
        int port;
    } cases[] = {
        {"http://files.example/downes/tavo.rar", "files.example", "tavo.rar", 80},
        {"https://files.example/downes/tavo.rar", "files.example", "tavo.rar", 443},
        {"http://files.example", "files.example", "", 80},
        {"http://files.example/", "files.example", "", 80},
        {"http://files.example/dir/", "files.example", "", 80},
        // The file name is the path's last part: the query and fragment are not.
        {"http://files.example/get?name=a/b.rar#top", "files.example", "get", 80},
        {"http://files.example/get.rar?x=1", "files.example", "get.rar", 80},
        {"http://files.example/dir/f.rar#frag/ment", "files.example", "f.rar", 80},
        {"http://files.example/?x=1", "files.example", "", 80},
        {"http://files.example:8080/f.rar", "files.example:8080", "f.rar", 80},
        {"http://user@files.example/f", "user@files.example", "f", 80},
        {"ftp://files.example/https:/f", "files.example", "f", 443},
        {"HTTPS://files.example/f", "files.example", "f", 80},  // only "https:" in that case
    };
    for (const Case& c : cases) {
        char host[nimbrel::kFixedTextSize];
        char file_name[nimbrel::kFixedTextSize];
        int port = 0;
        bool fits = false;
        nimbrel::split_download_url(c.url, host, file_name, port, &fits);
        EXPECT_STREQ(host, c.host) << c.url;
        EXPECT_STREQ(file_name, c.file_name) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_TRUE(fits) << c.url;
    }
}

TEST(SplitDownloadUrl, CutsTextsThatDoNotFit) {
    const std::string url = "http://" + std::string(1500, 'h') + "/" + std::string(1500, 'f');
    char host[nimbrel::kFixedTextSize];
    char file_name[nimbrel::kFixedTextSize];
    int port = 0;
    bool fits = true;
    nimbrel::split_download_url(url.c_str(), host, file_name, port, &fits);
    EXPECT_FALSE(fits);
    EXPECT_EQ(std::string(host), std::string(1023, 'h'));
    EXPECT_EQ(std::string(file_name), std::string(1023, 'f'));
}

TEST(DownloadTargetPath, AppendsTheFileNameOnlyToAFolder) {
    EXPECT_EQ(nimbrel::download_target_path("D:/001.rar", "tavo.rar"), "D:/001.rar");
    EXPECT_EQ(nimbrel::download_target_path("D:/in/", "tavo.rar"), "D:/in/tavo.rar");
    EXPECT_EQ(nimbrel::download_target_path("D:\\in\\", "tavo.rar"), "D:\\in\\tavo.rar");
    EXPECT_EQ(nimbrel::download_target_path("D:/in/", ""), "D:/in/");
    EXPECT_EQ(nimbrel::download_target_path("", "tavo.rar"), "");
}

TEST(ResponseAcceptable, WantsA2xxStatusNoCodingAndAWellFormedLength) {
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
        EXPECT_EQ(nimbrel::response_acceptable(nimbrel::parse_response_head(c.header)), c.acceptable) << c.header;
    }
}

TEST(ProgressPercentage, TruncatesAndStaysIn32Bits) {
    EXPECT_EQ(nimbrel::progress_percentage(29, 100), 28);  // 0.29 * 100 is just below 29
    EXPECT_EQ(nimbrel::progress_percentage(100, 100), 100);
    EXPECT_EQ(nimbrel::progress_percentage(1000, 3000), 33);
    EXPECT_EQ(nimbrel::progress_percentage(150, 100), 150);
    EXPECT_EQ(nimbrel::progress_percentage(1e12, 1), INT_MAX);
    EXPECT_EQ(nimbrel::progress_percentage(0, 100), 0);
}

TEST(FileNameAcceptable, RefusesNamesThatLeaveOrMisnameTheFolder) {
    for (const char* name : {"tavo.rar", "a.b.c", "CONSOLE.txt", "com0", "lpt10", ".hidden", "a b.rar", "%3F"}) {
        EXPECT_TRUE(nimbrel::file_name_acceptable(name)) << name;
    }
    // What a Windows folder cannot hold is refused on every platform alike.
    for (const char* name : {"", ".", "..", "...", "CON", "con.txt", "Nul", "AUX.rar", "prn", "COM1", "lpt9.log",
                             "a\\b", "c:evil", "tab\there", "get?x=1", "a*b", "a<b", "a>b", "a\"b", "a|b",
                             "a/b", "name.", "name ", "name. "}) {
        EXPECT_FALSE(nimbrel::file_name_acceptable(name)) << name;
    }
}

TEST_F(Download, SendsTheRequestAndSavesTheBody) {
    const std::string body(100, 'b');
    ScriptedPeer files(env::kFilesAddress, peer::reply(http_header("Content-Length: 100\r\n") + body));
    EXPECT_EQ(download(), 1);
    EXPECT_EQ(read_file(target_), body);
    EXPECT_EQ(progress_calls, (std::vector<int>{100, 100}));
    EXPECT_EQ(trace_, "port 80");
    EXPECT_EQ(files.request(), expected::download_request("/downes/tavo.rar", "files.nimbrel.test:80"));
}

TEST_F(Download, HttpsAddressAnnounces443AndStillUsesPort80) {
    ScriptedPeer files(env::kFilesAddress, peer::reply(http_header("Content-Length: 2\r\n") + "ok"));
    EXPECT_EQ(download("https://files.nimbrel.test/downes/tavo.rar"), 1);
    EXPECT_EQ(trace_, "port 443");
    EXPECT_EQ(files.request().find("GET /downes/tavo.rar HTTP/1.1\r\n"), 0u);
    EXPECT_NE(files.request().find("\r\nHost: files.nimbrel.test:443\r\n"), std::string::npos);
    EXPECT_EQ(read_file(target_), "ok");
}

TEST_F(Download, ReportsProgressForEveryPiece) {
    const std::string thousand(1000, 'k');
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
    for (Case& c : cases) {
        progress_calls.clear();
        ScriptedPeer files(env::kFilesAddress, c.script);
        EXPECT_EQ(download(), 1) << c.name;
        EXPECT_EQ(progress_calls, c.calls) << c.name;
        EXPECT_EQ(read_file(target_), c.body) << c.name;
        EXPECT_EQ(trace_, "port 80") << c.name;
    }
}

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
        ASSERT_GE(progress_calls.size(), 2u) << c.name;
        EXPECT_EQ(progress_calls[progress_calls.size() - 2], 100) << c.name;
        EXPECT_EQ(progress_calls.back(), 100) << c.name;
    }
}

TEST_F(Download, IncompleteResponsesKeepTheTargetAsItWas) {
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
        write_file(target_, "old content");
        ScriptedPeer files(env::kFilesAddress, c.script);
        EXPECT_EQ(download(), -3) << c.name;
        EXPECT_EQ(trace_, "port 80" + kIncomplete) << c.name;
        EXPECT_EQ(read_file(target_), "old content") << c.name;
        EXPECT_EQ(folder_entries(), 1u) << c.name << ": only the target may be left";
    }
}

TEST_F(Download, SlowRetrievalEndsAsAStall) {
    // At least kStallMinimumBytes bytes in every window; here the window is 1 s.
    nimbrel::testing::set_stall_window_ms(1000);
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

TEST_F(Download, SuccessReplacesAnOldFile) {
    write_file(target_, "old content that is longer than the new one");
    ScriptedPeer files(env::kFilesAddress, peer::reply(http_header("Content-Length: 3\r\n") + "new"));
    EXPECT_EQ(download(), 1);
    EXPECT_EQ(read_file(target_), "new");
}

TEST_F(Download, NothingSentLeavesNoFile) {
    struct Case {
        const char* name;
        std::string url;
        std::string trace;
        void (*arrange)();
    } cases[] = {
        {"connection refused", "http://refused.nimbrel.test/f.rar", "port 80" + kConnectFailed, nullptr},
        {"unknown host", "http://nowhere.nimbrel.test/f.rar", "port 80" + kResolveFailed, nullptr},
        {"host with a port", "http://files.nimbrel.test:80/f.rar", "port 80" + kResolveFailed, nullptr},
        {"no socket library", kUrl, "port 80" + kStartupFailed, [] { nimbrel::shim::fail_next_startups(1); }},
        {"no socket", kUrl, "port 80" + kSocketFailed, [] { nimbrel::shim::fail_next_sockets(1); }},
    };
    ScriptedPeer files(env::kFilesAddress, peer::reply(http_header("") + "x"));
    for (Case& c : cases) {
        if (c.arrange != nullptr) c.arrange();
        EXPECT_EQ(download(c.url), 0) << c.name;
        EXPECT_EQ(trace_, c.trace) << c.name;
        EXPECT_FALSE(file_exists(target_)) << c.name;
    }
    EXPECT_EQ(files.connections(), 0);
}

TEST_F(Download, SendFailureReportsTheErrorCode) {
    write_file(target_, "old content");
    ScriptedPeer files(env::kFilesAddress, peer::reply(http_header("") + "x"));
    nimbrel::shim::fail_next_sends(1);
    EXPECT_EQ(download(), -1);
    EXPECT_EQ(trace_, "port 80" + kSendFailed + "104\n");  // ECONNRESET
    EXPECT_EQ(read_file(target_), "old content");
}

TEST_F(Download, UnwritableTargetIsAFileFailure) {
    ScriptedPeer files(env::kFilesAddress, peer::reply(http_header("Content-Length: 1\r\n") + "x"));
    EXPECT_EQ(download(kUrl, folder_ + "no-such-folder/001.rar"), -2);
    EXPECT_EQ(trace_, "port 80" + kWriteFailed);
    EXPECT_TRUE(files.wait_for_connections(1));
}

TEST_F(Download, FolderSavePathTakesTheFileNameFromTheAddress) {
    ScriptedPeer files(env::kFilesAddress, peer::reply(http_header("") + "rar bytes"));
    EXPECT_EQ(download(kUrl, folder_), 1);
    EXPECT_EQ(read_file(folder_ + "tavo.rar"), "rar bytes");
    EXPECT_EQ(download("http://files.nimbrel.test/get.rar?x=1#top", folder_), 1);
    EXPECT_EQ(read_file(folder_ + "get.rar"), "rar bytes");
    EXPECT_EQ(files.request(1).find("GET /get.rar?x=1 HTTP/1.1\r\n"), 0u);  // no fragment sent
    EXPECT_EQ(folder_entries(), 2u);
}

TEST_F(Download, UnsafeOrOversizedInputIsRefusedBeforeSending) {
    struct Case {
        const char* name;
        std::string url;
        std::string save_path;
        std::string refusal;
    } cases[] = {
        {"no //", "files.nimbrel.test/f.rar", "", kAddressInvalid},
        {"blank in address", "http://files.nimbrel.test/a b.rar", "", kAddressInvalid},
        {"line break in address", "http://files.nimbrel.test/a\r\nX-Evil: 1", "", kAddressInvalid},
        {"host too long", "http://" + std::string(1024, 'h') + "/f", "", kAddressInvalid},
        {"request too long", "http://files.nimbrel.test/" + std::string(800, 'f'), "", kAddressInvalid},
        {"target path too long", kUrl, [] {
             std::string path;
             for (int i = 0; i < 5; ++i) path += std::string(200, 'p') + "/";
             return path + "file";
         }(), kAddressInvalid},
        {"name too long for a folder", kUrl, std::string(1020, 'p'), kFileNameInvalid},
        {"empty file name for a folder", "http://files.nimbrel.test/", "FOLDER", kFileNameInvalid},
        {"parent folder name", "http://files.nimbrel.test/..", "FOLDER", kFileNameInvalid},
        {"device name", "http://files.nimbrel.test/con.rar", "FOLDER", kFileNameInvalid},
        {"drive colon", "http://files.nimbrel.test/c:x", "FOLDER", kFileNameInvalid},
        {"backslash", "http://files.nimbrel.test/..\\..\\x", "FOLDER", kFileNameInvalid},
        {"name a Windows folder cannot hold", "http://files.nimbrel.test/a|b*c", "FOLDER", kFileNameInvalid},
        {"trailing dot", "http://files.nimbrel.test/setup.", "FOLDER", kFileNameInvalid},
        {"only dots", "http://files.nimbrel.test/...", "FOLDER", kFileNameInvalid},
        {"only a query", "http://files.nimbrel.test/?get=x.rar", "FOLDER", kFileNameInvalid},
        {"empty save path", kUrl, "EMPTY", kFileNameInvalid},
    };
    ScriptedPeer files(env::kFilesAddress, peer::reply(http_header("") + "x"));
    for (Case& c : cases) {
        const std::string save_path = c.save_path == "FOLDER" ? folder_ : c.save_path;
        StdoutCapture capture;
        EXPECT_EQ(nimbrel::download_to_file(c.url.c_str(), c.save_path == "EMPTY" ? "" : save_path.c_str(), record_progress), 0) << c.name;
        trace_ = capture.text();
        EXPECT_EQ(trace_, "port 80" + c.refusal) << c.name;
    }
    EXPECT_EQ(files.connections(), 0);
    EXPECT_EQ(nimbrel::shim::counters().sockets_made, before_.sockets_made);
}

TEST_F(Download, NullCallbackDownloadsTheSame) {
    ScriptedPeer files(env::kFilesAddress, peer::reply(http_header("Content-Length: 5\r\n") + "12345"));
    StdoutCapture capture;
    EXPECT_EQ(nimbrel::download_to_file(kUrl.c_str(), target_.c_str(), nullptr), 1);
    EXPECT_EQ(read_file(target_), "12345");
}

TEST_F(Download, ThroughTheSharedLibrary) {
    lib::Exports exports = lib::load();
    ASSERT_NE(exports.download, nullptr);
    ScriptedPeer files(env::kFilesAddress, peer::reply(http_header("Content-Length: 4\r\n") + "abcd"));
    StdoutCapture capture;
    EXPECT_EQ(exports.download(kUrl.c_str(), target_.c_str(), record_progress), 1);
    EXPECT_EQ(capture.text(), "port 80");
    EXPECT_EQ(read_file(target_), "abcd");
    EXPECT_EQ(progress_calls, (std::vector<int>{100, 100}));
}

TEST_F(Download, ThePartialFileNeverTakesAnExistingName) {
    // The first name tried is taken; whatever is there is left exactly as it was.
    const std::string taken = target_ + ".0123456789abcdef.part";
    const std::string victim = folder_ + "victim";
    struct Case {
        const char* name;
        void (*arrange)(const std::string& taken, const std::string& victim);
    } cases[] = {
        {"a file of the user's", [](const std::string& taken, const std::string&) { write_file(taken, "mine"); }},
        {"a symbolic link", [](const std::string& taken, const std::string& victim) {
             write_file(victim, "mine");
             ASSERT_EQ(symlink(victim.c_str(), taken.c_str()), 0);
         }},
        {"a dangling symbolic link", [](const std::string& taken, const std::string& victim) {
             ASSERT_EQ(symlink(victim.c_str(), taken.c_str()), 0);
         }},
        {"a hard link", [](const std::string& taken, const std::string& victim) {
             write_file(victim, "mine");
             ASSERT_EQ(link(victim.c_str(), taken.c_str()), 0);
         }},
        {"a FIFO", [](const std::string& taken, const std::string&) { ASSERT_EQ(mkfifo(taken.c_str(), 0600), 0); }},
    };
    kept_.insert(target_.substr(folder_.size()) + ".0123456789abcdef.part");
    // The same taken name was also the old fixed one's: target + ".part".
    write_file(target_ + ".part", "also mine");
    kept_.insert("001.rar.part");
    for (Case& c : cases) {
        std::remove(taken.c_str());
        std::remove(victim.c_str());
        c.arrange(taken, victim);
        struct stat before;
        ASSERT_EQ(lstat(taken.c_str(), &before), 0) << c.name;
        ScriptedPeer files(env::kFilesAddress, peer::reply(http_header("Content-Length: 3\r\n") + "new"));
        nimbrel::shim::force_next_suffix("0123456789abcdef");
        EXPECT_EQ(download(), 1) << c.name;
        EXPECT_EQ(read_file(target_), "new") << c.name;
        struct stat after;
        ASSERT_EQ(lstat(taken.c_str(), &after), 0) << c.name;
        EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
        EXPECT_EQ(after.st_size, before.st_size) << c.name;
        if (S_ISREG(after.st_mode)) {
            EXPECT_EQ(read_file(taken), "mine") << c.name;
        }
        if (std::string(c.name) == "a dangling symbolic link") {
            EXPECT_FALSE(file_exists(victim)) << "created where the link points";
        } else if (file_exists(victim)) {
            EXPECT_EQ(read_file(victim), "mine") << c.name;
        }
        EXPECT_EQ(read_file(target_ + ".part"), "also mine") << c.name;
    }
    std::remove(taken.c_str());
    std::remove(victim.c_str());
}

TEST_F(Download, TwoDownloadsToOneTargetLeaveOneWholeBody) {
    auto slow_body = [](char fill) {
        return body_in_pieces(http_header("Content-Length: 20000\r\n"),
                              std::vector<std::string>(10, std::string(2000, fill)), 30);
    };
    ScriptedPeer first(env::kFilesAddress, slow_body('a'));
    ScriptedPeer second("127.0.0.10", slow_body('b'));
    int results[2] = {};
    {
        StdoutCapture capture;
        std::thread one([&] { results[0] = nimbrel::download_to_file(kUrl.c_str(), target_.c_str(), nullptr); });
        std::thread two([&] {
            results[1] = nimbrel::download_to_file("http://files2.nimbrel.test/downes/tavo.rar", target_.c_str(), nullptr);
        });
        one.join();
        two.join();
    }
    EXPECT_EQ(results[0], 1);
    EXPECT_EQ(results[1], 1);
    const std::string body = read_file(target_);
    EXPECT_TRUE(body == std::string(20000, 'a') || body == std::string(20000, 'b')) << "a mix of both bodies";
    EXPECT_EQ(folder_entries(), 1u);
}

TEST_F(Download, EightThreadsFromEightHostsGetTheirOwnFiles) {
    constexpr int kHosts = 8;
    std::vector<std::unique_ptr<ScriptedPeer>> mirrors;
    std::vector<std::string> bodies;
    for (int i = 0; i < kHosts; ++i) {
        std::string body(100000 + i * 1000, 'a');
        for (std::size_t j = 0; j < body.size(); ++j) body[j] = static_cast<char>('a' + (j * 7 + static_cast<std::size_t>(i)) % 26);
        bodies.push_back(body);
        const std::string header = http_header("Content-Length: " + std::to_string(body.size()) + "\r\n");
        mirrors.push_back(std::make_unique<ScriptedPeer>(
            "127.0.0.2" + std::to_string(i),
            body_in_pieces(header, {body.substr(0, 50000), body.substr(50000)}, 20)));
        ASSERT_TRUE(mirrors.back()->listening());
    }
    int results[kHosts] = {};
    {
        StdoutCapture capture;
        std::vector<std::thread> threads;
        for (int i = 0; i < kHosts; ++i) {
            threads.emplace_back([&, i] {
                const std::string url = "http://mirror" + std::to_string(i) + ".nimbrel.test/f.bin";
                results[i] = nimbrel::download_to_file(url.c_str(), (folder_ + "f" + std::to_string(i)).c_str(), nullptr);
            });
        }
        for (std::thread& thread : threads) thread.join();
    }
    for (int i = 0; i < kHosts; ++i) {
        EXPECT_EQ(results[i], 1) << i;
        EXPECT_EQ(read_file(folder_ + "f" + std::to_string(i)) == bodies[i], true) << "file " << i << " is another host's";
        EXPECT_EQ(mirrors[i]->connections(), 1) << i;
    }
}

TEST_F(Download, VerifiedDownloadReplacesTheTargetOnlyWithTheRightDigest) {
    const std::string body = "the update's bytes";
    const std::string digest = nimbrel::sha256_hex(body.data(), body.size());
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string wrong = digest;
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    const std::string reply = http_header("Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
    struct Case {
        const char* name;
        std::string reply;
        std::string digest;
        int result;
        std::string trace;
    } cases[] = {
        {"right digest", reply, digest, 1, "port 80"},
        {"right digest in upper case", reply, upper, 1, "port 80"},
        {"body without a length", http_header("") + body, digest, 1, "port 80"},
        {"wrong digest", reply, wrong, -4, "port 80" + kDigestMismatch},
        {"a failure stays a failure", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", digest, -3,
         "port 80" + kIncomplete},
    };
    for (Case& c : cases) {
        write_file(target_, "old content");
        progress_calls.clear();
        ScriptedPeer files(env::kFilesAddress, peer::reply(c.reply));
        StdoutCapture capture;
        EXPECT_EQ(nimbrel::download_to_file(kUrl.c_str(), target_.c_str(), record_progress, c.digest.c_str()), c.result)
            << c.name;
        EXPECT_EQ(capture.text(), c.trace) << c.name;
        EXPECT_EQ(read_file(target_), c.result == 1 ? body : "old content") << c.name;
        EXPECT_EQ(folder_entries(), 1u) << c.name;
    }
    // The progress sequence is download_file's.
    EXPECT_EQ(progress_calls, (std::vector<int>{}));
}

TEST_F(Download, MalformedDigestIsRefusedBeforeSending) {
    ScriptedPeer files(env::kFilesAddress, peer::reply(http_header("") + "x"));
    for (const std::string& digest : {std::string(), std::string(63, 'a'), std::string(65, 'a'),
                                      std::string(63, 'a') + "g", " " + std::string(63, 'a')}) {
        StdoutCapture capture;
        EXPECT_EQ(nimbrel::download_to_file(kUrl.c_str(), target_.c_str(), nullptr, digest.c_str()), 0) << digest;
        EXPECT_EQ(capture.text(), "port 80" + kDigestInvalid) << digest;
    }
    EXPECT_EQ(files.connections(), 0);
    EXPECT_FALSE(file_exists(target_));
}

TEST_F(Download, VerifiedThroughTheSharedLibrary) {
    lib::Exports exports = lib::load();
    ASSERT_NE(exports.download_verified, nullptr);
    const std::string body(5000, 'v');
    const std::string digest = nimbrel::sha256_hex(body.data(), body.size());
    ScriptedPeer files(env::kFilesAddress, peer::reply(http_header("Content-Length: 5000\r\n") + body));
    StdoutCapture capture;
    EXPECT_EQ(exports.download_verified(kUrl.c_str(), target_.c_str(), digest.c_str(), record_progress), 1);
    EXPECT_EQ(read_file(target_), body);
    EXPECT_EQ(progress_calls.back(), 100);
}

Script chunked_in_pieces(const std::string& fields, const std::vector<std::string>& pieces,
                         Ending ending = Ending::close) {
    Script script = body_in_pieces(http_header("Transfer-Encoding: chunked\r\n" + fields), pieces, 20);
    script.ending = ending;
    return script;
}

TEST_F(Download, ChunkedBodiesAreSavedDecoded) {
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
        EXPECT_EQ(folder_entries(), 1u) << c.name;
    }
}

TEST_F(Download, VerifiedChunkedBodyIsHashedDecoded) {
    const std::string body = "the update's bytes, in chunks";
    const std::string digest = nimbrel::sha256_hex(body.data(), body.size());
    ScriptedPeer files(env::kFilesAddress, chunked_in_pieces("", {"3\r\nthe\r\n", "1a\r\n" + body.substr(3) + "\r\n0\r\n\r\n"}));
    StdoutCapture capture;
    EXPECT_EQ(nimbrel::download_to_file(kUrl.c_str(), target_.c_str(), nullptr, digest.c_str()), 1);
    EXPECT_EQ(read_file(target_), body);
}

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
        ScriptedPeer files(env::kFilesAddress, body_in_pieces(c.interim, {http_header("Content-Length: 4\r\n") + "body"}));
        EXPECT_EQ(download(), 1) << c.name;
        EXPECT_EQ(read_file(target_), "body") << c.name;
        EXPECT_EQ(progress_calls, (std::vector<int>{100, 100})) << c.name;
    }
}

Script redirect_to(const std::string& location, const std::string& status = "302 Found") {
    return peer::reply("HTTP/1.1 " + status + "\r\nLocation: " + location + "\r\nContent-Length: 9\r\n\r\nredirect!");
}

TEST_F(Download, FollowsRedirectsToTheFile) {
    const Script file = peer::reply(http_header("Content-Length: 4\r\n") + "file");
    for (const char* status : {"301 Moved Permanently", "302 Found", "303 See Other", "307 Temporary Redirect",
                               "308 Permanent Redirect"}) {
        progress_calls.clear();
        ScriptedPeer origin(env::kFilesAddress, redirect_to("http://files2.nimbrel.test/mirror/a.bin", status));
        ScriptedPeer mirror("127.0.0.10", file);
        EXPECT_EQ(download(), 1) << status;
        EXPECT_EQ(read_file(target_), "file") << status << ": the redirect's own body is not saved";
        EXPECT_EQ(progress_calls, (std::vector<int>{100, 100})) << status;
        EXPECT_EQ(trace_, "port 80") << status;
        EXPECT_EQ(mirror.request().find("GET /mirror/a.bin HTTP/1.1\r\n"), 0u) << status;
        EXPECT_NE(mirror.request().find("\r\nHost: files2.nimbrel.test:80\r\n"), std::string::npos) << status;
    }
}

TEST_F(Download, ResolvesARelativeLocationAgainstTheAddress) {
    struct Case {
        const char* location;
        const char* request_line;
    } cases[] = {
        {"/files/a.bin", "GET /files/a.bin HTTP/1.1\r\n"},
        {"a.bin?v=2", "GET /downes/a.bin?v=2 HTTP/1.1\r\n"},
        {"../up/./b.bin", "GET /up/b.bin HTTP/1.1\r\n"},
        {"//files.nimbrel.test/other", "GET /other HTTP/1.1\r\n"},
        {"?x=1", "GET /downes/tavo.rar?x=1 HTTP/1.1\r\n"},
    };
    for (Case& c : cases) {
        ScriptedPeer files(env::kFilesAddress,
                           std::vector<Script>{redirect_to(c.location), peer::reply(http_header("Content-Length: 2\r\n") + "ok")});
        EXPECT_EQ(download(kUrl, folder_), 1) << c.location;
        // The file name comes from the address the caller gave.
        EXPECT_EQ(read_file(folder_ + "tavo.rar"), "ok") << c.location;
        EXPECT_EQ(files.request(1).find(c.request_line), 0u) << c.location << ": " << files.request(1);
    }
}

TEST_F(Download, FollowsTenRedirectsAndNoMore) {
    std::vector<Script> ten;
    for (int i = 1; i <= 10; ++i) ten.push_back(redirect_to("/hop" + std::to_string(i)));
    ten.push_back(peer::reply(http_header("Content-Length: 2\r\n") + "ok"));
    {
        ScriptedPeer files(env::kFilesAddress, ten);
        EXPECT_EQ(download(), 1);
        EXPECT_EQ(read_file(target_), "ok");
        EXPECT_EQ(files.connections(), 11);
        EXPECT_EQ(files.request(10).find("GET /hop10 HTTP/1.1\r\n"), 0u);
    }
    std::vector<Script> eleven(ten.begin(), ten.end() - 1);
    eleven.push_back(redirect_to("/hop11"));
    eleven.push_back(peer::reply(http_header("Content-Length: 2\r\n") + "ok"));
    struct Case {
        const char* name;
        std::vector<Script> scripts;
        int connections;
    } cases[] = {
        {"eleven redirects", eleven, 11},
        {"a loop", {redirect_to(kUrl)}, 11},
    };
    for (Case& c : cases) {
        write_file(target_, "old content");
        ScriptedPeer files(env::kFilesAddress, c.scripts);
        EXPECT_EQ(download(), -3) << c.name;
        EXPECT_EQ(trace_, "port 80" + kIncomplete) << c.name;
        EXPECT_EQ(read_file(target_), "old content") << c.name;
        EXPECT_EQ(files.connections(), c.connections) << c.name;
        EXPECT_EQ(folder_entries(), 1u) << c.name;
    }
}

TEST_F(Download, RedirectsThatCannotBeFollowedKeepTheTarget) {
    struct Case {
        const char* name;
        Script redirect;
        std::string trace;
    } cases[] = {
        {"to https with tls off", redirect_to("https://files2.nimbrel.test/a.bin"), kIncomplete},
        {"to another scheme", redirect_to("ftp://files2.nimbrel.test/a.bin"), kIncomplete},
        {"without a Location", peer::reply("HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n"), kIncomplete},
        {"300 Multiple Choices", redirect_to("http://files2.nimbrel.test/a.bin", "300 Multiple Choices"), kIncomplete},
        {"304 Not Modified", redirect_to("http://files2.nimbrel.test/a.bin", "304 Not Modified"), kIncomplete},
        {"to a missing file", redirect_to("http://files2.nimbrel.test/missing"), kIncomplete},
        {"to a host that does not resolve", redirect_to("http://nowhere.nimbrel.test/a.bin"), kResolveFailed},
        {"to a host that refuses", redirect_to("http://refused.nimbrel.test/a.bin"), kConnectFailed},
        {"to an address with a blank", redirect_to("http://files2.nimbrel.test/a b"), kAddressInvalid},
    };
    ScriptedPeer mirror("127.0.0.10", peer::reply("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
    for (Case& c : cases) {
        write_file(target_, "old content");
        ScriptedPeer origin(env::kFilesAddress, c.redirect);
        EXPECT_EQ(download(), -3) << c.name;
        EXPECT_EQ(trace_, "port 80" + c.trace) << c.name;
        EXPECT_EQ(read_file(target_), "old content") << c.name;
        EXPECT_EQ(folder_entries(), 1u) << c.name;
    }
    EXPECT_EQ(mirror.connections(), 1) << "only the missing file is asked for";
}

TEST_F(Download, HandledSignalsDoNotFailADownload) {
    std::string body;
    for (int i = 0; i < 40; ++i) body += std::string(500, static_cast<char>('a' + i % 26));
    std::vector<std::string> pieces;
    for (int i = 0; i < 40; ++i) pieces.push_back(body.substr(static_cast<std::size_t>(i) * 500, 500));
    struct Case {
        const char* name;
        Script script;
    } cases[] = {
        {"with a length", body_in_pieces(http_header("Content-Length: 20000\r\n"), pieces, 15)},
        {"chunked", [&] {
             std::vector<std::string> chunks;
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

TEST(PartialFilePath, FitsWhereverTheTargetsNameFits) {
    const std::string suffix = "0123456789abcdef";
    EXPECT_EQ(nimbrel::partial_file_path("D:/in/tavo.rar", suffix), "D:/in/tavo.rar.0123456789abcdef.part");
    EXPECT_EQ(nimbrel::partial_file_path("tavo.rar", suffix), "tavo.rar.0123456789abcdef.part");
    const std::string fits(255 - 22, 'n');  // with the 22 added bytes, 255
    EXPECT_EQ(nimbrel::partial_file_path("/in/" + fits, suffix), "/in/" + fits + ".0123456789abcdef.part");
    for (std::size_t length : {234u, 240u, 255u}) {
        const std::string name(length, 'n');
        const std::string partial = nimbrel::partial_file_path("C:\\in\\" + name, suffix);
        EXPECT_EQ(partial.size(), 6 + length) << length << ": no longer than the target's name";
        EXPECT_EQ(partial.compare(0, 6 + length - 22, "C:\\in\\" + name.substr(0, length - 22)), 0) << length;
        EXPECT_EQ(partial.substr(partial.size() - 22), ".0123456789abcdef.part") << length;
    }
    EXPECT_TRUE(nimbrel::target_name_fits("/in/" + std::string(255, 'n')));
    EXPECT_FALSE(nimbrel::target_name_fits("/in/" + std::string(256, 'n')));
    EXPECT_FALSE(nimbrel::file_name_acceptable(std::string(256, 'n').c_str()));
    EXPECT_TRUE(nimbrel::file_name_acceptable(std::string(255, 'n').c_str()));
}

TEST_F(Download, LongNamesAreSavedOrRefusedBeforeSending) {
    ScriptedPeer files(env::kFilesAddress, peer::reply(http_header("Content-Length: 4\r\n") + "long"));
    for (std::size_t length : {234u, 255u}) {
        const std::string name(length, 'l');
        EXPECT_EQ(download("http://files.nimbrel.test/" + name, folder_), 1) << length;
        EXPECT_EQ(read_file(folder_ + name), "long") << length;
        EXPECT_EQ(download(kUrl, folder_ + std::string(length, 's')), 1) << length << ", as the save path";
        EXPECT_EQ(read_file(folder_ + std::string(length, 's')), "long") << length;
        EXPECT_EQ(folder_entries(), 2u) << length;
        std::remove((folder_ + name).c_str());
        std::remove((folder_ + std::string(length, 's')).c_str());
    }
    const int connections = files.connections();
    EXPECT_EQ(download("http://files.nimbrel.test/" + std::string(256, 'l'), folder_), 0);
    EXPECT_EQ(trace_, "port 80" + kFileNameInvalid);
    EXPECT_EQ(download(kUrl, folder_ + std::string(256, 's')), 0);
    EXPECT_EQ(trace_, "port 80" + kFileNameInvalid);
    EXPECT_EQ(files.connections(), connections) << "sent for a name no folder can hold";
    EXPECT_EQ(folder_entries(), 0u);
}

TEST(RouteDownload, DecidesHostPortAndTlsOnce) {
    using nimbrel::TlsMode;
    struct Case {
        const char* url;
        TlsMode tls;
        int port;  // traced
        const char* host_line;
        const char* connect_host;
        unsigned connect_port;
        bool tls_used;
        bool refused;
        bool valid;
    } cases[] = {
        // tls off: the port in the Host line is 443 when "https:" occurs anywhere; always port 80.
        {"http://h.example/f", TlsMode::off, 80, "h.example:80", "h.example", 80, false, false, true},
        {"https://h.example/f", TlsMode::off, 443, "h.example:443", "h.example", 80, false, false, true},
        {"ftp://h.example/https:/f", TlsMode::off, 443, "h.example:443", "h.example", 80, false, false, true},
        {"HTTPS://h.example/f", TlsMode::off, 80, "h.example:80", "h.example", 80, false, false, true},
        {"http://h.example:8080/f", TlsMode::off, 80, "h.example:8080:80", "h.example:8080", 80, false, false, true},
        // tls on: every case of https:// is TLS, to the port the address names or 443.
        {"https://h.example/f", TlsMode::on, 443, "h.example:443", "h.example", 443, true, false, true},
        {"HTTPS://h.example/f", TlsMode::on, 443, "h.example:443", "h.example", 443, true, false, true},
        {"Https://h.example/f", TlsMode::on, 443, "h.example:443", "h.example", 443, true, false, true},
        {"https://h.example:8443/f", TlsMode::on, 8443, "h.example:8443", "h.example", 8443, true, false, true},
        {"https://h.example:0/f", TlsMode::on, 0, "h.example:0", "h.example", 0, true, false, false},
        {"https://h.example:99999/f", TlsMode::on, 99999, "h.example:99999", "h.example", 99999, true, false, false},
        {"ftp://h.example/https:/f", TlsMode::on, 80, "h.example:80", "h.example", 80, false, false, true},
        {"http://h.example/https://x", TlsMode::on, 80, "h.example:80", "h.example", 80, false, false, true},
        // any other tls value fetches no https address at all
        {"https://h.example/f", TlsMode::invalid, 443, "h.example:443", "h.example", 443, true, true, true},
        {"http://h.example/f", TlsMode::invalid, 80, "h.example:80", "h.example", 80, false, false, true},
    };
    for (const Case& c : cases) {
        const nimbrel::DownloadRoute route = nimbrel::route_download(c.url, c.tls);
        const std::string what = std::string(c.url) + " tls " + std::to_string(static_cast<int>(c.tls));
        EXPECT_EQ(route.valid, c.valid) << what;
        if (!c.valid) continue;
        EXPECT_EQ(route.port, c.port) << what;
        EXPECT_EQ(route.host_line, c.host_line) << what;
        EXPECT_EQ(route.connect_host, c.connect_host) << what;
        EXPECT_EQ(route.connect_port, c.connect_port) << what;
        EXPECT_EQ(route.tls, c.tls_used) << what;
        EXPECT_EQ(route.refused, c.refused) << what;
    }
}

TEST(RedirectAllowed, NeverFromTlsToClearText) {
    using nimbrel::TlsMode;
    struct Case {
        const char* from;
        const char* to;
        TlsMode tls;
        bool allowed;
    } cases[] = {
        {"http://a/f", "http://b/f", TlsMode::off, true},
        {"http://a/f", "HTTP://b/f", TlsMode::off, true},
        {"http://a/f", "https://b/f", TlsMode::off, false},
        {"http://a/f", "https://b/f", TlsMode::on, true},
        {"http://a/f", "https://b/f", TlsMode::invalid, false},
        {"https://a/f", "https://b/f", TlsMode::on, true},
        {"https://a/f", "http://b/f", TlsMode::on, false},
        {"https://a/f", "http://b/f", TlsMode::off, false},
        {"HTTPS://a/f", "http://b/f", TlsMode::on, false},
        {"http://a/f", "ftp://b/f", TlsMode::on, false},
        {"http://a/f", "file:///etc/passwd", TlsMode::off, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nimbrel::redirect_allowed(c.from, c.to, c.tls), c.allowed) << c.from << " -> " << c.to;
    }
}

}  // namespace
