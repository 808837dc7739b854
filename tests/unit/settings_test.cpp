// Settings from nimbrel.ini and the environment, and the query address.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "query_address.h"
#include "settings.h"

namespace {

std::map<std::string, std::string> fake_environment;

const char* fake_lookup(const char* name) {
    auto found = fake_environment.find(name);
    return found == fake_environment.end() ? nullptr : found->second.c_str();
}

std::string write_ini(const std::string& text) {
    static int serial = 0;
    std::string path = testing::TempDir() + "nimbrel-settings-" + std::to_string(serial++) + ".ini";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    return path;
}

TEST(Settings, IniValuesAreReadFromTheirSection) {
    fake_environment.clear();
    const std::string path = write_ini(
        "; update client\r\n[other]\r\nservice_host = wrong.example\r\n"
        "[nimbrel]\r\n  service_host = updates.example \r\n# comment\r\n"
        "expected_service_address=192.0.2.7\r\ntoken_secret = abcdefghij\r\n");
    nimbrel::Settings values = nimbrel::read_settings(path, fake_lookup);
    EXPECT_EQ(values.service_host, "updates.example");
    EXPECT_EQ(values.expected_service_address, "192.0.2.7");
    EXPECT_EQ(values.token_secret, "abcdefghij");
}

TEST(Settings, EnvironmentOverridesKeyByKey) {
    const std::string path = write_ini("[nimbrel]\nservice_host=ini.example\nexpected_service_address=192.0.2.1\n");
    fake_environment = {{"NIMBREL_EXPECTED_SERVICE_ADDRESS", "192.0.2.99"}, {"NIMBREL_TOKEN_SECRET", "0123456789"}};
    nimbrel::Settings values = nimbrel::read_settings(path, fake_lookup);
    EXPECT_EQ(values.service_host, "ini.example");
    EXPECT_EQ(values.expected_service_address, "192.0.2.99");
    EXPECT_EQ(values.token_secret, "0123456789");
}

TEST(Settings, MissingFileLeavesOnlyTheEnvironment) {
    fake_environment = {{"NIMBREL_SERVICE_HOST", "env.example"}};
    nimbrel::Settings values = nimbrel::read_settings(testing::TempDir() + "no-such.ini", fake_lookup);
    EXPECT_EQ(values.service_host, "env.example");
    EXPECT_EQ(values.expected_service_address, "");
    EXPECT_FALSE(nimbrel::settings_usable(values));
}

TEST(Settings, CanonicalIpv4IsWhatInetNtopWrites) {
    struct Case {
        const char* text;
        bool canonical;
    } cases[] = {
        {"127.0.0.5", true}, {"0.0.0.0", true},    {"255.255.255.255", true}, {"127.0.0.05", false},
        {"127.0.0", false},  {"127.0.0.5.", false}, {"256.1.1.1", false},      {"1.2.3.4.5", false},
        {"", false},         {"a.b.c.d", false},    {" 1.2.3.4", false},       {"1..2.3", false},
    };
    for (const Case& c : cases) EXPECT_EQ(nimbrel::is_canonical_ipv4(c.text), c.canonical) << c.text;
}

TEST(Settings, UsableOnlyWhenAllThreeAreWellFormed) {
    struct Case {
        nimbrel::Settings values;
        bool usable;
    } cases[] = {
        {{"svc.example", "192.0.2.1", "0123456789"}, true},
        {{"svc.example", "192.0.2.1", "a b~c!d\"e#"}, true},
        {{"", "192.0.2.1", "0123456789"}, false},
        {{"svc example", "192.0.2.1", "0123456789"}, false},
        {{"svc.example\r\nX: y", "192.0.2.1", "0123456789"}, false},
        {{"svc.example", "192.000.2.1", "0123456789"}, false},
        {{"svc.example", "192.0.2.1", "012345678"}, false},
        {{"svc.example", "192.0.2.1", "01234567890"}, false},
        {{"svc.example", "192.0.2.1", "012345678\t"}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nimbrel::settings_usable(c.values), c.usable)
            << c.values.service_host << " / " << c.values.expected_service_address << " / secret";
    }
}

TEST(QueryAddress, HasItsParametersInOrder) {
    const std::string token(32, 'f');
    EXPECT_EQ(nimbrel::build_query_address("svc.example", nimbrel::QueryKind::latest_version, "10", "134", token),
              "http://svc.example/index.php?m=api&a=getVersion&only=1&uid=10&soft_id=134&token=" + token);
    EXPECT_EQ(nimbrel::build_query_address("svc.example", nimbrel::QueryKind::update, "10", "134", token),
              "http://svc.example/index.php?m=api&a=getVersion&uid=10&soft_id=134&token=" + token);
    EXPECT_EQ(nimbrel::build_query_address("h", nimbrel::QueryKind::update, "", "", token),
              "http://h/index.php?m=api&a=getVersion&uid=&soft_id=&token=" + token);
}

TEST(QueryAddress, PercentEncodesAllButUnreservedBytes) {
    struct Case {
        const char* raw;
        const char* encoded;
    } cases[] = {
        {"10", "10"},
        {"Az09-._~", "Az09-._~"},
        {"1&only=1", "1%26only%3D1"},
        {"a b#c?d/e%", "a%20b%23c%3Fd%2Fe%25"},
        {"\r\n", "%0D%0A"},
        {"\xb0\xe6", "%B0%E6"},
    };
    for (const Case& c : cases) EXPECT_EQ(nimbrel::percent_encode(c.raw), c.encoded) << c.raw;
}

}  // namespace
