// A download's address: its parts, its route, and what is refused before anything is sent.
#include "download_fixture.h"

namespace {

using namespace download_fixture;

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
        // Each buffer is reset per case, and fits starts false, so EXPECT_TRUE shows the call
        // itself reports that the texts fit.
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
    // fits starts true here, so a false result shows the call itself cleared it.
    bool fits = true;
    nimbrel::split_download_url(url.c_str(), host, file_name, port, &fits);
    EXPECT_FALSE(fits);
    // Each 1500-character part is cut to 1023 characters rather than refused.
    EXPECT_EQ(std::string(host), std::string(1023, 'h'));
    EXPECT_EQ(std::string(file_name), std::string(1023, 'f'));
}

TEST_F(Download, HttpsAddressAnnounces443AndStillUsesPort80) {
    ScriptedPeer files(env::kFilesAddress, peer::reply(http_header("Content-Length: 2\r\n") + "ok"));
    EXPECT_EQ(download("https://files.nimbrel.test/downes/tavo.rar"), 1);
    // Only the port line is traced. A completed download prints nothing further.
    EXPECT_EQ(trace_, "port 443");
    EXPECT_EQ(files.request().find("GET /downes/tavo.rar HTTP/1.1\r\n"), 0u);
    // The Host line carries the announced 443 even though the request went over plain port 80.
    EXPECT_NE(files.request().find("\r\nHost: files.nimbrel.test:443\r\n"), std::string::npos);
    EXPECT_EQ(read_file(target_), "ok");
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
        {"request target too long", "http://files.nimbrel.test/f?" + std::string(7998, 'q'), "", kAddressInvalid},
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
        // 0 is the refusal result. The progress callback is passed as in a real download.
        EXPECT_EQ(nimbrel::download_to_file(c.url.c_str(), c.save_path == "EMPTY" ? "" : save_path.c_str(), record_progress), 0) << c.name;
        trace_ = capture.text();
        // The port line is always printed first. So every refusal here happens after the address
        // is split and before any connection.
        EXPECT_EQ(trace_, "port 80" + c.refusal) << c.name;
    }
    // No socket is made even though a peer is listening, checked against the count the fixture
    // took before the test.
    EXPECT_EQ(files.connections(), 0);
    EXPECT_EQ(nimbrel::shim::counters().sockets_made, before_.sockets_made);
}

// A signed query as release hosts and object stores hand out, size bytes of target in all.
std::string signed_target(std::size_t size) {
    const std::string start = "/app-2.4.0.exe?X-Amz-Signature=";
    // The prefix is 31 characters, so size 900 adds 869 's'. A size below 31 would underflow the
    // count; every caller passes at least 900.
    return start + std::string(size - start.size(), 's');
}

TEST_F(Download, LongSignedAddressesAreFetchedUpToTheTargetLimit) {
    // 8000 bytes of request target is the largest accepted. Each size is fetched with the query
    // left out of the saved file name.
    for (std::size_t size : {900u, 1500u, 4000u, 7900u, 8000u}) {
        const std::string target = signed_target(size);
        ScriptedPeer files(env::kFilesAddress, peer::reply(http_header("Content-Length: 2\r\n") + "ok"));
        EXPECT_EQ(download("http://files.nimbrel.test" + target, folder_), 1) << size;
        EXPECT_EQ(read_file(folder_ + "app-2.4.0.exe"), "ok") << size;
        EXPECT_EQ(files.request(), expected::download_request(target, "files.nimbrel.test:80")) << size;
        // Removing the file keeps each round's check from reading the previous round's download.
        std::remove((folder_ + "app-2.4.0.exe").c_str());
    }
    ScriptedPeer files(env::kFilesAddress, peer::reply(http_header("Content-Length: 2\r\n") + "ok"));
    // One byte past the limit is refused before any connection, with the same address refusal.
    EXPECT_EQ(download("http://files.nimbrel.test" + signed_target(8001)), 0);
    EXPECT_EQ(trace_, "port 80" + kAddressInvalid);
    EXPECT_EQ(files.connections(), 0);
}

TEST_F(Download, LongRedirectsAreFollowedUpToTheTargetLimit) {
    struct Case {
        std::size_t size;
        int result;
    } cases[] = {{1200, 1}, {2500, 1}, {8000, 1}, {9000, -3}};
    for (const Case& c : cases) {
        const std::string target = signed_target(c.size);
        ScriptedPeer files(env::kFilesAddress, peer::reply("HTTP/1.1 302 Found\r\nLocation: http://files2.nimbrel.test" +
                                                           target + "\r\nContent-Length: 0\r\n\r\n"));
        ScriptedPeer storage("127.0.0.10", peer::reply(http_header("Content-Length: 6\r\n") + "stored"));
        // Old content is written first. A failed redirect must then leave the file exactly as it
        // was.
        write_file(target_, "old content");
        EXPECT_EQ(download(), c.result) << c.size;
        EXPECT_EQ(read_file(target_), c.result == 1 ? "stored" : "old content") << c.size;
        if (c.result == 1) {
            EXPECT_EQ(storage.request(), expected::download_request(target, "files2.nimbrel.test:80")) << c.size;
        } else {
            EXPECT_EQ(trace_, "port 80" + kAddressInvalid) << c.size;
            // A redirect whose target is too long is refused before the second host is contacted,
            // and the result is -3.
            EXPECT_EQ(storage.connections(), 0) << c.size;
        }
    }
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
        bool blocked;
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
        // Host, port and TLS are all taken from one call. The test reads every field from the
        // returned route.
        const nimbrel::DownloadRoute route = nimbrel::route_download(c.url, c.tls);
        const std::string what = std::string(c.url) + " tls " + std::to_string(static_cast<int>(c.tls));
        EXPECT_EQ(route.valid, c.valid) << what;
        // For invalid routes, such as port 0 or 99999, only the validity flag is checked.
        if (!c.valid) continue;
        EXPECT_EQ(route.announced_port, c.port) << what;
        EXPECT_EQ(route.host_line, c.host_line) << what;
        EXPECT_EQ(route.connect_host, c.connect_host) << what;
        EXPECT_EQ(route.connect_port, c.connect_port) << what;
        EXPECT_EQ(route.tls, c.tls_used) << what;
        EXPECT_EQ(route.blocked, c.blocked) << what;
    }
}

}  // namespace

TEST(SignatureAddress, SitsAfterThePathBeforeQueryAndFragment) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://h.example/app-2.4.0.exe", "http://h.example/app-2.4.0.exe.minisig"},
        {"https://h.example/d/app.exe?X-Amz-Signature=ab%2Fc&x=1", "https://h.example/d/app.exe.minisig?X-Amz-Signature=ab%2Fc&x=1"},
        {"http://h.example/app.exe#part", "http://h.example/app.exe.minisig#part"},
        {"http://h.example/app.exe?q=a?b#f?g", "http://h.example/app.exe.minisig?q=a?b#f?g"},
        {"http://h.example/", "http://h.example/.minisig"},
        {"http://h.example", "http://h.example/.minisig"},
        {"http://h.example:8080/d/", "http://h.example:8080/d/.minisig"},
        {"http://h.example?x=1", "http://h.example/.minisig?x=1"},
        {"http://h.example#part", "http://h.example/.minisig#part"},
        {"http://h.example?x=/a#f", "http://h.example/.minisig?x=/a#f"},
    };
    for (const auto& c : cases) EXPECT_EQ(nimbrel::signature_address(c.first), c.second) << c.first;
}
