// What the download tests share: the library's texts, a recording
// callback, and the Download fixture, which runs each case in a folder of
// its own and checks that nothing (no socket, no partial file) is left.
#pragma once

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
#include "download_address.h"
#include "download_body.h"
#include "download_hops.h"
#include "download_resume.h"
#include "partial_file.h"
#include "expected_requests.h"
#include "file_text.h"
#include "platform/platform.h"
#include "scripted_peer.h"
#include "service_channel.h"
#include "crypto/sha256.h"
#include "net/stall_watch.h"
#include "shared_library.h"
#include "signals.h"
#include "stdout_capture.h"
#include "test_environment.h"
#include "test_folder.h"

namespace download_fixture {

using peer::Ending;
using peer::Script;
using peer::ScriptedPeer;
using peer::Segment;

// The library's own console texts (console_texts_test.cpp checks their bytes).
inline const std::string kIncomplete = nimbrel::texts::kDownloadIncomplete;
inline const std::string kWriteFailed = nimbrel::texts::kFileWriteFailed;
inline const std::string kConnectFailed = nimbrel::texts::kConnectFailed;
inline const std::string kResolveFailed = nimbrel::texts::kResolveFailed;
inline const std::string kStartupFailed = nimbrel::texts::kStartupFailed;
inline const std::string kSocketFailed = nimbrel::texts::kSocketFailed;
// The send failure's text up to its error code.
inline const std::string kSendFailed = std::string(nimbrel::texts::kSendFailed).substr(0, std::string(nimbrel::texts::kSendFailed).find("%d"));
inline const std::string kAddressInvalid = nimbrel::texts::kAddressInvalid;
inline const std::string kFileNameInvalid = nimbrel::texts::kFileNameInvalid;
inline const std::string kDigestInvalid = nimbrel::texts::kDigestInvalid;
inline const std::string kDigestMismatch = nimbrel::texts::kDigestMismatch;

// The URL that download() fetches unless given another.
inline const std::string kUrl = "http://files.nimbrel.test/downes/tavo.rar";

// The callback receives only a percentage, so its record lives at namespace scope. SetUp clears
// it, and tests that loop clear it per case.
inline std::vector<int> progress_calls;
inline void record_progress(std::int32_t percent) { progress_calls.push_back(percent); }

inline std::string http_header(const std::string& fields) { return "HTTP/1.1 200 OK\r\n" + fields + "\r\n"; }

// The head goes out with no pause, then each piece as its own segment pause_ms after the one
// before. The ending is left at Script's default.
inline Script body_in_pieces(const std::string& header, const std::vector<std::string>& pieces, int pause_ms = 60) {
    Script script;
    script.segments.push_back(Segment{header, 0});
    for (const std::string& piece : pieces) script.segments.push_back(Segment{piece, pause_ms});
    return script;
}

// Pieces must hold their own chunk framing. Only the chunked field is added, ahead of fields, and
// the pieces go out 20 ms apart.
inline Script chunked_in_pieces(const std::string& fields, const std::vector<std::string>& pieces,
                                Ending ending = Ending::close) {
    Script script = body_in_pieces(http_header("Transfer-Encoding: chunked\r\n" + fields), pieces, 20);
    script.ending = ending;
    return script;
}

// lstat is used, so a symbolic link counts as present even when what it points to does not exist.
inline bool file_exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// Each test gets a folder named download under test_folder(), with 001.rar as its target.
// Comparing the shim's counters before and after tells whether sockets or startups were left
// unbalanced.
class Download : public ::testing::Test {
protected:
    void SetUp() override {
        // A snapshot, so TearDown compares only the counts the test itself changed.
        before_ = nimbrel::shim::counters();
        progress_calls.clear();
        folder_ = test_folder() + "download/";
        // mkdir fails on an existing folder, which is ignored; the folder's entries are removed
        // next.
        mkdir(folder_.c_str(), 0700);
        target_ = folder_ + "001.rar";
        for (const std::string& name : entries_of(folder_)) std::remove((folder_ + name).c_str());
    }
    void TearDown() override {
        const nimbrel::shim::Counters after = nimbrel::shim::counters();
        // Every startup the test caused must have its cleanup.
        EXPECT_EQ(after.startups - before_.startups, after.cleanups - before_.cleanups);
        EXPECT_EQ(after.open_sockets, before_.open_sockets);
        for (const std::string& name : entries_of(folder_)) {
            // A name ending in .part fails the test unless the test put it in kept_; names under 5
            // characters cannot end so.
            EXPECT_TRUE(name.size() < 5 || name.compare(name.size() - 5, 5, ".part") != 0 || kept_.count(name))
                << "partial file left behind: " << name;
        }
        // Injected failures are reset so none carry into the next test.
        nimbrel::shim::fail_next_startups(0);
        nimbrel::shim::fail_next_sockets(0);
        nimbrel::shim::fail_next_sends(0);
        nimbrel::shim::fail_next_syncs(0);
        nimbrel::shim::fail_next_folder_syncs(0);
        nimbrel::testing::set_stall_window_ms(nimbrel::kStallWindowMs);
        for (const std::string& name : entries_of(folder_)) std::remove((folder_ + name).c_str());
        // rmdir fails if anything, such as a subfolder, remains.
        EXPECT_EQ(rmdir(folder_.c_str()), 0) << folder_ << " is left behind";
    }
    // Runs one download with the recording callback; trace gets the console text.
    int download(const std::string& url = kUrl, std::string save_path = "") {
        // An empty save_path means the fixture's target.
        if (save_path.empty()) save_path = target_;
        // The capture covers only this call, so trace_ holds exactly its console text.
        StdoutCapture capture;
        int result = nimbrel::download_to_file(url.c_str(), save_path.c_str(), record_progress);
        trace_ = capture.text();
        return result;
    }

    // A result of 1 means the target alone is there.
    std::size_t folder_entries() const { return entries_of(folder_).size(); }

    // A download from files that ends incomplete after this many connections,
    // leaving the target with the old content written before it.
    void expect_incomplete_keeps_target(const ScriptedPeer& files, int connections, const std::string& name) {
        EXPECT_EQ(download(), -3) << name;
        EXPECT_EQ(trace_, "port 80" + kIncomplete) << name;
        EXPECT_EQ(read_file(target_), "old content") << name;
        EXPECT_EQ(files.connections(), connections) << name;
    }

    // Shim counters as they stood at SetUp.
    nimbrel::shim::Counters before_{};
    std::set<std::string> kept_;  // .part names the test made itself
    std::string folder_;
    std::string target_;
    std::string trace_;
};

}  // namespace download_fixture
