// get_latest_version through the built shared library.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <cstring>
#include <string>

#include "child_process.h"
#include "file_text.h"
#include "scripted_peer.h"
#include "shared_library.h"
#include "test_environment.h"

namespace {

using peer::ScriptedPeer;

const char kToken134[] = "76d98c8801aef15a0d9c8e6f5f34975a";  // md5("134" "Tk9-secret")

std::string request_target(const std::string& request) {
    std::string::size_type start = request.find(' ');
    std::string::size_type end = request.find(' ', start + 1);
    return start == std::string::npos || end == std::string::npos ? std::string()
                                                                  : request.substr(start + 1, end - start - 1);
}

// Takes a ReturnedText; "(null)" stands for no text.
std::string take(char* text) {
    if (text == nullptr) return "(null)";
    std::string copy = text;
    lib::release(text);
    return copy;
}

class LatestVersion : public ::testing::Test {
protected:
    void SetUp() override {
        exports_ = lib::load();
        ASSERT_NE(exports_.module, nullptr);
        ASSERT_NE(exports_.latest, nullptr);
    }
    lib::Exports exports_;
};

TEST_F(LatestVersion, SendsTheQueryAndReturnsTheBodyUnchanged) {
    ScriptedPeer service(env::kServiceAddress, peer::http_reply("2.0.1\r\n"));
    EXPECT_EQ(take(exports_.latest("10", "134")), "2.0.1\r\n");
    EXPECT_EQ(request_target(service.request()),
              std::string("/index.php?m=api&a=getVersion&only=1&uid=10&soft_id=134&token=") +
                  kToken134);
    EXPECT_NE(service.request().find("\r\nHost: svc.nimbrel.test\r\n"), std::string::npos);
}

TEST_F(LatestVersion, ReturnedTextIsExactlyItsLengthPlusNul) {
    ScriptedPeer service(env::kServiceAddress, peer::http_reply("3.1"));
    char* text = exports_.latest("10", "134");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::strlen(text), 3u);
    EXPECT_EQ(std::memcmp(text, "3.1", 4), 0);
    lib::release(text);
}

TEST_F(LatestVersion, EmptyAndUnsafeArgumentsStayInTheirParameter) {
    ScriptedPeer service(env::kServiceAddress, peer::http_reply("1"));
    take(exports_.latest("", "134"));
    take(exports_.latest("1&only=0", "13 4"));
    EXPECT_NE(request_target(service.request(0)).find("&only=1&uid=&soft_id=134&token="), std::string::npos);
    // The token is made from the raw soft_id; only the query text is encoded.
    EXPECT_NE(request_target(service.request(1)).find("&uid=1%26only%3D0&soft_id=13%204&token="), std::string::npos);
}

TEST_F(LatestVersion, TokenDependsOnSoftIdAlone) {
    ScriptedPeer service(env::kServiceAddress, peer::http_reply("1"));
    take(exports_.latest("10", "134"));
    take(exports_.latest("99", "134"));
    take(exports_.latest("10", "135"));
    auto token_of = [&](int i) {
        const std::string target = request_target(service.request(i));
        return target.substr(target.find("&token=") + 7);
    };
    EXPECT_EQ(token_of(0), kToken134);
    EXPECT_EQ(token_of(1), kToken134);
    EXPECT_NE(token_of(2), kToken134);
}

TEST_F(LatestVersion, UnreachableServiceGivesAChannelErrorNotNull) {
    // Nothing listens on the service's address.
    EXPECT_EQ(take(exports_.latest("10", "134")), "-101");
}

