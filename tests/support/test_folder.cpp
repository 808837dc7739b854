/*
 * Makes one folder per process on first use and registers a gtest environment whose TearDown
 * deletes it and everything in it once all tests end, failing them if anything stays.
 */
#include "test_folder.h"

#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace {

// The nftw callback; with FTW_DEPTH each directory is visited after its contents, so remove meets
// it empty.
int remove_entry(const char* path, const struct stat*, int, FTW*) { return std::remove(path); }

// Removes the folder when the tests end, and fails them when it cannot.
class FolderRemoval : public ::testing::Environment {
public:
    void TearDown() override {
        struct stat info;
        // When no test asked for the folder it was never made, and there is nothing to remove.
        if (lstat(test_folder().c_str(), &info) != 0) return;
        EXPECT_EQ(nftw(test_folder().c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS), 0)
            << "the test folder " << test_folder() << " could not be removed";
        EXPECT_NE(lstat(test_folder().c_str(), &info), 0) << test_folder() << " is left behind";
    }
};

// Registered during static initialisation, before any test runs.
const bool registered = (::testing::AddGlobalTestEnvironment(new FolderRemoval), true);

}  // namespace

const std::string& test_folder() {
    static const std::string folder = [] {
        (void)registered;
        // The process id keeps tests running side by side from sharing a folder.
        const std::string path = ::testing::TempDir() + "nimbrel-tests-" + std::to_string(getpid()) + "/";
        mkdir(path.c_str(), 0700);
        return path;
    }();
    return folder;
}
