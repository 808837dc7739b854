// download_file's steps: the request, the hops of a redirect, the digest, the exports.
#include "download_fixture.h"

namespace {

using namespace download_fixture;

// Baseline for the plain path. A 100-byte body with a matching Content-Length lands in target_,
// and the progress callback is called twice, each time with 100. The only trace is the port line,
// and the request matches the fixture's expected one, whose Host carries the explicit ":80".
TEST_F(Download, SendsTheRequestAndSavesTheBody) {
    const std::string body(100, 'b');
    ScriptedPeer files(env::kFilesAddress, peer::reply(http_header("Content-Length: 100\r\n") + body));
    EXPECT_EQ(download(), 1);
    EXPECT_EQ(read_file(target_), body);
    EXPECT_EQ(progress_calls, (std::vector<int>{100, 100}));
    EXPECT_EQ(trace_, "port 80");
    EXPECT_EQ(files.request(), expected::download_request("/downes/tavo.rar", "files.nimbrel.test:80"));
}

// user_agent replaces the User-Agent of both channels, sent as written; a
// value with a control character in it gives way to the default.
TEST_F(Download, TheUserAgentSettingIsSentAsWrittenByBothChannels) {
    // Each case pairs a setting with the header line both requests must carry. An empty line means
    // each request must instead carry its built-in default, which the inner loop recognises by the
    // "Mozilla/5.0 (Windows NT 6.1" prefix.
    struct Case {
        std::string setting;
        std::string line;  // the User-Agent line both requests must hold; empty for the defaults
    } cases[] = {
        {"", ""},  // each channel its own default
        {"ExampleApp/2.1 (Windows; build 7) nimbrel", "User-Agent: ExampleApp/2.1 (Windows; build 7) nimbrel"},
        {"caf\xC3\xA9/1", "User-Agent: caf\xC3\xA9/1"},
        {"app/1\r\nX-Injected: 1", ""},
        {"app/1\nX-Injected: 1", ""},
        {std::string(257, 'a'), ""},
    };
    for (const Case& c : cases) {
        // Only the last field, the user agent, comes from the case; every other field is the same
        // in each case, so a difference in the requests can only come from the setting.
        nimbrel::Settings values{env::kServiceHost, env::kServiceAddress, env::kTokenSecret, "off", "off", "off", c.setting};
        // Fresh peers for each case, so request() on each holds only this case's request.
        ScriptedPeer files(env::kFilesAddress, peer::reply(http_header("Content-Length: 1\r\n") + "b"));
        ScriptedPeer service(env::kServiceAddress, peer::http_reply("2.0"));
        {
            // The capture keeps both calls' traces out of the test output; its text is not checked
            // here.
            StdoutCapture capture;
            EXPECT_EQ(nimbrel::download_to_file(kUrl.c_str(), target_.c_str(), nullptr, nullptr, values), 1);
            EXPECT_EQ(nimbrel::ask_update_service(values, "http://svc.nimbrel.test/index.php?m=api"), "2.0");
        }
        // The file download and the update-service query are checked against the same expectation.
        // A setting honoured by one channel and not the other fails here.
        for (const std::string& request : {files.request(), service.request()}) {
            // No case may let a second header through. The CRLF and bare-LF cases would otherwise
            // carry X-Injected, so when the default is used it replaces the whole value, not just
            // the text up to the break.
            EXPECT_EQ(request.find("X-Injected"), std::string::npos) << c.setting;
            if (!c.line.empty()) {
                // The line is searched between CRLFs, so a value cut short or extended does not
                // match. The 257-character case expects the default, so an overlong value is
                // dropped as a whole, since a shortened run of 'a's would not contain the Mozilla
                // prefix.
                EXPECT_NE(request.find("\r\n" + c.line + "\r\n"), std::string::npos) << c.setting << "\n" << request;
            } else {
                EXPECT_NE(request.find("\r\nUser-Agent: Mozilla/5.0 (Windows NT 6.1"), std::string::npos) << request;
            }
        }
    }
}

TEST_F(Download, SendFailureReportsTheErrorCode) {
    write_file(target_, "old content");
    ScriptedPeer files(env::kFilesAddress, peer::reply(http_header("") + "x"));
    // The first send fails. The result is -1, and the trace holds kSendFailed followed by the code
    // and a newline. The old file stays, since nothing was received.
    nimbrel::shim::fail_next_sends(1);
    EXPECT_EQ(download(), -1);
    EXPECT_EQ(trace_, "port 80" + kSendFailed + "104\n");  // ECONNRESET
    EXPECT_EQ(read_file(target_), "old content");
}

// Two stages of the -2 result: first a failed data sync before the rename, then a failed folder
// sync after it.
TEST_F(Download, AFailedSyncIsAFailedWrite) {
    write_file(target_, "old content");
    // The data's sync before the rename: the target stays as it was, and nothing is left.
    ScriptedPeer files(env::kFilesAddress, peer::reply(http_header("Content-Length: 3\r\n") + "new"));
    // A failed data sync gives -2 and leaves the old content. folder_entries() of 1 shows the
    // temporary file did not stay beside the target.
    nimbrel::shim::fail_next_syncs(1);
    EXPECT_EQ(download(), -2);
    EXPECT_EQ(trace_, "port 80" + kWriteFailed);
    EXPECT_EQ(read_file(target_), "old content");
    EXPECT_EQ(folder_entries(), 1u);
    // The folder's sync after the rename: the move is done, but it is not known to last.
    nimbrel::shim::fail_next_syncs(0);
    EXPECT_EQ(download(), 1);
    EXPECT_EQ(read_file(target_), "new");
    write_file(target_, "old content");
    nimbrel::shim::fail_next_folder_syncs(1);
    EXPECT_EQ(download(), -2);
    EXPECT_EQ(trace_, "port 80" + kWriteFailed);
    // The target already holds "new" although the result is -2. The rename came before the failed
    // folder sync, so a caller seeing -2 cannot assume the old file is still there.
    EXPECT_EQ(read_file(target_), "new");
    EXPECT_EQ(folder_entries(), 1u);
}

// The same plain download, but through the entry point returned by lib::load(), which takes only
// address, path and callback. Its trace reaches the same stdout capture.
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

TEST_F(Download, EightThreadsFromEightHostsGetTheirOwnFiles) {
    constexpr int kHosts = 8;
    std::vector<std::unique_ptr<ScriptedPeer>> mirrors;
    std::vector<std::string> bodies;
    for (int i = 0; i < kHosts; ++i) {
        // Each body has its own length, 100000 + 1000·i, and its own pattern, 'a' + (7j + i) mod
        // 26. A file holding another host's bytes therefore differs in size or content. For
        // example, host 0 begins "ahov" (j = 0, 1, 2, 3 give 0, 7, 14, 21), and host 1 begins
        // "bipw".
        std::string body(100000 + i * 1000, 'a');
        for (std::size_t j = 0; j < body.size(); ++j) body[j] = static_cast<char>('a' + (j * 7 + static_cast<std::size_t>(i)) % 26);
        bodies.push_back(body);
        const std::string header = http_header("Content-Length: " + std::to_string(body.size()) + "\r\n");
        mirrors.push_back(std::make_unique<ScriptedPeer>(
            "127.0.0.2" + std::to_string(i),
            body_in_pieces(header, {body.substr(0, 50000), body.substr(50000)}, 20)));
        // Stops the test if a mirror is not listening, since every later check would fail for that
        // reason alone.
        ASSERT_TRUE(mirrors.back()->listening());
    }
    // Each thread writes only its own slot, and the joins come before any slot is read.
    int results[kHosts] = {};
    {
        StdoutCapture capture;
        std::vector<std::thread> threads;
        for (int i = 0; i < kHosts; ++i) {
            // i is captured by value, so each thread keeps its own index. folder_ and results are
            // captured by reference and outlive the joins.
            threads.emplace_back([&, i] {
                const std::string url = "http://mirror" + std::to_string(i) + ".nimbrel.test/f.bin";
                results[i] = nimbrel::download_to_file(url.c_str(), (folder_ + "f" + std::to_string(i)).c_str(), nullptr);
            });
        }
        for (std::thread& thread : threads) thread.join();
    }
    for (int i = 0; i < kHosts; ++i) {
        EXPECT_EQ(results[i], 1) << i;
        // Comparing through == keeps a failure's message to the note below rather than printing
        // bodies of over 100000 bytes.
        EXPECT_EQ(read_file(folder_ + "f" + std::to_string(i)) == bodies[i], true) << "file " << i << " is another host's";
        // One connection per mirror shows each thread's request reached its own host's peer
        // exactly once.
        EXPECT_EQ(mirrors[i]->connections(), 1) << i;
    }
}

TEST_F(Download, VerifiedDownloadReplacesTheTargetOnlyWithTheRightDigest) {
    const std::string body = "the update's bytes";
    // The expected digest is computed from the body. upper is the same digest in upper case. wrong
    // differs in exactly one character, flipping the first between '0' and '1'.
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
        // Each case starts from the same old content, so any replacement is visible.
        write_file(target_, "old content");
        // Cleared at the start of each case, so after the loop progress_calls holds only the last
        // case's calls, those of the 404.
        progress_calls.clear();
        ScriptedPeer files(env::kFilesAddress, peer::reply(c.reply));
        StdoutCapture capture;
        EXPECT_EQ(nimbrel::download_to_file(kUrl.c_str(), target_.c_str(), record_progress, c.digest.c_str()), c.result)
            << c.name;
        EXPECT_EQ(capture.text(), c.trace) << c.name;
        // Only a result of 1 may change the target. On -3 and -4 the old content stays, and
        // folder_entries() of 1 shows no temporary file remains.
        EXPECT_EQ(read_file(target_), c.result == 1 ? body : "old content") << c.name;
        EXPECT_EQ(folder_entries(), 1u) << c.name;
    }
    // The progress sequence is download_file's.
    EXPECT_EQ(progress_calls, (std::vector<int>{}));
}

TEST_F(Download, MalformedDigestIsRefusedBeforeSending) {
    ScriptedPeer files(env::kFilesAddress, peer::reply(http_header("") + "x"));
    // The refused digests are: empty, 63 and 65 characters, 64 characters ending in the non-hex
    // 'g', and 64 characters starting with a blank. Each returns 0 with kDigestInvalid after the
    // port line.
    for (const std::string& digest : {std::string(), std::string(63, 'a'), std::string(65, 'a'),
                                      std::string(63, 'a') + "g", " " + std::string(63, 'a')}) {
        StdoutCapture capture;
        EXPECT_EQ(nimbrel::download_to_file(kUrl.c_str(), target_.c_str(), nullptr, digest.c_str()), 0) << digest;
        EXPECT_EQ(capture.text(), "port 80" + kDigestInvalid) << digest;
    }
    // No connection was made, so the digest is checked before anything is sent.
    EXPECT_EQ(files.connections(), 0);
    // The target does not exist afterwards: a refused call creates nothing there.
    EXPECT_FALSE(file_exists(target_));
}

TEST_F(Download, VerifiedThroughTheSharedLibrary) {
    lib::Exports exports = lib::load();
    ASSERT_NE(exports.download_verified, nullptr);
    const std::string body(5000, 'v');
    const std::string digest = nimbrel::sha256_hex(body.data(), body.size());
    ScriptedPeer files(env::kFilesAddress, peer::reply(http_header("Content-Length: 5000\r\n") + body));
    StdoutCapture capture;
    // The verified export takes the digest third and the progress callback last.
    EXPECT_EQ(exports.download_verified(kUrl.c_str(), target_.c_str(), digest.c_str(), record_progress), 1);
    EXPECT_EQ(read_file(target_), body);
    // Only the last progress value is checked; it must be 100.
    EXPECT_EQ(progress_calls.back(), 100);
}