// Each says so on standard error when the library is loaded, and in
// nimbrel_last_failure after the query it refused; neither shows the value.
TEST_F(LatestVersion, MalformedSettingsSendNothingAndSayWhy) {
    struct Case {
        const char* variable;
        const char* value;
        const char* loaded;  // the line on standard error; empty for none
        const char* said;
    } cases[] = {
        {"NIMBREL_SERVICE_HOST", "", "nimbrel: the environment: NIMBREL_SERVICE_HOST is empty\n",
         "the setting service_host (NIMBREL_SERVICE_HOST) is not set"},
        {"NIMBREL_EXPECTED_SERVICE_ADDRESS", "127.000.0.5",
         "nimbrel: the environment: NIMBREL_EXPECTED_SERVICE_ADDRESS is not a dotted IPv4 address without leading zeros\n",
         "the setting expected_service_address (NIMBREL_EXPECTED_SERVICE_ADDRESS) is not a dotted IPv4 address"},
        {"NIMBREL_TOKEN_SECRET", "Secret1",
         "nimbrel: the environment: NIMBREL_TOKEN_SECRET is not exactly 10 printable ASCII characters\n",
         "the setting token_secret (NIMBREL_TOKEN_SECRET) is not exactly 10"},
        {"NIMBREL_PROXY", "Secret1.nimbrel.test:3128",
         "nimbrel: the environment: NIMBREL_PROXY is not off, system or an address http://host:port\n",
         "the setting proxy (NIMBREL_PROXY) is not off"},
        {"NIMBREL_SERVICE_TLS", "yes", "nimbrel: the environment: NIMBREL_SERVICE_TLS is neither on nor off\n",
         "the setting service_tls (NIMBREL_SERVICE_TLS) is neither"},
    };
    ScriptedPeer service(env::kServiceAddress, peer::http_reply("1"));
    for (const Case& c : cases) {
        // Made here, in the test's own folder, which the child shares.
        const std::string copy = lib::fresh_copy();
        child::Outcome outcome = child::run([&] {
            setenv(c.variable, c.value, 1);
            dup2(1, 2);  // standard error with the output the parent reads
            lib::Exports fresh = lib::load(copy);
            if (fresh.latest == nullptr || fresh.last_failure == nullptr) return 2;
            if (take(fresh.latest("10", "134")) != "-103") return 1;
            std::printf("said: %s\n", fresh.last_failure());
            std::fflush(stdout);
            return 0;
        });
        EXPECT_EQ(outcome.status, 0) << c.variable;
        EXPECT_NE(outcome.output.find(c.loaded), std::string::npos) << c.variable << ": " << outcome.output;
        EXPECT_NE(outcome.output.find(std::string("said: ") + c.said), std::string::npos) << outcome.output;
        EXPECT_EQ(outcome.output.find("Secret1"), std::string::npos) << outcome.output;
    }
    // A secret the environment does not set at all: the words say where it goes.
    const std::string copy = lib::fresh_copy();
    child::Outcome outcome = child::run([&] {
        unsetenv("NIMBREL_TOKEN_SECRET");
        lib::Exports fresh = lib::load(copy);
        if (fresh.latest == nullptr || take(fresh.latest("10", "134")) != "-103") return 1;
        std::printf("said: %s\n", fresh.last_failure());
        return 0;
    });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_NE(outcome.output.find("said: the setting token_secret (NIMBREL_TOKEN_SECRET) is not set, in nimbrel.ini or "
                                  "the environment"),
              std::string::npos)
        << outcome.output;
    EXPECT_EQ(service.connections(), 0);
}

TEST_F(LatestVersion, TheIniFileBesideTheLibraryIsRead) {
    // A copy of the library with nimbrel.ini beside it, the variables gone: the file's settings hold.
    const std::string copy = lib::fresh_copy();
    write_file(copy.substr(0, copy.rfind('/') + 1) + "nimbrel.ini",
               "[nimbrel]\nservice_host = check.nimbrel.test\nexpected_service_address = 127.0.0.11\n"
               "token_secret = Tk9-secret\n");
    ScriptedPeer service("127.0.0.11", peer::http_reply("7.0"));
    child::Outcome outcome = child::run([&] {
        unsetenv("NIMBREL_SERVICE_HOST");
        unsetenv("NIMBREL_EXPECTED_SERVICE_ADDRESS");
        lib::Exports fresh = lib::load(copy);
        if (fresh.latest == nullptr) return 2;
        return take(fresh.latest("10", "134")) == "7.0" ? 0 : 1;
    });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(service.request().find("\r\nHost: check.nimbrel.test\r\n") != std::string::npos, true)
        << service.request();
}

}  // namespace
