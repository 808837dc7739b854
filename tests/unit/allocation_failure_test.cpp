// Every allocation of one call of each export made to fail in turn: the call
// gives its failure value, throws nothing, leaks nothing (the sanitized run's
// leak check) and leaves the target file as it was.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <string>

#include "file_text.h"
#include "nimbrel.h"
#include "platform/platform.h"
#include "scripted_peer.h"
#include "stdout_capture.h"
#include "test_environment.h"
#include "test_folder.h"

namespace {

// Counted on the calling thread only, so the peer's own thread does not disturb the walk.
thread_local bool counting = false;
thread_local long allocations = 0;
thread_local long failing_allocation = 0;  // 0: none fails

bool allows_allocation() {
    if (!counting) return true;
    ++allocations;
    return allocations != failing_allocation;
}

// The test's own work inside a walked call is not counted.
struct Uncounted {
    bool was = counting;
    Uncounted() { counting = false; }
    ~Uncounted() { counting = was; }
};

struct Walk {
    // Runs call once counting (n = 0), then once per allocation with that one failing.
    template <typename Call>
    static long over(Call call) {
        nimbrel::shim::set_allocation_gate(allows_allocation);
        long total = 0;
        for (long n = 0; n <= total; ++n) {
            allocations = 0;
            failing_allocation = n;
            counting = true;
            call(n);
            counting = false;
            if (n == 0) total = allocations;
        }
        failing_allocation = 0;
        nimbrel::shim::set_allocation_gate(nullptr);
        return total;
    }
};

class AllocationFailure : public ::testing::Test {
protected:
    void SetUp() override { before_ = nimbrel::shim::counters(); }
    void TearDown() override {
        const nimbrel::shim::Counters after = nimbrel::shim::counters();
        EXPECT_EQ(after.startups - before_.startups, after.cleanups - before_.cleanups);
        EXPECT_EQ(after.open_sockets, before_.open_sockets);
    }
    nimbrel::shim::Counters before_{};
};

TEST_F(AllocationFailure, LatestVersionGivesNullOrTheAnswer) {
    peer::ScriptedPeer service(env::kServiceAddress, peer::http_reply("2.0.1"));
    long total = Walk::over([](long n) {
        char* text = get_latest_version("10", "134");
        Uncounted checking;
        if (n == 0) {
            EXPECT_STREQ(text, "2.0.1");
        } else {
            EXPECT_TRUE(text == nullptr || std::string(text) == "2.0.1") << "allocation " << n;
        }
        std::free(text);
    });
    EXPECT_GT(total, 3);
}

TEST_F(AllocationFailure, CheckUpdateGivesNullOrTheAddress) {
    peer::ScriptedPeer service(env::kServiceAddress, peer::http_reply("2.0.1~http://x/y"));
    StdoutCapture quiet;
    long total = Walk::over([](long n) {
        char* text = check_update("10", "134", "2.0.0");
        Uncounted checking;
        if (n == 0) {
            EXPECT_STREQ(text, "http://x/y");
        } else {
            EXPECT_TRUE(text == nullptr || std::string(text) == "http://x/y") << "allocation " << n;
        }
        std::free(text);
    });
    EXPECT_GT(total, 3);
}


TEST_F(AllocationFailure, DownloadFailsCleanlyAndKeepsTheOldFile) {
    // A folder of the test's own: whatever a failed allocation leaves behind shows there.
    const std::string folder = test_folder() + "allocation/";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string target = folder + "tavo.rar";
    const std::string body(5000, 'd');
    peer::ScriptedPeer files(env::kFilesAddress, peer::reply("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n"
                                                             "Server: scripted\r\nX-Padding: " +
                                                             std::string(300, 'p') + "\r\n\r\n" + body));
    long total = Walk::over([&](long n) {
        // The download's trace is captured, the test's own failures are not.
        std::unique_ptr<StdoutCapture> quiet;
        {
            Uncounted preparing;
            std::ofstream(target, std::ios::binary) << "old";
            quiet.reset(new StdoutCapture);
        }
        int result = download_file("http://files.nimbrel.test/downes/tavo.rar", target.c_str(), nullptr);
        Uncounted checking;
        quiet.reset();
        if (n == 0) {
            EXPECT_EQ(result, 1);
        } else {
            EXPECT_TRUE(result == 0 || result == -3 || result == 1) << "allocation " << n << ": " << result;
        }
        EXPECT_EQ(read_file(target), result == 1 ? body : "old") << "allocation " << n;
        const std::vector<std::string> left = entries_of(folder);
        EXPECT_EQ(left, std::vector<std::string>{"tavo.rar"}) << "allocation " << n << ": a file left behind";
        for (const std::string& name : left) {
            if (name != "tavo.rar") std::remove((folder + name).c_str());
        }
    });
    EXPECT_GT(total, 3);
    std::remove(target.c_str());
    EXPECT_EQ(rmdir(folder.c_str()), 0);
}

}  // namespace

// The program's allocation functions, counting and failing as the walk says.
void* operator new(std::size_t size) {
    if (!allows_allocation()) throw std::bad_alloc();
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}
// Paired with the operator new above, which takes its blocks from malloc; the
// compiler cannot see that pairing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop
