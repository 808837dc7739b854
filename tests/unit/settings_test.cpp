// Settings from nimbrel.ini and the environment, and the query address.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "query_address.h"
#include "settings.h"
#include "test_folder.h"

namespace {

// The names and values fake_lookup answers with; as a namespace-level map it keeps its contents
// from one test to the next, so each test assigns or clears it before calling read_settings.
std::map<std::string, std::string> fake_environment;

// Gives read_settings its NIMBREL_* values. When the name is not in fake_environment it returns
// false and leaves value untouched; otherwise it copies the stored text into value and returns
// true.
bool fake_lookup(const char* name, std::string& value) {
    auto found = fake_environment.find(name);
    if (found == fake_environment.end()) return false;
    value = found->second;
    return true;
}

std::string write_ini(const std::string& text) {
    // Counts every call in this process, so successive files are settings-0.ini, settings-1.ini
    // and so on. A test never reads a file that an earlier test wrote.
    static int serial = 0;
    // Tests run as processes of their own, side by side: the name is this process's.
    std::string path = test_folder() + "settings-" + std::to_string(serial++) + ".ini";
    // Binary mode writes the bytes unchanged, so read_settings sees exactly the \r\n endings and
    // byte order marks that the tests put in the text.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    return path;
}

// Only keys under [nimbrel] count: the service_host in [other] is ignored. Blanks around keys and
// values are dropped, lines starting with ; or # are skipped, and \r\n line ends are accepted.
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
    // There is no NIMBREL_SERVICE_HOST, so service_host keeps the file's value. The address entry
    // replaces the file's address, and the token comes from here alone because the file has none.
    fake_environment = {{"NIMBREL_EXPECTED_SERVICE_ADDRESS", "192.0.2.99"}, {"NIMBREL_TOKEN_SECRET", "0123456789"}};
    nimbrel::Settings values = nimbrel::read_settings(path, fake_lookup);
    EXPECT_EQ(values.service_host, "ini.example");
    EXPECT_EQ(values.expected_service_address, "192.0.2.99");
    EXPECT_EQ(values.token_secret, "0123456789");
}

TEST(Settings, MissingFileLeavesOnlyTheEnvironment) {
    fake_environment = {{"NIMBREL_SERVICE_HOST", "env.example"}};
    // With no file to read, each field holds what the lookup gives or stays empty.
    nimbrel::Settings values = nimbrel::read_settings(test_folder() + "no-such.ini", fake_lookup);
    EXPECT_EQ(values.service_host, "env.example");
    EXPECT_EQ(values.expected_service_address, "");
    // Without an expected_service_address or a token_secret, the settings cannot serve the
    // queries.
    EXPECT_FALSE(nimbrel::settings_usable(values));
}

TEST(Settings, IniIsReadAsWindowsProfileFunctionsReadIt) {
    fake_environment.clear();
    // Section and key names match whatever their case. Surrounding quotes are removed, and a ;
    // after the value starts a comment. Of two lines with the same key, the first one counts.
    const std::string path = write_ini(
        "\xEF\xBB\xBF; written by a Windows editor\r\n"
        "[Nimbrel]\r\n"
        "SERVICE_HOST = \"updates.example\"   ; the service\r\n"
        "Expected_Service_Address = 192.0.2.7 ; NIMBREL_EXPECTED_SERVICE_ADDRESS\r\n"
        "# a comment of the other kind\r\n"
        "token_secret = 'ab ;cd efg' ; quoted, blanks and all\r\n"
        "service_host = second.example\r\n");  // the first occurrence counts
    std::vector<std::string> problems;
    nimbrel::Settings values = nimbrel::read_settings(path, fake_lookup, &problems);
    EXPECT_EQ(values.service_host, "updates.example");
    EXPECT_EQ(values.expected_service_address, "192.0.2.7");
    // Inside the quotes, the ; and the blanks are part of the value.
    EXPECT_EQ(values.token_secret, "ab ;cd efg");
    EXPECT_TRUE(nimbrel::settings_usable(values));
    // The streamed problems.front() is evaluated only when the expectation fails, so it is never
    // reached on an empty vector. A repeated key raises no problem.
    EXPECT_TRUE(problems.empty()) << problems.front();
}

TEST(Settings, AByteOrderMarkRightBeforeTheSectionIsSkipped) {
    // As Notepad saves a file that starts with its section.
    fake_environment.clear();
    // The section is still recognized even though the three bytes of the mark sit directly before
    // '['.
    const std::string path = write_ini("\xEF\xBB\xBF[nimbrel]\r\nservice_host = updates.example\r\n");
    std::vector<std::string> problems;
    const nimbrel::Settings values = nimbrel::read_settings(path, fake_lookup, &problems);
    EXPECT_EQ(values.service_host, "updates.example");
    EXPECT_TRUE(problems.empty()) << problems.front();
}

TEST(Settings, AnUnusableFileSaysWhyWithoutTheSecret) {
    fake_environment.clear();
    // Each case is one file's text and the single problem it must produce; name only labels a
    // failure.
    struct Case {
        const char* name;
        std::string text;
        std::string problem;
    } cases[] = {
        {"no section", "service_host = a.example\n", "has no [nimbrel] section"},
        {"unknown key", "[nimbrel]\nservice_hots = a.example\n", "unknown key \"service_hots\" in [nimbrel]"},
        {"bad address", "[nimbrel]\nexpected_service_address = 192.0.2.07\n",
         "expected_service_address is not a dotted IPv4 address without leading zeros"},
        {"blank in the host", "[nimbrel]\nservice_host = a b\n", "service_host holds a blank or a control character"},
        {"short secret", "[nimbrel]\ntoken_secret = Secret12\n", "token_secret is not exactly 10 printable ASCII characters"},
        {"tls neither on nor off", "[nimbrel]\ntls = yes\n", "tls is neither on nor off"},
        {"service_tls neither on nor off", "[nimbrel]\nservice_tls = 1\n", "service_tls is neither on nor off"},
        {"proxy without its scheme", "[nimbrel]\nproxy = Secret12.example:3128\n",
         "proxy is not off, system or an address http://host:port"},
        // A typo's line may hold the value: it is named by its number, never shown.
        {"colon for an equals sign", "[nimbrel]\n; the secret\ntoken_secret: Pq7&zX2=mV\n",
         "line 3 of [nimbrel] is not a well-formed key = value"},
        {"no equals sign at all", "[nimbrel]\n\ntoken_secret Secret12ab\n",
         "line 3 of [nimbrel] is not a well-formed key = value"},
        {"many unknown keys", "[nimbrel]\n" + [] {
             std::string lines;
             // 150000 lines with the same unknown key still give a single problem: the first key
             // is named, followed by a count of the other 149999.
             for (int i = 0; i < 150000; ++i) lines += "service_hots = a.example\n";
             return lines;
         }(), "unknown key \"service_hots\" in [nimbrel] (and 149999 more unknown keys)"},
        {"many malformed lines", "[nimbrel]\n" + std::string(1000, '\n') + [] {
             std::string lines;
             for (int i = 0; i < 5000; ++i) lines += "x: Secret12=yz\n";
             return lines;
         }(), "line 1002 of [nimbrel] is not a well-formed key = value (and 4999 more such lines)"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> problems;
        // Every case gets a file of its own. The values hold Secret12 or Pq7, and neither may show
        // up in the problem, because a problem names a key or a line number and never the value.
        nimbrel::read_settings(write_ini(c.text), fake_lookup, &problems);
        ASSERT_EQ(problems.size(), 1u) << c.name;
        EXPECT_EQ(problems[0], c.problem) << c.name;
        EXPECT_EQ(problems[0].find("Secret12"), std::string::npos) << c.name;
        EXPECT_EQ(problems[0].find("Pq7"), std::string::npos) << c.name;
    }
    // A value the environment overrides is not the file's problem.
    fake_environment = {{"NIMBREL_TOKEN_SECRET", "0123456789"}};
    std::vector<std::string> problems;
    // The environment's ten-character token_secret replaces the file's short one, so the short one
    // is not reported.
    nimbrel::read_settings(write_ini("[nimbrel]\ntoken_secret = short\n"), fake_lookup, &problems);
    EXPECT_TRUE(problems.empty());
}

TEST(Settings, TheEnvironmentsValuesAreCheckedAsTheFilesAre) {
    const std::string path = write_ini("[nimbrel]\nproxy = Secret12.example:3128\n");
    fake_environment = {{"NIMBREL_PROXY", "off"},  // overrides the file's unusable value: nothing to say of it
                        {"NIMBREL_TLS", "yes"},
                        {"NIMBREL_TOKEN_SECRET", "Secret12"},
                        {"NIMBREL_USER_AGENT", "app/1\r\nSecret12: x"},
                        {"NIMBREL_SERVICE_HOST", "updates.example"}};
    std::vector<std::string> problems, environment_problems;
    // Environment problems go to their own vector and are named by the variable, not by the key.
    const nimbrel::Settings values = nimbrel::read_settings(path, fake_lookup, &problems, &environment_problems);
    EXPECT_TRUE(problems.empty()) << problems.front();
    // Comparing whole vectors fixes the order in which read_settings reports: token secret, then
    // tls, then user agent.
    EXPECT_EQ(environment_problems,
              (std::vector<std::string>{"NIMBREL_TOKEN_SECRET is not exactly 10 printable ASCII characters",
                                        "NIMBREL_TLS is neither on nor off",
                                        "NIMBREL_USER_AGENT holds a control character; the default User-Agent is sent "
                                        "instead"}));
    // An empty user_agent result means the default User-Agent is sent, as the third problem says.
    EXPECT_EQ(nimbrel::user_agent(values), "");
    // In the file, the same: a user_agent is sent as written, up to 256 bytes.
    fake_environment.clear();
    // A value with blanks and parentheses, and a value of exactly 256 bytes, the largest length
    // accepted.
    for (const std::string& agent : {std::string("ExampleApp/2.1 (build 7)"), std::string(256, 'a')}) {
        const nimbrel::Settings fine = nimbrel::read_settings(write_ini("[nimbrel]\nuser_agent = " + agent + "\n"),
                                                              fake_lookup, &problems);
        EXPECT_TRUE(problems.empty()) << agent;
        EXPECT_EQ(nimbrel::user_agent(fine), agent);
    }
    // One byte over the limit gives the single problem below. The vector is reused from the loop,
    // where it stayed empty.
    nimbrel::read_settings(write_ini("[nimbrel]\nuser_agent = " + std::string(257, 'a') + "\n"), fake_lookup, &problems);
    EXPECT_EQ(problems, std::vector<std::string>{"user_agent is longer than 256 bytes; the default User-Agent is sent instead"});
}

TEST(Settings, OnlyARegularFileIsRead) {
    fake_environment.clear();
    const std::string fifo = test_folder() + "settings-fifo.ini";
    std::remove(fifo.c_str());
    // Any FIFO left by an earlier run is removed above, so mkfifo does not fail on an existing
    // name.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> problems;
    // Opening a FIFO for reading blocks until a writer opens it. read_settings therefore has to
    // refuse it by its type before opening it, or this call would hang.
    nimbrel::Settings values = nimbrel::read_settings(fifo, fake_lookup, &problems);  // must not wait for a writer
    EXPECT_EQ(values.service_host, "");
    ASSERT_EQ(problems.size(), 1u);
    // The problem text carries no path.
    EXPECT_EQ(problems[0], "is not a regular file; not read");
    std::remove(fifo.c_str());
    // A directory is refused in the same way.
    nimbrel::read_settings(test_folder(), fake_lookup, &problems);
    EXPECT_EQ(problems, std::vector<std::string>{"is not a regular file; not read"});
}

TEST(Settings, TlsIsOffUnlessTurnedOn) {
    struct Case {
        const char* value;
        nimbrel::TlsMode mode;
    } cases[] = {{"", nimbrel::TlsMode::off}, {"off", nimbrel::TlsMode::off}, {"OFF", nimbrel::TlsMode::off},
                 {"on", nimbrel::TlsMode::on}, {"On", nimbrel::TlsMode::on}, {"yes", nimbrel::TlsMode::invalid},
                 {"1", nimbrel::TlsMode::invalid}};
    for (const Case& c : cases) {
        // The fields in order are service_host, expected_service_address, token_secret, tls,
        // service_tls, proxy and user_agent; here c.value goes to tls.
        nimbrel::Settings values{"svc.example", "192.0.2.1", "0123456789", c.value, "", "", ""};
        EXPECT_EQ(nimbrel::tls_mode(values), c.mode) << c.value;
        EXPECT_TRUE(nimbrel::settings_usable(values)) << "tls has no say over the queries: " << c.value;
        // service_tls reads the same values, and fails the queries closed when it is neither.
        nimbrel::Settings service{"svc.example", "192.0.2.1", "0123456789", "", c.value, "", ""};
        EXPECT_EQ(nimbrel::service_tls_mode(service), c.mode) << c.value;
        // Only an invalid mode changes usability: empty, off and on all leave the settings usable.
        EXPECT_EQ(nimbrel::settings_usable(service), c.mode != nimbrel::TlsMode::invalid) << c.value;
    }
}

// Canonical means the four-part decimal form that inet_ntop produces. Each part is 0 to 255 with
// no leading zero, and there are no blanks, no empty part and nothing after the fourth part.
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

TEST(Settings, UsableOnlyWhenTheServiceSettingsAreWellFormed) {
    struct Case {
        nimbrel::Settings values;
        bool usable;
    } cases[] = {
        {{"svc.example", "192.0.2.1", "0123456789", "", "", "", ""}, true},
        {{"svc.example", "192.0.2.1", "a b~c!d\"e#", "", "", "", ""}, true},
        {{"", "192.0.2.1", "0123456789", "", "", "", ""}, false},
        {{"svc example", "192.0.2.1", "0123456789", "", "", "", ""}, false},
        {{"svc.example\r\nX: y", "192.0.2.1", "0123456789", "", "", "", ""}, false},
        {{"svc.example", "192.000.2.1", "0123456789", "", "", "", ""}, false},
        {{"svc.example", "192.0.2.1", "012345678", "", "", "", ""}, false},
        {{"svc.example", "192.0.2.1", "01234567890", "", "", "", ""}, false},
        {{"svc.example", "192.0.2.1", "012345678\t", "", "", "", ""}, false},
        // A proxy that cannot be used stops the queries too: they would go nowhere else.
        {{"svc.example", "192.0.2.1", "0123456789", "", "", "system", ""}, true},
        {{"svc.example", "192.0.2.1", "0123456789", "", "", "http://proxy.example:3128", ""}, true},
        {{"svc.example", "192.0.2.1", "0123456789", "", "", "proxy.example:3128", ""}, false},
        // An unusable User-Agent gives way to the default: the queries still run.
        {{"svc.example", "192.0.2.1", "0123456789", "", "", "", "agent\r\nX-Injected: 1"}, true},
    };
    // The failure message prints the host and the address, but shows the word secret rather than
    // the token.
    for (const Case& c : cases) {
        EXPECT_EQ(nimbrel::settings_usable(c.values), c.usable)
            << c.values.service_host << " / " << c.values.expected_service_address << " / secret";
    }
}

TEST(QueryAddress, HasItsParametersInOrder) {
    const std::string token(32, 'f');
    // latest_version adds only=1 after a=getVersion and update leaves it out; the other parameters
    // keep the same order in both.
    EXPECT_EQ(nimbrel::build_query_address("svc.example", nimbrel::QueryKind::latest_version, "10", "134", token),
              "http://svc.example/index.php?m=api&a=getVersion&only=1&uid=10&soft_id=134&token=" + token);
    EXPECT_EQ(nimbrel::build_query_address("svc.example", nimbrel::QueryKind::update, "10", "134", token),
              "http://svc.example/index.php?m=api&a=getVersion&uid=10&soft_id=134&token=" + token);
    // Empty uid and soft_id still appear as keys, with nothing after the equals sign.
    EXPECT_EQ(nimbrel::build_query_address("h", nimbrel::QueryKind::update, "", "", token),
              "http://h/index.php?m=api&a=getVersion&uid=&soft_id=&token=" + token);
}

// Letters, digits and - . _ ~ pass unchanged. Every other byte, including bytes above 0x7F,
// becomes % followed by two uppercase hex digits, so 1&only=1 turns into 1%26only%3D1 and cannot
// add a parameter.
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