// Builds a redirect with a Location header and a 9-byte "redirect!" body whose length is stated.
// The status defaults to 302.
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
        // Neither the 9-byte redirect body nor a mix of it with the file ends up in the target.
        EXPECT_EQ(read_file(target_), "file") << status << ": the redirect's own body is not saved";
        EXPECT_EQ(progress_calls, (std::vector<int>{100, 100})) << status;
        EXPECT_EQ(trace_, "port 80") << status;
        // The mirror receives the path from Location, and a Host header with ":80" added even
        // though Location named no port.
        EXPECT_EQ(mirror.request().find("GET /mirror/a.bin HTTP/1.1\r\n"), 0u) << status;
        EXPECT_NE(mirror.request().find("\r\nHost: files2.nimbrel.test:80\r\n"), std::string::npos) << status;
    }
}

TEST_F(Download, ResolvesARelativeLocationAgainstTheAddress) {
    // Each relative Location is resolved against kUrl's path /downes/tavo.rar. "a.bin?v=2"
    // replaces the last segment, "../up/./b.bin" drops the dot segments to reach /up/b.bin,
    // "//host/other" keeps only the scheme, and "?x=1" keeps the path and replaces the query.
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
        // One peer serves both hops: the first connection gets the redirect and the second the
        // file, so request(1) is the request made after the redirect.
        ScriptedPeer files(env::kFilesAddress,
                           std::vector<Script>{redirect_to(c.location), peer::reply(http_header("Content-Length: 2\r\n") + "ok")});
        // A folder is given as the save path, so the file name has to be derived.
        EXPECT_EQ(download(kUrl, folder_), 1) << c.location;
        // The file name comes from the address the caller gave.
        EXPECT_EQ(read_file(folder_ + "tavo.rar"), "ok") << c.location;
        EXPECT_EQ(files.request(1).find(c.request_line), 0u) << c.location << ": " << files.request(1);
    }
}

