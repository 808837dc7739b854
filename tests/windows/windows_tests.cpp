// The real DLL, loaded as an application loads it, against scripted peers.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#include <objbase.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "expected_requests.h"
#include "file_text.h"
#include "nimbrel.h"
#include "library_exports.h"
#include "minisign_fixture.h"
#include "scripted_peer.h"

namespace {

using peer::Ending;
using peer::Script;
using peer::ScriptedPeer;
using peer::Segment;

// The settings run-under-wine gives the library, and the names in tests/support/hosts.
const char kServiceAddress[] = NIMBREL_TEST_EXPECTED_SERVICE_ADDRESS;
// Peers standing in for files.nimbrel.test listen at this address; the download tests name that
// host in their URLs and expect the DLL to reach these peers.
const char kFilesAddress[] = "127.0.0.7";
// Proxy peers listen here on port 3128, the port named in the NIMBREL_PROXY settings below.
const char kProxyAddress[] = "127.0.0.30";  // proxy.nimbrel.test
// The token the service request must carry for soft_id 134; LatestVersionSendsTheFixedRequest
// compares it byte for byte.
const char kToken134[] = "76d98c8801aef15a0d9c8e6f5f34975a";

using Library = nimbrel_exports;

// Returns the running executable's folder with its trailing separator, e.g. "C:\t\w.exe" gives
// "C:\t\"; find_last_of accepts either slash, and the +1 keeps the separator.
std::string folder_of_exe() {
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string text = path;
    return text.substr(0, text.find_last_of("\\/") + 1);
}

// Each test checks the entry points it needs for null before calling them, so a missing export
// fails an assertion instead of crashing the run.
Library bind(const std::string& path) { return nimbrel_load(path.c_str()); }

// Loaded on first use and then shared by every test, so this copy keeps whatever settings the
// environment held at that first call; tests that need other settings load a fresh copy through
// bind_with.
const Library& dll() {
    static Library library = bind("nimbrel.dll");
    return library;
}

// A copy of the DLL loaded afresh after one setting was changed, the way a
// host changes it: SetEnvironmentVariableA right before LoadLibraryA (null
// removes the variable).
Library bind_with(const char* variable, const char* value, const std::string& folder = std::string()) {
    // Numbers the copies, nimbrel-settings-0.dll, -1 and so on. Each copy therefore has a path of
    // its own and is loaded as a new module, so it reads the changed setting instead of reusing a
    // module already loaded.
    static int serial = 0;
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    // Copies go to the temp folder by default; a caller can name another folder, as the ini test
    // does, so the copy sits beside the nimbrel.ini it must read.
    const std::string copy = (folder.empty() ? std::string(temp) : folder) + "nimbrel-settings-" +
                             std::to_string(serial++) + ".dll";
    // The copy is taken from the executable's folder, and FALSE lets it overwrite a copy with the
    // same name left from an earlier run.
    CopyFileA((folder_of_exe() + "nimbrel.dll").c_str(), copy.c_str(), FALSE);
    char saved[1024];
    // A length of 0 means the variable was unset; a value longer than the buffer is not kept here.
    const DWORD saved_length = GetEnvironmentVariableA(variable, saved, sizeof saved);
    SetEnvironmentVariableA(variable, value);
    // The variable is set only for the length of this load, since the copy reads its settings
    // while loading.
    Library library = bind(copy);
    // Puts the old value back, or removes the variable if it was unset, so later loads and dll()
    // see the environment as it was.
    SetEnvironmentVariableA(variable, saved_length > 0 ? saved : nullptr);
    return library;
}

std::string take(char* text) {
    if (text == nullptr) return "(null)";
    std::string copy = text;
    CoTaskMemFree(text);
    return copy;
}

// Builds a complete reply with an exact length; for example, body "2.1" gives "HTTP/1.1 200
// OK\r\nContent-Length: 3\r\n\r\n2.1".
std::string http_reply(const std::string& body, const std::string& status = "200 OK") {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}


// The result of CreateDirectoryA is not checked, so a folder left from an earlier run is reused as
// it is.
std::string temp_folder() {
    char path[MAX_PATH];
    GetTempPathA(MAX_PATH, path);
    std::string folder = std::string(path) + "nimbrel-tests\\";
    CreateDirectoryA(folder.c_str(), nullptr);
    return folder;
}

// A process-wide log of every percentage reported. WindowsDownload::SetUp clears it, and tests
// that loop over cases clear it again before each case.
std::vector<int> progress_calls;
void NIMBREL_CALL record_progress(int32_t percent) { progress_calls.push_back(percent); }

// Checks the module handle and five entry points; download_verified, download_signed and
// download_update are checked in the tests that use them.
TEST(WindowsDll, ExportsAllThreeByName) {
    ASSERT_NE(dll().module, nullptr);
    EXPECT_NE(dll().latest, nullptr);
    EXPECT_NE(dll().check, nullptr);
    EXPECT_NE(dll().download, nullptr);
    EXPECT_NE(dll().last_failure, nullptr);
    EXPECT_NE(dll().result_text, nullptr);
}

// The body comes back exactly as sent, trailing CR LF included. The request must match the full
// expected request, which carries only=1, the token and the service's host name.
TEST(WindowsDll, LatestVersionSendsTheFixedRequest) {
    ScriptedPeer service(kServiceAddress, peer::reply(http_reply("2.0.1\r\n")));
    ASSERT_TRUE(service.listening());
    EXPECT_EQ(take(dll().latest("10", "134")), "2.0.1\r\n");
    EXPECT_EQ(service.request(),
              expected::service_request(
                  std::string("/index.php?m=api&a=getVersion&only=1&uid=10&soft_id=134&token=") +
                      kToken134,
                  "svc.nimbrel.test"));
}

// Each case gives one scripted reply and the exact text latest must return. A body over 10240
// bytes, or a chunked body cut off before its last chunk, yields "-101" instead of partial text.
// The NUL case is built with an explicit length of 22 so that the NUL and the following x are
// really sent: 19 header bytes, then "1", NUL and "x".
TEST(WindowsDll, LatestVersionBodyCases) {
    struct Case {
        const char* name;
        Script script;
        std::string body;
    } cases[] = {
        {"404 body", peer::reply(http_reply("gone", "404 Not Found")), "gone"},
        {"body in a later segment",
         Script{{Segment{"HTTP/1.1 200 OK\r\n\r\n", 0}, Segment{"3.0", 200}}, Ending::close}, "3.0"},
        {"NUL ends the body", peer::reply(std::string("HTTP/1.1 200 OK\r\n\r\n1\0x", 22)), "1"},
        {"no header end", peer::reply("HTTP/1.1 200 OK\r\n"), ""},
        {"longer than 10240 bytes", peer::reply("HTTP/1.1 200 OK\r\n\r\n" + std::string(12000, 'v')), "-101"},
        {"bytes past the length", peer::reply("HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\n2.0~x"), "2.0"},
        {"complete, then silence", Script{{Segment{http_reply("2.1"), 0}}, Ending::stall}, "2.1"},
        {"complete, then reset", Script{{Segment{http_reply("2.1"), 0}, Segment{"", 100}}, Ending::reset}, "2.1"},
        {"chunked, in two segments",
         Script{{Segment{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n2.\r\n", 0},
                 Segment{"3\r\n4.0\r\n0\r\n\r\n", 50}}, Ending::stall}, "2.4.0"},
        {"chunked, closed before the last chunk",
         peer::reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n2.\r\n"), "-101"},
        {"100 Continue first", peer::reply("HTTP/1.1 100 Continue\r\n\r\n" + http_reply("2.2")), "2.2"},
    };
    // A fresh peer for each case, so each call meets only its own script.
    for (Case& c : cases) {
        ScriptedPeer service(kServiceAddress, c.script);
        const std::string text = take(dll().latest("10", "134"));
        // Prints only the size and the first 40 bytes, so a 12000-byte mismatch does not flood the
        // log.
        EXPECT_TRUE(text == c.body) << c.name << ": " << text.size() << " bytes: " << text.substr(0, 40);
    }
}

// With no peer listening yet, the first call ends in "-101".
TEST(WindowsDll, LatestVersionChannelErrors) {
    EXPECT_EQ(take(dll().latest("10", "134")), "-101");  // nothing listens

    struct Case {
        const char* variable;
        const char* value;
        const char* result;
    } cases[] = {
        {"NIMBREL_SERVICE_HOST", "elsewhere.nimbrel.test", "-100"},
        {"NIMBREL_SERVICE_HOST", "multi-first.nimbrel.test", "-100"},
        {"NIMBREL_SERVICE_HOST", "nowhere.nimbrel.test", "-103"},
        {"NIMBREL_TOKEN_SECRET", "short", "-103"},
    };
    // Both peers listen through every case, yet none may be connected (checked after the loop). So
    // the "-100" and "-103" results all arise before anything reaches either address.
    ScriptedPeer service(kServiceAddress, peer::reply(http_reply("1.0")));
    ScriptedPeer elsewhere("127.0.0.9", peer::reply(http_reply("1.0")));
    for (const Case& c : cases) {
        // Each case loads its own copy of the DLL with the one variable changed.
        Library library = bind_with(c.variable, c.value);
        ASSERT_NE(library.latest, nullptr);
        EXPECT_EQ(take(library.latest("10", "134")), c.result) << c.value;
    }
    EXPECT_EQ(service.connections() + elsewhere.connections(), 0);
    // Unlike multi-first, the host multi-last.nimbrel.test gets the service peer's "1.0" through
    // the same loaded code.
    Library last = bind_with("NIMBREL_SERVICE_HOST", "multi-last.nimbrel.test");
    EXPECT_EQ(take(last.latest("10", "134")), "1.0");
}

// Each answer has the form "version~text". The text after the first '~' is returned when the
// offered version is newer than the current one, and null when it is not. Numeric parts compare as
// numbers, so 1.10 beats 1.9, while "1" against "1.0.1" gives null. A leading "V" or an empty
// first part still compare. Later '~' characters and a trailing CR LF stay in the result, an empty
// text stays empty, and an answer with no '~' gives null.
TEST(WindowsDll, CheckUpdateDecides) {
    struct Case {
        const char* current;
        std::string answer;
        std::string result;
    } cases[] = {
        {"2.0.0", "2.0.1~http://files/app.rar", "http://files/app.rar"},
        {"2.0.0", "2.0.0~http://files/app.rar", "(null)"},
        {"1.9", "1.10~a", "a"},
        {"1", "1.0.1~a", "(null)"},
        {"V1.2", "V1.3~a", "a"},
        {".5", "1.5~a", "a"},
        {"2.0.0", "2.0.1~", ""},
        {"2.0.0", "2.0.1~a~b\r\n", "a~b\r\n"},
        {"2.0.0", "2.0.1", "(null)"},
    };
    for (const Case& c : cases) {
        ScriptedPeer service(kServiceAddress, peer::reply(http_reply(c.answer)));
        EXPECT_EQ(take(dll().check("10", "134", c.current)), c.result) << c.current << " / " << c.answer;
        // check sends getVersion without the only=1 parameter that latest sends.
        EXPECT_NE(service.request().find("getVersion&uid=10&soft_id=134&token="), std::string::npos);
    }
    // Once the last peer is gone, an unreachable service also gives null.
    EXPECT_EQ(take(dll().check("10", "134", "2.0.0")), "(null)");  // service unreachable
}

// Every download test writes into one shared temp folder. SetUp clears the progress log and
// deletes 001.rar. TearDown fails the test for any .part file the DLL left behind, and deletes it
// so the next test starts clean.
class WindowsDownload : public ::testing::Test {
protected:
    void SetUp() override {
        progress_calls.clear();
        folder_ = temp_folder();
        target_ = folder_ + "001.rar";
        DeleteFileA(target_.c_str());
    }
    void TearDown() override {
        for (const std::string& name : partial_files()) {
            ADD_FAILURE() << "partial file left behind: " << name;
            DeleteFileA((folder_ + name).c_str());
        }
    }
    // Files named *.part in the folder, but for the user's own 001.rar.part.
    std::vector<std::string> partial_files() const {
        std::vector<std::string> names;
        WIN32_FIND_DATAA found;
        // Finds nothing, and returns an empty list, when no *.part file exists.
        HANDLE search = FindFirstFileA((folder_ + "*.part").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) return names;
        do {
            // 001.rar.part is the file UsersOwnPartFileIsLeftAlone creates as the user's own, so
            // it is not counted as a leftover.
            if (std::string(found.cFileName) != "001.rar.part") names.push_back(found.cFileName);
        } while (FindNextFileA(search, &found));
        FindClose(search);
        return names;
    }
    std::string folder_;
    std::string target_;
};

// The 2500-byte body arrives in pieces of 1000 and 1500 bytes. Percentages are whole and
// truncated: 1000 gives 40. The second piece is read as 1023 bytes, giving 2023/2500 = 80.9, so
// 80, and then 2500 gives 100. A final 100 follows at the end.
TEST_F(WindowsDownload, SavesTheBodyAndReportsProgress) {
    const std::string body(2500, 'b');
    Script script{{Segment{"HTTP/1.1 200 OK\r\nContent-Length: 2500\r\n\r\n", 0}, Segment{body.substr(0, 1000), 50},
                   Segment{body.substr(1000), 80}},
                  Ending::close};
    ScriptedPeer files(kFilesAddress, script);
    EXPECT_EQ(dll().download("https://files.nimbrel.test/downes/tavo.rar", target_.c_str(), record_progress), 1);
    EXPECT_EQ(read_file(target_), body);
    EXPECT_EQ(progress_calls, (std::vector<int>{40, 80, 100, 100}));
    // The request line carries only the path. Accept-Encoding is identity, and the Host line names
    // port 443 taken from the https scheme.
    EXPECT_EQ(files.request().find("GET /downes/tavo.rar HTTP/1.1\r\n"), 0u);
    EXPECT_NE(files.request().find("\r\nAccept-Encoding: identity\r\n"), std::string::npos);
    EXPECT_NE(files.request().find("\r\nHost: files.nimbrel.test:443\r\n"), std::string::npos);
}

// The sizes sum to the announced 10649. Reads take at most 1023 bytes, so the 3000-byte piece
// arrives as 1023, 1023 and 954, giving 1523, 2546 and 3500 bytes, or 14, 23 and 32 percent. The
// 1024-byte piece yields 10646 and 10647 bytes, both 99.
TEST_F(WindowsDownload, SegmentsAloneInTheSocketGiveTheirOwnPieces) {
    // A pause comes between the segments: each is read alone, 1023 bytes and then the rest of it.
    Script script{{Segment{"HTTP/1.1 200 OK\r\nContent-Length: 10649\r\n\r\n", 0}}, Ending::close};
    std::string body;
    char fill = 'a';
    for (std::size_t size : {500, 3000, 100, 5000, 1023, 1024, 2}) {
        // Each piece is filled with its own letter, 'a' to 'g', so a piece stored out of order or
        // twice shows in the file.
        script.segments.push_back(Segment{std::string(size, fill++), 40});
        body += script.segments.back().bytes;
    }
    ScriptedPeer files(kFilesAddress, script);
    EXPECT_EQ(dll().download("http://files.nimbrel.test/f.rar", target_.c_str(), record_progress), 1);
    EXPECT_EQ(read_file(target_), body);
    EXPECT_EQ(progress_calls, (std::vector<int>{4, 14, 23, 32, 33, 43, 53, 62, 72, 80, 90, 99, 99, 100, 100}));
}

// In each case the listed addresses listen, and exactly one of them, the winner, must be
// connected. It must receive a Host line naming the URL's host and port, brackets included for an
// IPv6 literal, even when the request goes through a proxy.
TEST_F(WindowsDownload, EveryAddressIsTriedIpv6TooAndLiteralsInBrackets) {
    const std::string reply = http_reply("answered");
    struct Case {
        const char* name;
        std::string url;
        std::vector<const char*> listening;
        const char* winner;
        const char* host_line;
        std::string proxy;  // the proxy setting, where one is used
    } cases[] = {
        {"first refuses", "http://refuses-first.nimbrel.test/f.rar", {"127.0.0.53"}, "127.0.0.53",
         "refuses-first.nimbrel.test:80", ""},
        {"IPv6 only (the hosts line is ::1)", "http://v6only.nimbrel.test/f.rar", {"::1"}, "::1",
         "v6only.nimbrel.test:80", ""},
        {"IPv6 first", "http://dual.nimbrel.test/f.rar", {"::1", "127.0.0.12"}, "::1", "dual.nimbrel.test:80", ""},
        {"IPv6 refuses", "http://dual.nimbrel.test/f.rar", {"127.0.0.12"}, "127.0.0.12", "dual.nimbrel.test:80", ""},
        {"an IPv6 literal", "http://[::1]/f.rar", {"::1"}, "::1", "[::1]:80", ""},
        {"an IPv6 proxy", "http://files.nimbrel.test/f.rar", {"::1"}, "::1", "files.nimbrel.test:80",
         "http://[::1]:3128"},
    };
    for (const Case& c : cases) {
        const bool proxied = !c.proxy.empty();
        // Only the proxy case needs its own copy of the DLL; the others share dll().
        const Library library = proxied ? bind_with("NIMBREL_PROXY", c.proxy.c_str()) : dll();
        ASSERT_NE(library.download, nullptr) << c.name;
        std::vector<std::unique_ptr<ScriptedPeer>> peers;
        for (const char* address : c.listening) {
            // Peers listen on the proxy's port 3128 in the proxy case and on 80 otherwise.
            peers.push_back(std::make_unique<ScriptedPeer>(address, peer::reply(reply), proxied ? 3128 : 80));
            ASSERT_TRUE(peers.back()->listening()) << c.name << ": " << address;
        }
        // Deleting the target first means the content read back comes from this case's download
        // alone.
        DeleteFileA(target_.c_str());
        EXPECT_EQ(library.download(c.url.c_str(), target_.c_str(), nullptr), 1) << c.name;
        EXPECT_EQ(read_file(target_), "answered") << c.name;
        for (std::size_t i = 0; i < peers.size(); ++i) {
            const bool wins = std::string(c.listening[i]) == c.winner;
            EXPECT_EQ(peers[i]->connections(), wins ? 1 : 0) << c.name << ": " << c.listening[i];
            if (wins) {
                EXPECT_NE(peers[i]->request().find("\r\nHost: " + std::string(c.host_line) + "\r\n"),
                          std::string::npos)
                    << c.name << ": " << peers[i]->request();
            }
        }
    }
    // Every address refuses: nothing is sent, the target stays.
    write_file(target_, "old content");
    // With no address answering, the result is 0 and the old content survives.
    EXPECT_EQ(dll().download("http://dead.nimbrel.test/f.rar", target_.c_str(), nullptr), 0);
    EXPECT_EQ(read_file(target_), "old content");
}

// A save path ending in a backslash is treated as a folder, and the file takes the last segment of
// the URL's path.
TEST_F(WindowsDownload, FolderWithBackslashTakesTheFileName) {
    ScriptedPeer files(kFilesAddress, peer::reply(http_reply("abc")));
    EXPECT_EQ(dll().download("http://files.nimbrel.test/downes/tavo.rar", folder_.c_str(), nullptr), 1);
    EXPECT_EQ(read_file(folder_ + "tavo.rar"), "abc");
    DeleteFileA((folder_ + "tavo.rar").c_str());
}

// In this table, 0 goes with failures found before any reply is read: bad input, no answer, or a
// host that does not resolve. -3 goes with replies that are refused. Each case must leave the old
// content and put the given words into last_failure.
TEST_F(WindowsDownload, FailuresLeaveTheTargetAsItWas) {
    struct Case {
        const char* name;
        std::string url;
        std::string reply;  // empty: no peer
        int result;
        const char* said;  // what nimbrel_last_failure must hold
    } cases[] = {
        {"404", "http://files.nimbrel.test/f.rar", http_reply("missing", "404 Not Found"), -3, "files.nimbrel.test answered 404 Not Found"},
        {"short body", "http://files.nimbrel.test/f.rar", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", -3, "files.nimbrel.test closed the connection after 3 bytes of 10 bytes"},
        {"lower-case length, short body", "http://files.nimbrel.test/f.rar", "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc", -3, "after 3 bytes of 10 bytes"},
        {"misleading length first, short body", "http://files.nimbrel.test/f.rar",
         "HTTP/1.1 200 OK\r\nX-Original-Content-Length: 3\r\nContent-Length: 10\r\n\r\nabc", -3, "after 3 bytes of 10 bytes"},
        {"two lengths that disagree", "http://files.nimbrel.test/f.rar",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", -3, "malformed or disagreeing Content-Length"},
        {"four-digit status", "http://files.nimbrel.test/f.rar", "HTTP/1.1 2000 OK\r\nContent-Length: 3\r\n\r\nabc", -3, "answered with a status line that is not HTTP/1.x's"},
        {"empty save path", "http://files.nimbrel.test/f.rar", "", 0, "the save path is empty"},
        {"chunked, closed before the last chunk", "http://files.nimbrel.test/f.rar",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n", -3, "files.nimbrel.test closed the connection after 1 bytes"},
        {"chunked, size not hex", "http://files.nimbrel.test/f.rar",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nz\r\nx\r\n0\r\n\r\n", -3, "chunked body is malformed"},
        {"partial content", "http://files.nimbrel.test/f.rar", "HTTP/1.1 206 Partial Content\r\nContent-Length: 3\r\n\r\nabc", -3, "206 Partial Content"},
        {"redirect to https, tls off", "http://files.nimbrel.test/f.rar",
         "HTTP/1.1 302 Found\r\nLocation: https://files.nimbrel.test/f.rar\r\nContent-Length: 0\r\n\r\n", -3, "redirected (302 Found) to https://files.nimbrel.test/f.rar, which is not followed"},
        {"refused", "http://refused.nimbrel.test/f.rar", "", 0, "no address of refused.nimbrel.test:80 answered"},
        {"unknown host", "http://nowhere.nimbrel.test/f.rar", "", 0, "nowhere.nimbrel.test did not resolve"},
        {"no //", "files.nimbrel.test/f.rar", "", 0, "the address cannot be sent"},
    };
    for (const Case& c : cases) {
        // The target is rewritten before each case, since the check after the call needs the old
        // content.
        std::ofstream(target_, std::ios::binary) << "old content";
        std::vector<std::unique_ptr<ScriptedPeer>> peers;
        // An empty reply means no peer at all, so the host is refused or does not resolve.
        if (!c.reply.empty()) peers.push_back(std::make_unique<ScriptedPeer>(kFilesAddress, peer::reply(c.reply)));
        // Only the case named "empty save path" passes an empty path. target_ still holds the old
        // content and is checked like the rest.
        const std::string save_path = std::string(c.name) == "empty save path" ? "" : target_;
        EXPECT_EQ(dll().download(c.url.c_str(), save_path.c_str(), record_progress), c.result) << c.name;
        EXPECT_EQ(read_file(target_), "old content") << c.name;
        // The words are matched as a substring, read on the same thread that made the failing
        // call.
        EXPECT_NE(std::string(dll().last_failure()).find(c.said), std::string::npos) << c.name << ": " << dll().last_failure();
    }
}

// The words are each thread's own, and a Windows reason for the file system's failures.
struct FailingCall {
    const char* url;
    std::string target;
    HANDLE start;  // both threads begin together
    HANDLE done;   // set once this thread has made its call
    HANDLE other_done;
    std::string said, later;
};

// Makes one failing call, records its words, and signals done. It then waits until the other
// thread has also failed before reading its words again. If the two readings are equal, the other
// thread's later failure did not overwrite this thread's words.
DWORD WINAPI fail_and_read(void* argument) {
    FailingCall& call = *static_cast<FailingCall*>(argument);
    WaitForSingleObject(call.start, INFINITE);
    dll().download(call.url, call.target.c_str(), nullptr);
    call.said = dll().last_failure();
    SetEvent(call.done);
    WaitForSingleObject(call.other_done, INFINITE);
    call.later = dll().last_failure();
    return 0;
}

TEST_F(WindowsDownload, TheWordsOfAFailureAreTheCallingThreadsOwn) {
    {
        ScriptedPeer files(kFilesAddress, peer::reply(http_reply("missing", "404 Not Found")));
        HANDLE start = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE first_done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE second_done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        // Each call's done event is the other's other_done: first sets first_done and waits on
        // second_done, and second does the reverse.
        FailingCall first{"http://files.nimbrel.test/a.rar", folder_ + "a.rar", start, first_done, second_done, "", ""};
        FailingCall second{"http://refused.nimbrel.test/b.rar", folder_ + "b.rar", start, second_done, first_done, "", ""};
        HANDLE threads[] = {CreateThread(nullptr, 0, fail_and_read, &first, 0, nullptr),
                            CreateThread(nullptr, 0, fail_and_read, &second, 0, nullptr)};
        // One SetEvent releases both threads, so their calls run at the same time.
        SetEvent(start);
        // Both threads must finish before their fields are read.
        WaitForMultipleObjects(2, threads, TRUE, INFINITE);
        for (HANDLE handle : {threads[0], threads[1], start, first_done, second_done}) CloseHandle(handle);
        EXPECT_NE(first.said.find("files.nimbrel.test answered 404 Not Found"), std::string::npos) << first.said;
        EXPECT_NE(second.said.find("refused.nimbrel.test:80"), std::string::npos) << second.said;
        EXPECT_EQ(first.later, first.said);
        EXPECT_EQ(second.later, second.said);
    }
    // A folder that is not there: the partial file's name and the system's reason.
    {
        ScriptedPeer more(kFilesAddress, peer::reply(http_reply("new")));
        const std::string missing = folder_ + "no-such-folder\\001.rar";
        // A missing folder gives -2, and the file is never created.
        EXPECT_EQ(dll().download("http://files.nimbrel.test/f.rar", missing.c_str(), nullptr), -2);
        const std::string said = dll().last_failure();
        // The words begin with the partial file's name, the target plus "." and, further on,
        // ".part". The size check needs at least two characters of reason after ".part: ", the 7
        // characters counted from the find position.
        EXPECT_EQ(said.find("could not create " + folder_ + "no-such-folder\\001.rar."), 0u) << said;
        EXPECT_GT(said.size(), said.find(".part: ") + 8) << "no reason after the name: " << said;
    }
    // A success says nothing.
    ScriptedPeer last(kFilesAddress, peer::reply(http_reply("new")));
    // A success on this thread clears the words left by the failures above.
    EXPECT_EQ(dll().download("http://files.nimbrel.test/f.rar", target_.c_str(), nullptr), 1);
    EXPECT_STREQ(dll().last_failure(), "");
    DeleteFileA(target_.c_str());
}

// The first connection gets a 301 with a relative Location, whose 5-byte body "moved" must not
// reach the file. The second gets a 100 Continue and then a chunked body with a chunk extension, a
// hexadecimal size A (10 bytes) and a trailer. Only the chunk data, abc0123456789, is saved.
TEST_F(WindowsDownload, ChunkedBodiesInterimResponsesAndRedirects) {
    ScriptedPeer files(kFilesAddress,
                       std::vector<peer::Script>{
                           peer::reply("HTTP/1.1 301 Moved\r\nLocation: /mirror/f.rar\r\nContent-Length: 5\r\n\r\nmoved"),
                           peer::reply("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                       "3;x=1\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-Trailer: 1\r\n\r\n")});
    EXPECT_EQ(dll().download("http://files.nimbrel.test/f.rar", target_.c_str(), record_progress), 1);
    EXPECT_EQ(read_file(target_), "abc0123456789");
    EXPECT_EQ(files.connections(), 2);
    // request(1) is the second connection's request, which must ask for the redirected path.
    EXPECT_EQ(files.request(1).find("GET /mirror/f.rar HTTP/1.1\r\n"), 0u);
}

// The origin and service peers answer "direct". Neither may ever be connected, whatever the proxy
// does, which is checked at the end.
TEST_F(WindowsDownload, AProxyIsAskedAndItsFailuresNeverGoDirect) {
    const Library proxied = bind_with("NIMBREL_PROXY", "http://proxy.nimbrel.test:3128");
    ASSERT_NE(proxied.download, nullptr);
    const std::string authentication = "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                       "Proxy-Authenticate: Basic realm=\"corp\"\r\nContent-Length: 0\r\n\r\n";
    ScriptedPeer origin(kFilesAddress, peer::reply(http_reply("direct")));
    ScriptedPeer service(kServiceAddress, peer::reply(http_reply("direct")));
    {
        ScriptedPeer proxy(kProxyAddress, peer::reply(http_reply("proxied")), 3128);
        // The fragment is dropped from the absolute-form target. The Host line names the origin
        // with its default port 80.
        EXPECT_EQ(proxied.download("http://files.nimbrel.test/f.rar#top", target_.c_str(), nullptr), 1);
        EXPECT_EQ(read_file(target_), "proxied");
        EXPECT_EQ(proxy.request().find("GET http://files.nimbrel.test/f.rar HTTP/1.1\r\n"), 0u) << proxy.request();
        EXPECT_NE(proxy.request().find("\r\nHost: files.nimbrel.test:80\r\n"), std::string::npos);
    }
    {
        ScriptedPeer proxy(kProxyAddress, peer::reply(authentication), 3128);
        // A 407 reply ends the download with -3. latest through the same proxy gives "-101", and
        // the two calls account for the two proxy connections.
        EXPECT_EQ(proxied.download("http://files.nimbrel.test/f.rar", target_.c_str(), nullptr), -3);
        EXPECT_EQ(read_file(target_), "proxied");
        EXPECT_EQ(take(proxied.latest("10", "134")), "-101");
        EXPECT_EQ(proxy.connections(), 2);
    }
    // Nothing listens where the proxy should.
    EXPECT_EQ(proxied.download("http://files.nimbrel.test/f.rar", target_.c_str(), nullptr), 0);
    EXPECT_EQ(take(proxied.latest("10", "134")), "-101");
    EXPECT_EQ(read_file(target_), "proxied");
    EXPECT_EQ(origin.connections() + service.connections(), 0);
}

// Through a proxy the request line carries the full URL. An explicit port is kept in both the
// request line and the Host line, and an empty path before a query becomes "/", so "?x=1" is sent
// as "/?x=1".
TEST_F(WindowsDownload, ThroughAProxyTheTargetAndHostLineAgreeAndCredentialsAreNeverSent) {
    const Library proxied = bind_with("NIMBREL_PROXY", "http://proxy.nimbrel.test:3128");
    ASSERT_NE(proxied.download, nullptr);
    ScriptedPeer origin(kFilesAddress, peer::reply(http_reply("direct")));
    struct Case {
        const char* url;
        const char* request_line;
        const char* host_line;
    } cases[] = {
        {"http://files.nimbrel.test:8080/f.rar", "GET http://files.nimbrel.test:8080/f.rar HTTP/1.1\r\n",
         "\r\nHost: files.nimbrel.test:8080\r\n"},
        {"http://files.nimbrel.test?x=1", "GET http://files.nimbrel.test/?x=1 HTTP/1.1\r\n",
         "\r\nHost: files.nimbrel.test:80\r\n"},
    };
    for (const Case& c : cases) {
        ScriptedPeer proxy(kProxyAddress, peer::reply(http_reply("proxied")), 3128);
        EXPECT_EQ(proxied.download(c.url, target_.c_str(), nullptr), 1) << c.url;
        EXPECT_EQ(proxy.request().find(c.request_line), 0u) << proxy.request();
        EXPECT_NE(proxy.request().find(c.host_line), std::string::npos) << proxy.request();
    }
    std::ofstream(target_, std::ios::binary) << "old content";
    {
        ScriptedPeer proxy(kProxyAddress, peer::reply(http_reply("proxied")), 3128);
        // A URL with user and password is refused with 0, both through the proxy and directly,
        // before any connection is made.
        EXPECT_EQ(proxied.download("http://user:pw@files.nimbrel.test/f.rar", target_.c_str(), nullptr), 0);
        EXPECT_EQ(dll().download("http://user:pw@files.nimbrel.test/f.rar", target_.c_str(), nullptr), 0);
        EXPECT_EQ(proxy.connections(), 0);
    }
    {
        ScriptedPeer proxy(kProxyAddress,
                           peer::reply("HTTP/1.1 302 Found\r\nLocation: http://user:pw@files.nimbrel.test/m\r\n\r\n"),
                           3128);
        // A redirect to a URL with credentials is not followed: one connection, then -3.
        EXPECT_EQ(proxied.download("http://files.nimbrel.test/f.rar", target_.c_str(), nullptr), -3);
        EXPECT_EQ(proxy.connections(), 1);
    }
    // Neither refusal touched the file rewritten at the start of this part.
    EXPECT_EQ(read_file(target_), "old content");
    EXPECT_EQ(origin.connections(), 0);
}

TEST_F(WindowsDownload, SuccessReplacesAnOldFile) {
    // The old content is longer than the new, so the result shows the file is replaced, not
    // overwritten in place.
    std::ofstream(target_, std::ios::binary) << "old content, longer";
    ScriptedPeer files(kFilesAddress, peer::reply(http_reply("new")));
    EXPECT_EQ(dll().download("http://files.nimbrel.test/f.rar", target_.c_str(), nullptr), 1);
    EXPECT_EQ(read_file(target_), "new");
}

// Once all 10 announced bytes have arrived the download succeeds, whether the peer then resets,
// goes silent or sends extra bytes. The extra bytes never reach the file. The whole body comes in
// one read, so progress is just 100 and the final 100.
TEST_F(WindowsDownload, CompleteBodyEndsTheTransferWhateverThePeerDoesNext) {
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789";
    struct Case {
        const char* name;
        Script script;
    } cases[] = {
        {"reset", Script{{Segment{reply, 0}, Segment{"", 100}}, Ending::reset}},
        // The DLL's stall window is a minute: waiting for a close would fail the case.
        {"silence", Script{{Segment{reply, 0}}, Ending::stall}},
        {"more than announced", Script{{Segment{reply + "0123456789", 0}}, Ending::close}},
    };
    for (Case& c : cases) {
        progress_calls.clear();
        ScriptedPeer files(kFilesAddress, c.script);
        EXPECT_EQ(dll().download("http://files.nimbrel.test/f.rar", target_.c_str(), record_progress), 1) << c.name;
        EXPECT_EQ(read_file(target_), "0123456789") << c.name;
        EXPECT_EQ(progress_calls, (std::vector<int>{100, 100})) << c.name;
    }
}

// Run with code page 936 as the ANSI code page (run-under-wine does so), where
// a double-byte character's trail byte may be 0x5C, the backslash's value.
TEST_F(WindowsDownload, DoubleByteNamesAreReadCharacterByCharacter) {
    char wanted[8] = {};
    // The test runs only when the variable is set; it then insists that the ANSI code page really
    // is 936.
    if (GetEnvironmentVariableA("NIMBREL_TEST_CODE_PAGE", wanted, sizeof wanted) == 0) {
        GTEST_SKIP() << "run with NIMBREL_TEST_CODE_PAGE=936 and that code page";
    }
    ASSERT_EQ(GetACP(), 936u) << "the run asked for code page 936";
    ScriptedPeer files(kFilesAddress, peer::reply(http_reply("gbk")));
    // 0x81 is a lead byte, and the 0x5C after it belongs to the same character. The name must be
    // kept whole, not split at that byte as if it were a backslash.
    const std::string name = "\x81\x5c.rar";  // one character, then ".rar"
    EXPECT_EQ(dll().download(("http://files.nimbrel.test/" + name).c_str(), folder_.c_str(), nullptr), 1);
    EXPECT_EQ(read_file(folder_ + name), "gbk");
    DeleteFileA((folder_ + name).c_str());
    // A backslash of its own, or after a whole double-byte character, is still one.
    for (const char* url : {"http://files.nimbrel.test/a\\b", "http://files.nimbrel.test/\x81\x5c\\b",
                            "http://files.nimbrel.test/\x81\x5c|"}) {
        // Each of these names is refused with 0: a plain backslash, a backslash after a whole
        // double-byte character, and a '|' after one.
        EXPECT_EQ(dll().download(url, folder_.c_str(), nullptr), 0) << url;
    }
}

TEST_F(WindowsDownload, FileNamesComeFromThePathAndMustSuitAWindowsFolder) {
    ScriptedPeer files(kFilesAddress, peer::reply(http_reply("abc")));
    // The query and fragment are dropped from the name, so the file is get.rar.
    EXPECT_EQ(dll().download("http://files.nimbrel.test/get.rar?x=1#top", folder_.c_str(), nullptr), 1);
    EXPECT_EQ(read_file(folder_ + "get.rar"), "abc");
    DeleteFileA((folder_ + "get.rar").c_str());
    // Names with '|' or '*', or ending in a dot, do not suit a Windows folder and give 0.
    for (const char* url : {"http://files.nimbrel.test/a|b", "http://files.nimbrel.test/a*b",
                            "http://files.nimbrel.test/setup.", "http://files.nimbrel.test/..."}) {
        EXPECT_EQ(dll().download(url, folder_.c_str(), nullptr), 0) << url;
    }
    // Only the first download connected, so every rejected name was refused before any request was
    // sent.
    EXPECT_EQ(files.connections(), 1);
}

TEST_F(WindowsDownload, UsersOwnPartFileIsLeftAlone) {
    // The user's own 001.rar.part must survive a successful download to 001.rar untouched.
    std::ofstream(target_ + ".part", std::ios::binary) << "mine";
    ScriptedPeer files(kFilesAddress, peer::reply(http_reply("new")));
    EXPECT_EQ(dll().download("http://files.nimbrel.test/f.rar", target_.c_str(), nullptr), 1);
    EXPECT_EQ(read_file(target_), "new");
    EXPECT_EQ(read_file(target_ + ".part"), "mine");
    DeleteFileA((target_ + ".part").c_str());
}

// The ini begins with a UTF-8 byte order mark. Its key names use other letter cases, one value is
// quoted, and both lines carry a ';' comment, so the file is read the way Windows itself writes
// it.
TEST(WindowsDll, IniBesideTheDllIsReadAsWindowsWritesIt) {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    const std::string folder = std::string(temp) + "nimbrel-ini\\";
    CreateDirectoryA(folder.c_str(), nullptr);
    std::ofstream(folder + "nimbrel.ini", std::ios::binary)
        << "\xEF\xBB\xBF[Nimbrel]\r\nService_Host = \"svc.nimbrel.test\" ; quoted\r\n"
           "expected_service_address = 127.0.0.5 ; a comment\r\n";
    ScriptedPeer service(kServiceAddress, peer::reply(http_reply("4.0")));
    // The host and address come from the file once their variables are gone.
    char host[256];
    // The host variable is saved in a 256-byte buffer, removed while the copy loads, and restored
    // afterwards. bind_with also removes NIMBREL_EXPECTED_SERVICE_ADDRESS during the load and
    // places the copy beside the ini.
    GetEnvironmentVariableA("NIMBREL_SERVICE_HOST", host, sizeof host);
    SetEnvironmentVariableA("NIMBREL_SERVICE_HOST", nullptr);
    Library library = bind_with("NIMBREL_EXPECTED_SERVICE_ADDRESS", nullptr, folder);
    SetEnvironmentVariableA("NIMBREL_SERVICE_HOST", host);
    ASSERT_NE(library.latest, nullptr);
    EXPECT_EQ(take(library.latest("10", "134")), "4.0");
}

// An uppercase digest is accepted. kOther differs only in its first digit, and the mismatch gives
// -4 with the old file kept. "abc" is not a digest at all: it gives 0 without connecting, which is
// why there are only two connections.
TEST_F(WindowsDownload, VerifiedDownloadChecksTheDigest) {
    ASSERT_NE(dll().download_verified, nullptr);
    const char kAbc[] = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";  // SHA-256 of "abc"
    const char kOther[] = "ca7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    ScriptedPeer files(kFilesAddress, peer::reply(http_reply("abc")));
    std::ofstream(target_, std::ios::binary) << "old content";
    EXPECT_EQ(dll().download_verified("http://files.nimbrel.test/f.rar", target_.c_str(), kOther, record_progress), -4);
    EXPECT_EQ(read_file(target_), "old content");
    EXPECT_EQ(dll().download_verified("http://files.nimbrel.test/f.rar", target_.c_str(), kAbc, record_progress), 1);
    EXPECT_EQ(read_file(target_), "abc");
    EXPECT_EQ(dll().download_verified("http://files.nimbrel.test/f.rar", target_.c_str(), "abc", nullptr), 0);
    EXPECT_EQ(files.connections(), 2);
}

// The signature is fetched first and the body second, one connection each. An unfitting key or a
// missing signature stops the download after the first connection with -5. A changed body byte
// fails with -5 after both. No key gives 0 with no connection. Success must end with a progress
// report of 100.
TEST_F(WindowsDownload, SignedDownloadTakesOnlyTheKeysSignature) {
    ASSERT_NE(dll().download_signed, nullptr);
    const std::string body = minisign_fixture::body();
    std::string flipped = body;
    // Changes the byte at index 2000, so the fixture body is assumed longer than that.
    flipped[2000] = 'x';
    const std::string signature = minisign_fixture::kSignature;
    const char url[] = "http://files.nimbrel.test/downes/app.bin";
    struct Case {
        const char* name;
        const char* key;
        std::vector<peer::Script> scripts;
        int result;
        int connections;
    } cases[] = {
        {"the key line", minisign_fixture::kPublicKey, {peer::reply(http_reply(signature)), peer::reply(http_reply(body))}, 1, 2},
        {"the .pub file with CR LF", minisign_fixture::kPublicKeyFile,
         {peer::reply(http_reply(signature)), peer::reply(http_reply(body))}, 1, 2},
        {"a flipped byte", minisign_fixture::kPublicKey,
         {peer::reply(http_reply(signature)), peer::reply(http_reply(flipped))}, -5, 2},
        {"another key", minisign_fixture::kOtherPublicKey,
         {peer::reply(http_reply(signature)), peer::reply(http_reply(body))}, -5, 1},
        {"no signature", minisign_fixture::kPublicKey,
         {peer::reply("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")}, -5, 1},
        {"no key", "", {peer::reply(http_reply(body))}, 0, 0},
    };
    for (const Case& c : cases) {
        std::ofstream(target_, std::ios::binary) << "old content";
        progress_calls.clear();
        ScriptedPeer files(kFilesAddress, c.scripts);
        EXPECT_EQ(dll().download_signed(url, target_.c_str(), c.key, record_progress), c.result) << c.name;
        EXPECT_EQ(read_file(target_), c.result == 1 ? body : "old content") << c.name;
        EXPECT_EQ(files.connections(), c.connections) << c.name;
        if (c.result == 1) {
            EXPECT_EQ(progress_calls.back(), 100) << c.name;
        }
    }
}

// download_update's callback: what it was told, with which context, and when it stops.
struct UpdateCalls {
    std::vector<std::uint64_t> received;
    std::vector<void*> contexts;
    std::size_t cancel_at = ~std::size_t(0);
};

// Records the context on every call. received is stored only when the total is 4000; otherwise it
// is replaced by all ones, so a wrong total fails the received.back() check.
std::int32_t NIMBREL_CALL record_update(void* context, std::uint64_t received, std::uint64_t total) {
    UpdateCalls& calls = *static_cast<UpdateCalls*>(context);
    calls.contexts.push_back(context);
    calls.received.push_back(total == 4000 ? received : ~std::uint64_t(0));
    // size() - 1 is this call's index, so with cancel_at 0 the very first call returns 1 and
    // cancels.
    return calls.received.size() - 1 == calls.cancel_at ? 1 : 0;
}

// A path of the user's folder in another script, as the wide functions name it.
std::wstring wide(const std::string& utf8) {
    std::wstring text(utf8.size() + 1, L'\0');
    text.resize(static_cast<std::size_t>(MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, &text[0],
                                                             static_cast<int>(text.size())) - 1));
    return text;
}

// Gives "(missing)" when the file cannot be opened; otherwise it reads in 4096-byte blocks until a
// read returns 0 bytes.
std::string read_wide(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "(missing)";
    std::string bytes;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0) bytes.append(buffer, n);
    CloseHandle(file);
    return bytes;
}

// The folder is passed as a UTF-8 narrow string and checked with the wide functions. The file must
// land under the real Cyrillic or Chinese name, and the last report must show received equal to
// the total of 4000.
TEST_F(WindowsDownload, UpdateSavesUnderAUtf8PathAndItsCallbackMayCancel) {
    ASSERT_NE(dll().download_update, nullptr);
    const std::string body = minisign_fixture::body();
    const std::string signature = minisign_fixture::kUpdateSignature;
    const char url[] = "http://files.nimbrel.test/downes/app.bin";
    for (const std::string& name : {std::string("\xd0\x9e\xd0\xb1\xd0\xbd\xd0\xbe\xd0\xb2\xd0\xbb\xd0\xb5\xd0\xbd\xd0\xb8\xd1\x8f"),
                                    std::string("\xe6\x9b\xb4\xe6\x96\xb0")}) {  // Обновления, 更新
        const std::string folder = folder_ + name + "\\";
        // The folder is created fresh, so it must not exist from an earlier run.
        ASSERT_TRUE(CreateDirectoryW(wide(folder).c_str(), nullptr)) << GetLastError();
        ScriptedPeer files(kFilesAddress, std::vector<Script>{peer::reply(http_reply(signature)),
                                                              peer::reply(http_reply(body))});
        UpdateCalls calls;
        EXPECT_EQ(dll().download_update(url, folder.c_str(), minisign_fixture::kUpdatePublicKey, "2.0.0",
                                        record_update, &calls),
                  1);
        EXPECT_EQ(read_wide(wide(folder + "app.bin")), body);
        ASSERT_FALSE(calls.received.empty());
        EXPECT_EQ(calls.received.back(), 4000u);
        for (void* context : calls.contexts) EXPECT_EQ(context, &calls);
        DeleteFileW(wide(folder + "app.bin").c_str());
        // RemoveDirectoryW succeeds only on an empty folder, so success shows that no partial file
        // was left beside app.bin.
        EXPECT_TRUE(RemoveDirectoryW(wide(folder).c_str())) << "left behind: " << GetLastError();
    }
    // Cancelled at the first call and at the last: the target as it was. An older release: -6.
    struct Case {
        const char* name;
        const char* current;
        std::size_t cancel_at;
        int result;
    } cases[] = {{"cancelled at once", "2.0.0", 0, -7}, {"cancelled at the end", "2.0.0", 1, -7},
                 {"not newer", "2.1.0", 99, -6}};
    // Cancelling at call 0 or call 1 gives -7. A current version of 2.1.0 gives -6 and never
    // reaches cancel_at 99. In every case the old content must remain.
    for (const Case& c : cases) {
        std::ofstream(target_, std::ios::binary) << "old content";
        ScriptedPeer files(kFilesAddress, std::vector<Script>{peer::reply(http_reply(signature)),
                                                              peer::reply(http_reply(body))});
        UpdateCalls calls;
        calls.cancel_at = c.cancel_at;
        EXPECT_EQ(dll().download_update(url, target_.c_str(), minisign_fixture::kUpdatePublicKey, c.current,
                                        record_update, &calls),
                  c.result)
            << c.name;
        EXPECT_EQ(read_file(target_), "old content") << c.name;
    }
}

}  // namespace