TEST_F(Download, FollowsTenRedirectsAndNoMore) {
    std::vector<Script> ten;
    // Ten redirects, /hop1 to /hop10, then the file. That makes eleven connections, and the
    // eleventh request, request(10), asks for /hop10.
    for (int i = 1; i <= 10; ++i) ten.push_back(redirect_to("/hop" + std::to_string(i)));
    ten.push_back(peer::reply(http_header("Content-Length: 2\r\n") + "ok"));
    {
        ScriptedPeer files(env::kFilesAddress, ten);
        EXPECT_EQ(download(), 1);
        EXPECT_EQ(read_file(target_), "ok");
        EXPECT_EQ(files.connections(), 11);
        EXPECT_EQ(files.request(10).find("GET /hop10 HTTP/1.1\r\n"), 0u);
    }
    // The first ten redirects, then an eleventh to /hop11, then a file reply. With eleven
    // connections expected, the eleventh redirect is received but not followed, and the file is
    // never asked for.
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
        expect_incomplete_keeps_target(files, c.connections, c.name);
        // A stopped chain leaves no partial file beside the target.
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
    // One mirror for all cases, answering 404. Only the "to a missing file" case reaches it, as
    // the final count checks.
    ScriptedPeer mirror("127.0.0.10", peer::reply("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
    for (Case& c : cases) {
        write_file(target_, "old content");
        ScriptedPeer origin(env::kFilesAddress, c.redirect);
        EXPECT_EQ(download(), -3) << c.name;
        // Every case returns -3. The trace tells them apart: kIncomplete for refused schemes,
        // statuses not followed, a missing Location and the 404. A failure on the new hop itself
        // gives kResolveFailed, kConnectFailed or kAddressInvalid.
        EXPECT_EQ(trace_, "port 80" + c.trace) << c.name;
        EXPECT_EQ(read_file(target_), "old content") << c.name;
        EXPECT_EQ(folder_entries(), 1u) << c.name;
    }
    EXPECT_EQ(mirror.connections(), 1) << "only the missing file is asked for";
}

// redirect_allowed on its own. Schemes compare without regard to case. https to http is refused
// under every mode. http to https is allowed only with TlsMode::on. Any scheme other than http or
// https is refused.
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
