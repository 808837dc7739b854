// The proxy: the setting, the system's proxy by each platform's rules, and
// both channels through a scripted proxy, whose own failures never lead to
// a direct connection.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "console_texts.h"
#include "download.h"
#include "download_hops.h"
#include "download_resume.h"
#include "expected_requests.h"
#include "file_text.h"
#include "platform/platform.h"
#include "proxy.h"
#include "proxy_sign_in.h"
#include "scripted_peer.h"
#include "service_channel.h"
#include "net/stall_watch.h"
#include "stdout_capture.h"
#include "test_environment.h"
#include "test_folder.h"

namespace {

using nimbrel::ProxyMode;
using nimbrel::ProxyRoute;
using peer::Script;
using peer::ScriptedPeer;

constexpr unsigned kProxyPort = 3128;
const std::string kProxySetting = "http://proxy.nimbrel.test:3128";
const std::string kConnectFailed = nimbrel::texts::kConnectFailed;
const std::string kIncomplete = nimbrel::texts::kDownloadIncomplete;
const std::string kAddressInvalid = nimbrel::texts::kAddressInvalid;
const std::string kUrl = "http://files.nimbrel.test/downes/tavo.rar";

std::string describe(const ProxyRoute& route) {
    switch (route.kind) {
        case ProxyRoute::Kind::direct:
            return "direct";
        case ProxyRoute::Kind::unusable:
            return "refused";
        case ProxyRoute::Kind::proxy:
            break;
    }
    return route.address.host + ":" + std::to_string(route.address.port);
}

TEST(ProxySetting, IsOffSystemOrAnHttpAddressWithItsPort) {
    struct Case {
        const char* value;
        ProxyMode mode;
        const char* host;
        unsigned port;
    } cases[] = {
        {"", ProxyMode::off, "", 0},
        {"off", ProxyMode::off, "", 0},
        {"OFF", ProxyMode::off, "", 0},
        {"system", ProxyMode::system, "", 0},
        {"System", ProxyMode::system, "", 0},
        {"http://proxy.example:3128", ProxyMode::address, "proxy.example", 3128},
        {"HTTP://10.0.0.1:8080/", ProxyMode::address, "10.0.0.1", 8080},
        {"http://proxy_1.corp-net.example:1", ProxyMode::address, "proxy_1.corp-net.example", 1},
        {"http://proxy.example:65535", ProxyMode::address, "proxy.example", 65535},
        {"http://proxy.example", ProxyMode::invalid, "", 0},
        {"http://proxy.example:", ProxyMode::invalid, "", 0},
        {"proxy.example:3128", ProxyMode::invalid, "", 0},
        {"https://proxy.example:3128", ProxyMode::invalid, "", 0},
        {"socks5://proxy.example:1080", ProxyMode::invalid, "", 0},
        {"http://user:secret@proxy.example:3128", ProxyMode::address, "proxy.example", 3128},
        {"http://:secret@proxy.example:3128", ProxyMode::invalid, "", 0},
        {"http://user:%4@proxy.example:3128", ProxyMode::invalid, "", 0},
        {"http://proxy.example:0", ProxyMode::invalid, "", 0},
        {"http://proxy.example:65536", ProxyMode::invalid, "", 0},
        {"http://proxy.example:31 28", ProxyMode::invalid, "", 0},
        {"http://proxy.example:3128/path", ProxyMode::invalid, "", 0},
        {"http://:3128", ProxyMode::invalid, "", 0},
        {"http://[::1]:3128", ProxyMode::address, "::1", 3128},
        {"http://[2001:db8::7]:8080/", ProxyMode::address, "2001:db8::7", 8080},
        {"http://[::1]", ProxyMode::invalid, "", 0},
        {"http://::1:3128", ProxyMode::invalid, "", 0},
        {"http://[::1:3128", ProxyMode::invalid, "", 0},
        {"http://[proxy.example]:3128", ProxyMode::invalid, "", 0},
        {"http://[::1]x:3128", ProxyMode::invalid, "", 0},
        {"http://pro xy:3128", ProxyMode::invalid, "", 0},
        {"direct", ProxyMode::invalid, "", 0},
    };
    for (const Case& c : cases) {
        nimbrel::ProxyAddress address;
        EXPECT_EQ(nimbrel::proxy_mode(c.value, &address), c.mode) << c.value;
        if (c.mode != ProxyMode::address) continue;
        EXPECT_EQ(address.host, c.host) << c.value;
        EXPECT_EQ(address.port, c.port) << c.value;
    }
}

TEST(ProxySetting, CredentialsInTheProxysAddressArePercentDecoded) {
    struct Case {
        const char* value;
        const char* user;
        const char* password;
    } cases[] = {
        {"http://user:secret@proxy.example:3128", "user", "secret"},
        {"http://us%40er:p%3As%25s@proxy.example:3128/", "us@er", "p:s%s"},
        {"http://user@proxy.example:3128", "user", ""},
        {"HTTP://Corp%5CUser:pass%20word@10.0.0.1:8080", "Corp\\User", "pass word"},
    };
    for (const Case& c : cases) {
        nimbrel::ProxyAddress address;
        ASSERT_EQ(nimbrel::proxy_mode(c.value, &address), ProxyMode::address) << c.value;
        EXPECT_TRUE(address.has_credentials) << c.value;
        EXPECT_EQ(address.user, c.user) << c.value;
        EXPECT_EQ(address.password, c.password) << c.value;
    }
    nimbrel::ProxyAddress plain;
    ASSERT_EQ(nimbrel::proxy_mode("http://proxy.example:3128", &plain), ProxyMode::address);
    EXPECT_FALSE(plain.has_credentials);
}

std::map<std::string, std::string> variables;

bool fake_lookup(const char* name, std::string& value) {
    auto found = variables.find(name);
    if (found == variables.end()) return false;
    value = found->second;
    return true;
}

TEST(ProxyFromEnvironment, ReadsTheVariablesAsCurlDoes) {
    const std::map<std::string, std::string> http_proxy = {{"http_proxy", "http://p.example:3128"}};
    auto with = [&](std::map<std::string, std::string> more) {
        more.insert(http_proxy.begin(), http_proxy.end());
        return more;
    };
    struct Case {
        const char* name;
        std::map<std::string, std::string> variables;
        bool https;
        const char* host;
        std::string route;
    } cases[] = {
        {"nothing set", {}, false, "files.nimbrel.test", "direct"},
        {"http_proxy", http_proxy, false, "files.nimbrel.test", "p.example:3128"},
        {"HTTP_PROXY is not read", {{"HTTP_PROXY", "http://p.example:3128"}}, false, "files.nimbrel.test", "direct"},
        {"http_proxy is not for https", http_proxy, true, "files.nimbrel.test", "direct"},
        {"https_proxy", {{"https_proxy", "p.example:8443"}}, true, "files.nimbrel.test", "p.example:8443"},
        {"HTTPS_PROXY", {{"HTTPS_PROXY", "HTTP://P.example:3129/"}}, true, "files.nimbrel.test", "P.example:3129"},
        {"https_proxy before HTTPS_PROXY", {{"https_proxy", "a.example:1"}, {"HTTPS_PROXY", "b.example:2"}}, true,
         "files.nimbrel.test", "a.example:1"},
        {"https_proxy is not for http", {{"https_proxy", "p.example:8443"}}, false, "files.nimbrel.test", "direct"},
        {"no port: curl's 1080", {{"http_proxy", "p.example"}}, false, "files.nimbrel.test", "p.example:1080"},
        {"credentials are not used", {{"http_proxy", "http://user:secret@p.example:3128"}}, false,
         "files.nimbrel.test", "p.example:3128"},
        {"empty names no proxy", {{"http_proxy", " "}}, false, "files.nimbrel.test", "direct"},
        {"an https proxy", {{"https_proxy", "https://p.example:443"}}, true, "files.nimbrel.test", "refused"},
        {"a socks proxy", {{"http_proxy", "socks5://p.example:1080"}}, false, "files.nimbrel.test", "refused"},
        {"a port that is none", {{"http_proxy", "p.example:99999"}}, false, "files.nimbrel.test", "refused"},
        {"no_proxy names the host", with({{"no_proxy", "files.nimbrel.test"}}), false, "files.nimbrel.test", "direct"},
        {"no_proxy names its domain", with({{"no_proxy", "nimbrel.test"}}), false, "files.nimbrel.test", "direct"},
        {"with a leading dot", with({{"no_proxy", ".nimbrel.test"}}), false, "files.nimbrel.test", "direct"},
        {"in another case", with({{"no_proxy", "FILES.Nimbrel.Test"}}), false, "files.nimbrel.test", "direct"},
        {"in a list", with({{"no_proxy", "other.example, nimbrel.test"}}), false, "files.nimbrel.test", "direct"},
        {"every host", with({{"no_proxy", "*"}}), false, "files.nimbrel.test", "direct"},
        {"NO_PROXY", with({{"NO_PROXY", "nimbrel.test"}}), false, "files.nimbrel.test", "direct"},
        {"no_proxy before NO_PROXY", with({{"no_proxy", ""}, {"NO_PROXY", "nimbrel.test"}}), false,
         "files.nimbrel.test", "p.example:3128"},
        {"not at a dot", with({{"no_proxy", "les.nimbrel.test"}}), false, "files.nimbrel.test", "p.example:3128"},
        {"another domain", with({{"no_proxy", "nimbrel.example"}}), false, "files.nimbrel.test", "p.example:3128"},
        {"an address only itself", with({{"no_proxy", "0.0.7"}}), false, "127.0.0.7", "p.example:3128"},
        {"an address itself", with({{"no_proxy", "127.0.0.7"}}), false, "127.0.0.7", "direct"},
        {"an IPv6 address itself", with({{"no_proxy", "::1"}}), false, "::1", "direct"},
        {"in its brackets", with({{"no_proxy", "localhost, [::1]"}}), false, "::1", "direct"},
        {"another IPv6 address", with({{"no_proxy", "::2"}}), false, "::1", "p.example:3128"},
        {"no domain of an IPv6 address", with({{"no_proxy", ":1"}}), false, "::1", "p.example:3128"},
        {"an IPv6 proxy", {{"http_proxy", "http://[::1]:3128"}}, false, "files.nimbrel.test", "::1:3128"},
        {"an IPv6 proxy without a port", {{"http_proxy", "[::1]"}}, false, "files.nimbrel.test", "::1:1080"},
    };
    for (const Case& c : cases) {
        variables = c.variables;
        EXPECT_EQ(describe(nimbrel::proxy_from_environment(c.https, c.host, fake_lookup)), c.route) << c.name;
    }
    variables.clear();
}

TEST(ProxyFromUserSettings, TakesThemAsAWinHttpProgramDoes) {
    using Note = ProxyRoute::Note;
    struct Case {
        const char* name;
        nimbrel::UserProxySettings user;
        bool https;
        const char* host;
        std::string route;
        Note note;
    } cases[] = {
        {"none", {false, "", ""}, false, "files.nimbrel.test", "direct", Note::none},
        {"one for every scheme", {false, "p.example:3128", ""}, false, "files.nimbrel.test", "p.example:3128", Note::none},
        {"one for every scheme, https", {false, "p.example:3128", ""}, true, "files.nimbrel.test", "p.example:3128",
         Note::none},
        {"no port: 80", {false, "p.example", ""}, false, "files.nimbrel.test", "p.example:80", Note::none},
        {"with its scheme", {false, "http://p.example:3128", ""}, false, "files.nimbrel.test", "p.example:3128",
         Note::none},
        {"per scheme, http", {false, "http=h.example:3128;https=s.example:3129", ""}, false, "files.nimbrel.test",
         "h.example:3128", Note::none},
        {"per scheme, https", {false, "http=h.example:3128; https=s.example:3129", ""}, true, "files.nimbrel.test",
         "s.example:3129", Note::none},
        {"no entry for https", {false, "http=h.example:3128", ""}, true, "files.nimbrel.test", "direct", Note::none},
        {"only kinds not spoken", {false, "ftp=f.example:21;socks=s.example:1080", ""}, false, "files.nimbrel.test",
         "direct", Note::none},
        {"an https proxy", {false, "https=https://s.example:443", ""}, true, "files.nimbrel.test", "refused",
         Note::unusable_system_proxy},
        {"bypassed by a pattern", {false, "p.example:3128", "*.nimbrel.test"}, false, "files.nimbrel.test", "direct",
         Note::none},
        {"not the pattern's own domain", {false, "p.example:3128", "*.nimbrel.test"}, false, "nimbrel.test",
         "p.example:3128", Note::none},
        {"bypassed by name, in any case", {false, "p.example:3128", "other;FILES.nimbrel.test"}, false,
         "files.nimbrel.test", "direct", Note::none},
        {"bypassed addresses", {false, "p.example:3128", "10.*; 127.0.0.*"}, false, "127.0.0.7", "direct", Note::none},
        {"stars inside a pattern", {false, "p.example:3128", "f*s.*BREL.t*"}, false, "files.nimbrel.test", "direct",
         Note::none},
        {"a pattern short of the end", {false, "p.example:3128", "*.nimbrel.tes"}, false, "files.nimbrel.test",
         "p.example:3128", Note::none},
        {"<local>: a name without a dot", {false, "p.example:3128", "<local>"}, false, "intranet", "direct", Note::none},
        {"<local>: not a name with one", {false, "p.example:3128", "<local>"}, false, "files.nimbrel.test",
         "p.example:3128", Note::none},
        // A script is the system's business (system_proxy): these are the named proxies alone.
        {"automatic, nothing named", {true, "", ""}, false, "files.nimbrel.test", "direct", Note::none},
        {"automatic, and a proxy named", {true, "p.example:3128", ""}, false, "files.nimbrel.test", "p.example:3128",
         Note::none},
    };
    for (const Case& c : cases) {
        const ProxyRoute route = nimbrel::proxy_from_user_settings(c.user, c.https, c.host);
        EXPECT_EQ(describe(route), c.route) << c.name;
        EXPECT_EQ(route.note, c.note) << c.name;
    }
}

// A route and its fallbacks: "a:1 | direct | b:2".
std::string describe_all(const ProxyRoute& route) {
    std::string text = describe(route);
    for (const ProxyRoute& next : route.fallbacks) text += " | " + describe(next);
    return text;
}

TEST(ProxyFromScriptAnswer, TakesTheEntriesInTheirOrder) {
    struct Case {
        const char* list;
        std::string routes;
    } cases[] = {
        {"DIRECT", "direct"},
        {"p.example:3128", "p.example:3128"},
        {"p.example:3128;q.example:8080", "p.example:3128 | q.example:8080"},
        {"PROXY p.example:3128; PROXY q.example; DIRECT", "p.example:3128 | q.example:80 | direct"},
        {"proxy p.example:3128;direct", "p.example:3128 | direct"},
        {"SOCKS s.example:1080; PROXY p.example:3128", "p.example:3128"},
        {"HTTPS h.example:443;DIRECT", "direct"},
        {" ; p.example:3128 ;; ", "p.example:3128"},
        {"SOCKS s.example:1080", "refused"},
        {"", "refused"},
        {"p.example:99999", "refused"},
    };
    for (const Case& c : cases) EXPECT_EQ(describe_all(nimbrel::proxy_from_script_answer(c.list)), c.routes) << c.list;
}

nimbrel::Settings settings_with(const std::string& proxy, const std::string& tls = "off") {
    nimbrel::Settings values{env::kServiceHost, env::kServiceAddress, env::kTokenSecret, tls, "off", proxy, ""};
    return values;
}

// The platform's own variables, set for one test and restored after it.
class SystemVariables {
public:
    SystemVariables(std::initializer_list<std::pair<const char*, const char*>> set) {
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
            const char* value = std::getenv(name);
            if (value != nullptr) saved_.emplace_back(name, value);
            unsetenv(name);
        }
        for (const auto& variable : set) setenv(variable.first, variable.second, 1);
    }
    ~SystemVariables() {
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) unsetenv(name);
        for (const auto& variable : saved_) setenv(variable.first.c_str(), variable.second.c_str(), 1);
    }

private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(ChooseProxy, FollowsTheSetting) {
    const SystemVariables system({{"http_proxy", "http://p.example:3128"}, {"no_proxy", "svc.nimbrel.test"}});
    struct Case {
        std::string setting;
        const char* host;
        std::string route;
    } cases[] = {
        {"off", "files.nimbrel.test", "direct"},
        {"", "files.nimbrel.test", "direct"},
        // One proxy for every host: the system's exceptions are the system's.
        {kProxySetting, "svc.nimbrel.test", "proxy.nimbrel.test:3128"},
        {"proxy.nimbrel.test:3128", "files.nimbrel.test", "refused"},
        {"system", "files.nimbrel.test", "p.example:3128"},
        {"system", "svc.nimbrel.test", "direct"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describe(nimbrel::choose_proxy(settings_with(c.setting), "http://" + std::string(c.host) + "/f", false, c.host)), c.route)
            << c.setting << " for " << c.host;
    }
}

TEST(ProxyNotes, EachNoteIsSaidOnceOfItsOwn) {
    // Each test runs in a process of its own: nothing was said before.
    using Note = ProxyRoute::Note;
    StdoutCapture errors(stderr);
    nimbrel::say_note_once(Note::script_failed);
    const std::string first = errors.text();
    nimbrel::say_note_once(Note::unusable_system_proxy);
    const std::string both = errors.text();
    for (Note note : {Note::script_failed, Note::unusable_system_proxy, Note::none}) nimbrel::say_note_once(note);
    EXPECT_FALSE(first.empty());
    EXPECT_GT(both.size(), first.size()) << "the second note was not said";
    EXPECT_EQ(errors.text(), both) << "a note was said twice";
}

TEST(AbsoluteForm, IsTheAddressWithoutItsFragmentAndWithAPath) {
    struct Case {
        const char* address;
        const char* target;
    } cases[] = {
        {"http://files.example/downes/tavo.rar", "http://files.example/downes/tavo.rar"},
        {"http://files.example/get.rar?x=1#top", "http://files.example/get.rar?x=1"},
        {"https://files.example:8443/a", "https://files.example:8443/a"},
        {"http://files.example", "http://files.example/"},
        {"http://files.example#top", "http://files.example/"},
        {"http://files.example/a#b/c", "http://files.example/a"},
        {"http://files.example?x=1", "http://files.example/?x=1"},
        {"http://files.example:8080?x=/y#z", "http://files.example:8080/?x=/y"},
    };
    for (const Case& c : cases) EXPECT_EQ(nimbrel::absolute_form(c.address), c.target) << c.address;
}

// Every exchange pairs its start-up with a clean-up and closes its socket;
// the origin is never reached except where the route is direct.
class ThroughAProxy : public ::testing::Test {
protected:
    void SetUp() override {
        before_ = nimbrel::shim::counters();
        folder_ = test_folder() + "proxy/";
        mkdir(folder_.c_str(), 0700);
        target_ = folder_ + "001.rar";
        write_file(target_, "old content");
    }
    void TearDown() override {
        const nimbrel::shim::Counters after = nimbrel::shim::counters();
        EXPECT_EQ(after.startups - before_.startups, after.cleanups - before_.cleanups);
        EXPECT_EQ(after.open_sockets, before_.open_sockets);
        for (const std::string& name : entries_of(folder_)) {
            EXPECT_EQ(name, "001.rar") << "left behind";
            std::remove((folder_ + name).c_str());
        }
        EXPECT_EQ(rmdir(folder_.c_str()), 0);
        nimbrel::testing::set_stall_window_ms(nimbrel::kStallWindowMs);
    }
    int download(const std::string& url, const nimbrel::Settings& values) {
        StdoutCapture capture;
        const int result = nimbrel::download_to_file(url.c_str(), target_.c_str(), nullptr, nullptr, values);
        trace_ = capture.text();
        return result;
    }
    long sockets_made() const { return nimbrel::shim::counters().sockets_made - before_.sockets_made; }

    nimbrel::shim::Counters before_{};
    std::string folder_;
    std::string target_;
    std::string trace_;
};

// A proxy that wants credentials.
Script authentication_required() {
    return peer::reply(
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"corp\"\r\n"
        "Content-Length: 6\r\n\r\ndenied");
}

Script file_reply(const std::string& body) {
    return peer::reply("HTTP/1.1 200 OK\r\nVia: 1.1 proxy\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body);
}

TEST_F(ThroughAProxy, ADownloadSendsTheWholeAddressAndTheSameHostLine) {
    struct Case {
        const char* url;
        std::string target;
        const char* host_line;
        const char* trace;
    } cases[] = {
        {"http://files.nimbrel.test/downes/tavo.rar", "http://files.nimbrel.test/downes/tavo.rar",
         "files.nimbrel.test:80", "port 80"},
        {"http://files.nimbrel.test/downes/tavo.rar?v=2#top", "http://files.nimbrel.test/downes/tavo.rar?v=2",
         "files.nimbrel.test:80", "port 80"},
        // With tls off an https address is handed on as it is, in clear text, as it always went.
        {"https://files.nimbrel.test/downes/tavo.rar", "https://files.nimbrel.test/downes/tavo.rar",
         "files.nimbrel.test:443", "port 443"},
        // The proxy takes the host and port from the target: the Host line names the same ones.
        {"http://files.nimbrel.test:8080/f.bin", "http://files.nimbrel.test:8080/f.bin", "files.nimbrel.test:8080",
         "port 80"},
        {"http://files.nimbrel.test?x=1", "http://files.nimbrel.test/?x=1", "files.nimbrel.test:80", "port 80"},
        {"http://[::1]/f.bin", "http://[::1]/f.bin", "[::1]:80", "port 80"},
        {"http://[::1]:8080/f.bin", "http://[::1]:8080/f.bin", "[::1]:8080", "port 80"},
    };
    ScriptedPeer origin(env::kFilesAddress, file_reply("direct"));
    for (const Case& c : cases) {
        write_file(target_, "old content");
        ScriptedPeer proxy(env::kProxyAddress, file_reply("proxied"), kProxyPort);
        EXPECT_EQ(download(c.url, settings_with(kProxySetting)), 1) << c.url;
        EXPECT_EQ(trace_, c.trace) << c.url;
        EXPECT_EQ(read_file(target_), "proxied") << c.url;
        EXPECT_EQ(proxy.request(), expected::download_request(c.target, c.host_line)) << c.url;
    }
    EXPECT_EQ(origin.connections(), 0);
}

TEST_F(ThroughAProxy, AnIpv6ProxyAndAnIpv6TunnelAreWrittenInBrackets) {
    ScriptedPeer proxy("::1", file_reply("proxied"), kProxyPort);
    EXPECT_EQ(download(kUrl, settings_with("http://[::1]:3128")), 1);
    EXPECT_EQ(read_file(target_), "proxied");
    EXPECT_EQ(proxy.request(), expected::download_request(kUrl, "files.nimbrel.test:80"));
    // A tunnel to an IPv6 address: CONNECT names it in brackets (the proxy
    // then ends the tunnel, so no TLS follows).
    ScriptedPeer tunnel(env::kProxyAddress, peer::reply("HTTP/1.1 200 Connection established\r\n\r\n"), kProxyPort);
    EXPECT_EQ(download("https://[::1]:8443/f.bin", settings_with(kProxySetting, "on")), 0);
    EXPECT_EQ(tunnel.request(), "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n");
    EXPECT_EQ(trace_, "port 8443" + kConnectFailed);
    EXPECT_EQ(read_file(target_), "proxied");
}

TEST_F(ThroughAProxy, CredentialsInAnAddressAreNeverSent) {
    ScriptedPeer origin(env::kFilesAddress, file_reply("direct"));
    ScriptedPeer origin_tls(env::kFilesAddress, file_reply("direct"), 443);
    struct Case {
        const char* url;
        std::string proxy;
        const char* tls;
        std::string trace;
    } cases[] = {
        {"http://user:pw@files.nimbrel.test/f.bin", "off", "off", "port 80"},
        {"http://user:pw@files.nimbrel.test/f.bin", kProxySetting, "off", "port 80"},
        {"http://user@files.nimbrel.test:8080/f.bin", kProxySetting, "off", "port 80"},
        {"https://bob@files.nimbrel.test/f.bin", kProxySetting, "on", "port 443"},
    };
    for (const Case& c : cases) {
        write_file(target_, "old content");
        ScriptedPeer proxy(env::kProxyAddress, file_reply("proxied"), kProxyPort);
        EXPECT_EQ(download(c.url, settings_with(c.proxy, c.tls)), 0) << c.url << " " << c.proxy;
        EXPECT_EQ(trace_, c.trace + kAddressInvalid) << c.url << " " << c.proxy;
        EXPECT_EQ(proxy.connections(), 0) << c.url << " " << c.proxy;
    }
    // A redirect to an address with credentials is not followed, with a proxy or without.
    for (const std::string& proxy_setting : {std::string("off"), kProxySetting}) {
        const Script redirect =
            peer::reply("HTTP/1.1 302 Found\r\nLocation: http://user:pw@files.nimbrel.test/m/a.bin\r\n\r\n");
        ScriptedPeer proxy(env::kProxyAddress, redirect, kProxyPort);
        ScriptedPeer files2("127.0.0.10", redirect);
        EXPECT_EQ(download("http://files2.nimbrel.test/a.bin", settings_with(proxy_setting)), -3) << proxy_setting;
        EXPECT_EQ(trace_, "port 80" + kAddressInvalid) << proxy_setting;
        EXPECT_EQ(proxy.connections() + files2.connections(), 1) << proxy_setting;
    }
    EXPECT_EQ(read_file(target_), "old content");
    EXPECT_EQ(origin.connections() + origin_tls.connections(), 0);
}

TEST_F(ThroughAProxy, TheTargetLimitIsOnTheTargetAsSent) {
    // Through a proxy the target is the whole address: longer by the scheme and host.
    const std::string origin_target = "/f?" + std::string(7990, 'q');
    const std::string url = "http://files.nimbrel.test" + origin_target;
    ScriptedPeer proxy(env::kProxyAddress, file_reply("proxied"), kProxyPort);
    EXPECT_EQ(download(url, settings_with(kProxySetting)), 0);
    EXPECT_EQ(trace_, "port 80" + kAddressInvalid);
    EXPECT_EQ(proxy.connections(), 0);
    ScriptedPeer origin(env::kFilesAddress, file_reply("direct"));
    EXPECT_EQ(download(url, settings_with("off")), 1);
    EXPECT_EQ(origin.request(), expected::download_request(origin_target, "files.nimbrel.test:80"));
}

TEST_F(ThroughAProxy, AResumeGoesThroughTheSameProxy) {
    const std::string body = std::string(1000, 'a') + std::string(1000, 'b');
    ScriptedPeer origin(env::kFilesAddress, file_reply("direct"));
    ScriptedPeer proxy(env::kProxyAddress,
                       std::vector<Script>{peer::reply("HTTP/1.1 200 OK\r\nContent-Length: 2000\r\nAccept-Ranges: bytes\r\n"
                                                       "ETag: \"e1\"\r\n\r\n" + body.substr(0, 1000)),
                                           peer::reply("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1000-1999/2000\r\n"
                                                       "Content-Length: 1000\r\nETag: \"e1\"\r\n\r\n" + body.substr(1000))},
                       kProxyPort);
    EXPECT_EQ(download(kUrl, settings_with(kProxySetting)), 1) << trace_;
    EXPECT_EQ(read_file(target_), body);
    const std::string request = expected::download_request(kUrl, "files.nimbrel.test:80");
    EXPECT_EQ(proxy.request(1), request.substr(0, request.size() - 2) + "Range: bytes=1000-\r\nIf-Range: \"e1\"\r\n\r\n");
    EXPECT_EQ(origin.connections(), 0);
}

// The proxy the callback below stops, so that a resume finds it gone.
ScriptedPeer* proxy_to_stop = nullptr;
void stop_the_proxy(std::int32_t) {
    if (proxy_to_stop != nullptr) proxy_to_stop->stop();
    proxy_to_stop = nullptr;
}

TEST_F(ThroughAProxy, AResumeThroughAScriptsListEndsWithAResultAndAsksNoOtherEntry) {
    // The first entry of a configuration script's list serves a body that breaks, and is gone when
    // the resume comes: the resume goes by the route that was reached or not at all.
    const std::string body(3000, 'r');
    ScriptedPeer proxy(env::kProxyAddress,
                       peer::reply("HTTP/1.1 200 OK\r\nContent-Length: 3000\r\nAccept-Ranges: bytes\r\n"
                                   "ETag: \"v1\"\r\n\r\n" + body.substr(0, 1000)),
                       kProxyPort);
    ScriptedPeer proxy2("127.0.0.32", file_reply(body), kProxyPort);
    const nimbrel::Settings values = settings_with(kProxySetting);
    nimbrel::Hop hop;
    ASSERT_TRUE(nimbrel::make_hop(hop, kUrl, values));
    hop.proxy.fallbacks = {nimbrel::proxy_from_script_answer("PROXY proxy2.nimbrel.test:3128")};
    std::unique_ptr<nimbrel::Connection> connection;
    std::unique_ptr<nimbrel::ResponseReader> reader;
    int result = 0;
    {
        nimbrel::PartialFile partial;
        bool sent = false;
        StdoutCapture capture;
        ASSERT_EQ(nimbrel::follow_redirects(hop, values, connection, reader, &partial, target_, sent), 1);
        proxy_to_stop = &proxy;
        nimbrel::BodyRules rules;
        rules.progress = stop_the_proxy;
        result = nimbrel::transfer_body(hop, connection, reader, partial, rules);
        trace_ = capture.text();
    }
    EXPECT_EQ(result, -3);
    EXPECT_EQ(trace_, kConnectFailed);
    EXPECT_EQ(proxy2.connections(), 0);
    EXPECT_EQ(read_file(target_), "old content");
}

TEST_F(ThroughAProxy, RedirectsGoThroughTheSameProxy) {
    ScriptedPeer origin(env::kFilesAddress, file_reply("direct"));
    ScriptedPeer mirror("127.0.0.10", file_reply("direct"));
    ScriptedPeer proxy(env::kProxyAddress,
                       std::vector<Script>{peer::reply("HTTP/1.1 302 Found\r\nLocation: http://files2.nimbrel.test/m/a.bin"
                                                       "\r\nContent-Length: 0\r\n\r\n"),
                                           peer::reply("HTTP/1.1 301 Moved\r\nLocation: /m/b.bin\r\n\r\n"),
                                           file_reply("proxied")},
                       kProxyPort);
    EXPECT_EQ(download(kUrl, settings_with(kProxySetting)), 1);
    EXPECT_EQ(read_file(target_), "proxied");
    EXPECT_EQ(proxy.request(1), expected::download_request("http://files2.nimbrel.test/m/a.bin", "files2.nimbrel.test:80"));
    EXPECT_EQ(proxy.request(2), expected::download_request("http://files2.nimbrel.test/m/b.bin", "files2.nimbrel.test:80"));
    EXPECT_EQ(origin.connections() + mirror.connections(), 0);
}

TEST_F(ThroughAProxy, TheProxysFailuresNeverGoDirect) {
    const Script authentication = authentication_required();
    const Script forbidden = peer::reply("HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    Script forbidden_kept_open = forbidden;
    forbidden_kept_open.ending = peer::Ending::stall;
    // Should a refusal open the tunnel, a silent proxy would hold the handshake for no longer than this.
    nimbrel::testing::set_stall_window_ms(1000);
    struct Case {
        const char* name;
        std::string setting;
        std::string url;
        std::string tls;
        const Script* proxy_script;  // null: nothing listens there
        int result;
        std::string trace;
        std::string request;  // what the proxy is asked, when it listens
    } cases[] = {
        {"the proxy is down", kProxySetting, kUrl, "off", nullptr, 0, "port 80" + kConnectFailed, ""},
        {"the proxy's name does not resolve", "http://nowhere.nimbrel.test:3128", kUrl, "off", nullptr, 0,
         "port 80" + kConnectFailed, ""},
        {"the proxy asks for credentials", kProxySetting, kUrl, "off", &authentication, -3, "port 80" + kIncomplete,
         expected::download_request(kUrl, "files.nimbrel.test:80")},
        {"a tunnel refused", kProxySetting, "https://files.nimbrel.test/downes/tavo.rar", "on", &forbidden, 0,
         "port 443" + kConnectFailed,
         "CONNECT files.nimbrel.test:443 HTTP/1.1\r\nHost: files.nimbrel.test:443\r\n\r\n"},
        {"a tunnel that needs credentials", kProxySetting, "https://files.nimbrel.test:8443/f", "on", &authentication,
         0, "port 8443" + kConnectFailed, "CONNECT files.nimbrel.test:8443 HTTP/1.1\r\nHost: files.nimbrel.test:8443\r\n\r\n"},
        {"a malformed setting", "proxy.nimbrel.test:3128", kUrl, "off", &forbidden, 0, "port 80" + kConnectFailed, ""},
        // Nothing but the CONNECT is sent: no TLS starts on a refusal that keeps the connection open.
        {"a tunnel refused, the connection kept open", kProxySetting, "https://files.nimbrel.test/downes/tavo.rar",
         "on", &forbidden_kept_open, 0, "port 443" + kConnectFailed,
         "CONNECT files.nimbrel.test:443 HTTP/1.1\r\nHost: files.nimbrel.test:443\r\n\r\n"},
    };
    ScriptedPeer origin(env::kFilesAddress, file_reply("direct"));
    ScriptedPeer origin_tls(env::kFilesAddress, file_reply("direct"), 443);
    for (const Case& c : cases) {
        std::unique_ptr<ScriptedPeer> proxy;
        if (c.proxy_script != nullptr) proxy.reset(new ScriptedPeer(env::kProxyAddress, *c.proxy_script, kProxyPort));
        EXPECT_EQ(download(c.url, settings_with(c.setting, c.tls)), c.result) << c.name;
        EXPECT_EQ(trace_, c.trace) << c.name;
        EXPECT_EQ(read_file(target_), "old content") << c.name;
        if (proxy) {
            EXPECT_EQ(proxy->connections() == 0 ? std::string() : proxy->request(), c.request) << c.name;
        }
    }
    EXPECT_EQ(origin.connections() + origin_tls.connections(), 0);
}

TEST_F(ThroughAProxy, TheSystemsExceptionsGoDirect) {
    ScriptedPeer origin(env::kFilesAddress, file_reply("direct"));
    ScriptedPeer proxy(env::kProxyAddress, file_reply("proxied"), kProxyPort);
    {
        const SystemVariables system({{"http_proxy", "proxy.nimbrel.test:3128"}});
        EXPECT_EQ(download(kUrl, settings_with("system")), 1);
        EXPECT_EQ(read_file(target_), "proxied");
    }
    {
        const SystemVariables system({{"http_proxy", "proxy.nimbrel.test:3128"}, {"no_proxy", ".nimbrel.test"}});
        EXPECT_EQ(download(kUrl, settings_with("system")), 1);
        EXPECT_EQ(read_file(target_), "direct");
    }
    {
        // A proxy of a kind not spoken connects nowhere.
        const SystemVariables system({{"http_proxy", "socks5://proxy.nimbrel.test:1080"}});
        write_file(target_, "old content");
        EXPECT_EQ(download(kUrl, settings_with("system")), 0);
        EXPECT_EQ(trace_, "port 80" + kConnectFailed);
        EXPECT_EQ(read_file(target_), "old content");
    }
    EXPECT_EQ(proxy.connections(), 1);
    EXPECT_EQ(origin.connections(), 1);
}

ProxyRoute through(const std::string& host, unsigned port = kProxyPort) {
    ProxyRoute route;
    route.kind = ProxyRoute::Kind::proxy;
    route.address = nimbrel::ProxyAddress{host, port};
    return route;
}

const std::string kQuery = "http://svc.nimbrel.test/index.php?m=api&a=getVersion&only=1&uid=10&soft_id=134&token=x";

std::string ask(const ProxyRoute& route, const char* host = env::kServiceHost, bool over_tls = false) {
    return nimbrel::send_service_request(host, kQuery.c_str(), "", env::kServiceAddress, over_tls, route);
}

TEST_F(ThroughAProxy, AQuerySendsTheWholeAddressAfterThePinnedAddressIsChecked) {
    ScriptedPeer service(env::kServiceAddress, peer::http_reply("direct"));
    {
        ScriptedPeer proxy(env::kProxyAddress, peer::http_reply("2.1.0"), kProxyPort);
        EXPECT_EQ(ask(through(env::kProxyHost)), "2.1.0");
        EXPECT_EQ(proxy.request(), expected::service_request(kQuery, env::kServiceHost));
    }
    ScriptedPeer proxy(env::kProxyAddress, peer::http_reply("2.1.0"), kProxyPort);
    // The host is resolved and checked first, as without a proxy.
    EXPECT_EQ(ask(through(env::kProxyHost), env::kElsewhereHost), "-100");
    EXPECT_EQ(ask(through(env::kProxyHost), env::kUnknownHost), "-103");
    EXPECT_EQ(proxy.connections(), 0);
    EXPECT_EQ(service.connections(), 0);
}

TEST_F(ThroughAProxy, AQueryFailsWhereTheProxyFails) {
    const Script authentication = authentication_required();
    ProxyRoute refused;
    refused.kind = ProxyRoute::Kind::unusable;
    struct Case {
        const char* name;
        ProxyRoute route;
        const Script* proxy_script;
        bool over_tls;
    } cases[] = {
        {"the proxy is down", through(env::kProxyHost), nullptr, false},
        {"the proxy's name does not resolve", through(env::kUnknownHost), nullptr, false},
        {"the proxy asks for credentials", through(env::kProxyHost), &authentication, false},
        {"a tunnel that needs credentials", through(env::kProxyHost), &authentication, true},
        {"a proxy that cannot be used", refused, nullptr, false},
    };
    ScriptedPeer service(env::kServiceAddress, peer::http_reply("direct"));
    ScriptedPeer service_tls(env::kServiceAddress, peer::http_reply("direct"), 443);
    for (const Case& c : cases) {
        std::unique_ptr<ScriptedPeer> proxy;
        if (c.proxy_script != nullptr) proxy.reset(new ScriptedPeer(env::kProxyAddress, *c.proxy_script, kProxyPort));
        EXPECT_EQ(ask(c.route, env::kServiceHost, c.over_tls), "-101") << c.name;
        if (c.over_tls) {
            EXPECT_EQ(proxy->request(), "CONNECT svc.nimbrel.test:443 HTTP/1.1\r\nHost: svc.nimbrel.test:443\r\n\r\n");
        }
    }
    EXPECT_EQ(service.connections() + service_tls.connections(), 0);
}

TEST(ProxyChallenges, AreReadAsListsOfSchemesWithTheirParametersOrTokens) {
    struct Case {
        std::vector<std::string> values;
        std::string read;  // scheme[:token] per challenge, blank-separated
    } cases[] = {
        {{"Basic realm=\"corp\""}, "Basic"},
        {{"Negotiate, NTLM"}, "Negotiate NTLM"},
        {{"Basic realm=\"proxy, Inc.\", NTLM"}, "Basic NTLM"},
        {{"NTLM TlRMTVNTUAACAAAADAAMADgAAAA="}, "NTLM:TlRMTVNTUAACAAAADAAMADgAAAA="},
        {{"Negotiate oRQwEqADCgEAoQsGCSqGSIb3EgECAg=="}, "Negotiate:oRQwEqADCgEAoQsGCSqGSIb3EgECAg=="},
        {{"Negotiate", "Basic realm=x, charset=UTF-8"}, "Negotiate Basic"},
        {{"Digest realm=\"x\", nonce=\"a\\\"b\", qop=\"auth,auth-int\", Basic realm=\"z\""}, "Digest Basic"},
        {{"basic REALM = \"spaced\" ,ntlm"}, "basic ntlm"},
        {{""}, ""},
        {{"=junk"}, ""},
    };
    for (const auto& c : cases) {
        std::string read;
        for (const nimbrel::Challenge& challenge : nimbrel::read_challenges(c.values)) {
            read += (read.empty() ? "" : " ") + challenge.scheme + (challenge.token.empty() ? "" : ":" + challenge.token);
        }
        EXPECT_EQ(read, c.read) << c.values[0];
    }
}

TEST(ProxyChallenges, TheAuthorizationGoesBeforeTheBlankLine) {
    const std::string request = "GET http://h/f HTTP/1.1\r\nHost: h:80\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(nimbrel::with_authorization(request, "Basic eDp5", false),
              "GET http://h/f HTTP/1.1\r\nHost: h:80\r\nConnection: close\r\nProxy-Authorization: Basic eDp5\r\n\r\n");
    EXPECT_EQ(nimbrel::with_authorization(request, "NTLM TlRM", true),
              "GET http://h/f HTTP/1.1\r\nHost: h:80\r\nProxy-Connection: keep-alive\r\nProxy-Authorization: NTLM TlRM\r\n\r\n");
}

const std::string kProxyWithCredentials = "http://user:s%40cret@proxy.nimbrel.test:3128";
const std::string kBasicAnswer = "Proxy-Authorization: Basic dXNlcjpzQGNyZXQ=\r\n";  // user:s@cret

std::string asks_for(const std::string& schemes, const std::string& more = "") {
    return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: " + schemes + "\r\n" + more +
           "Content-Length: 6\r\n\r\ndenied";
}

// The 407, then the answers to the requests that follow on the same connection.
Script kept_open(const std::string& first, std::vector<std::string> then) {
    Script script = peer::reply(first);
    for (const std::string& answer : then) script.then.push_back({peer::Segment{answer, 0}});
    return script;
}

std::string signed_in(const std::string& request, const std::string& line = kBasicAnswer) {
    return request.substr(0, request.size() - 2) + line + "\r\n";
}

TEST_F(ThroughAProxy, BasicCredentialsFromTheProxysAddressAnswerItsChallenge) {
    const std::string request = expected::download_request(kUrl, "files.nimbrel.test:80");
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied";
    struct Case {
        const char* name;
        std::vector<Script> scripts;
        int result;
        std::vector<std::string> requests;  // per connection
    } cases[] = {
        {"on the same connection", {kept_open(asks_for("Basic realm=\"corp\""), {ok})}, 1,
         {request + signed_in(request)}},
        {"on a new connection where the proxy closes",
         {peer::reply(asks_for("Basic realm=\"corp\"", "Connection: close\r\n")), peer::reply(ok)}, 1,
         {request, signed_in(request)}},
        {"an HTTP/1.0 proxy closes unless it says otherwise",
         {peer::reply("HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=x\r\n"
                      "Content-Length: 0\r\n\r\n"),
          peer::reply(ok)},
         1, {request, signed_in(request)}},
        {"Basic among schemes this platform cannot answer",
         {kept_open(asks_for("NTLM", "Proxy-Authenticate: Digest realm=x, Basic realm=y\r\n"), {ok})}, 1,
         {request + signed_in(request)}},
        {"a wrong password: one round, then the 407 stands",
         {kept_open(asks_for("Basic realm=x"), {asks_for("Basic realm=x")})}, -3, {request + signed_in(request)}},
        {"no scheme that can be answered", {peer::reply(asks_for("Digest realm=x, nonce=y"))}, -3, {request}},
        // A 407 page longer than any real one is not read through: a new connection instead.
        {"a 407 whose length runs to a terabyte",
         {Script{{peer::Segment{"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=x\r\n"
                          "Content-Length: 1099511627776\r\n\r\n" + std::string(100000, 'p'), 0}},
                 peer::Ending::stall},
          peer::reply(ok)},
         1, {request, signed_in(request)}},
        {"a chunked 407 past 64 KiB",
         {Script{{peer::Segment{"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=x\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n" + [] {
                              std::string chunks;
                              for (int i = 0; i < 40; ++i) chunks += "800\r\n" + std::string(0x800, 'p') + "\r\n";
                              return chunks;
                          }(), 0}},
                 peer::Ending::stall},
          peer::reply(ok)},
         1, {request, signed_in(request)}},
    };
    ScriptedPeer origin(env::kFilesAddress, file_reply("direct"));
    // A 407 page that is not read through costs no wait: well inside a stall window.
    nimbrel::testing::set_stall_window_ms(5000);
    for (const Case& c : cases) {
        write_file(target_, "old content");
        ScriptedPeer proxy(env::kProxyAddress, c.scripts, kProxyPort);
        StdoutCapture errors(stderr);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(download(kUrl, settings_with(kProxyWithCredentials)), c.result) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << c.name;
        EXPECT_EQ(read_file(target_), c.result == 1 ? "proxied" : "old content") << c.name;
        ASSERT_EQ(proxy.connections(), static_cast<int>(c.requests.size())) << c.name;
        for (std::size_t i = 0; i < c.requests.size(); ++i) EXPECT_EQ(proxy.request(i), c.requests[i]) << c.name;
        // The password is never written anywhere.
        EXPECT_EQ((trace_ + errors.text()).find("cret"), std::string::npos) << c.name;
    }
    EXPECT_EQ(origin.connections(), 0);
}

TEST_F(ThroughAProxy, WithoutCredentialsABasicChallengeStands) {
    const std::string request = expected::download_request(kUrl, "files.nimbrel.test:80");
    ScriptedPeer proxy(env::kProxyAddress, kept_open(asks_for("Basic realm=x"), {file_reply("x").segments[0].bytes}),
                       kProxyPort);
    EXPECT_EQ(download(kUrl, settings_with(kProxySetting)), -3);
    EXPECT_EQ(proxy.request(), request);
}

TEST_F(ThroughAProxy, ATunnelAndAResumeAreSignedInAndNothingReachesTheHostButThroughThem) {
    nimbrel::testing::set_stall_window_ms(1000);
    // The CONNECT signed in on the same connection: TLS then starts inside, and
    // the scripted proxy is no TLS server, so the handshake fails (0).
    const std::string connect = "CONNECT files.nimbrel.test:443 HTTP/1.1\r\nHost: files.nimbrel.test:443\r\n\r\n";
    {
        Script script = kept_open(asks_for("Basic realm=x"), {"HTTP/1.1 200 Connection established\r\n\r\n"});
        script.ending = peer::Ending::stall;  // what comes after the tunnel's answer is kept
        ScriptedPeer proxy(env::kProxyAddress, script, kProxyPort);
        EXPECT_EQ(download("https://files.nimbrel.test/f.bin", settings_with(kProxyWithCredentials, "on")), 0);
        const std::string asked = proxy.request();
        ASSERT_EQ(asked.compare(0, connect.size(), connect), 0) << asked;
        const std::string second = signed_in(connect);
        ASSERT_EQ(asked.compare(connect.size(), second.size(), second), 0) << asked;
        // What follows is the TLS handshake: the credentials are not in it.
        EXPECT_GT(asked.size(), connect.size() + second.size());
        EXPECT_EQ(asked.find("Proxy-Authorization", connect.size() + second.size()), std::string::npos);
    }
    {
        // A resume through the proxy is signed in as its first request was.
        const std::string body(3000, 'r');
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\nAccept-Ranges: bytes\r\nETag: \"v\"\r\n\r\n";
        const std::string rest = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1000-2999/3000\r\n"
                                 "Content-Length: 2000\r\nETag: \"v\"\r\n\r\n" + body.substr(1000);
        ScriptedPeer proxy(env::kProxyAddress,
                           {kept_open(asks_for("Basic realm=x"), {head + body.substr(0, 1000)}),
                            kept_open(asks_for("Basic realm=x"), {rest})},
                           kProxyPort);
        EXPECT_EQ(download(kUrl, settings_with(kProxyWithCredentials)), 1);
        EXPECT_EQ(read_file(target_), body);
        ASSERT_EQ(proxy.connections(), 2);
        EXPECT_NE(proxy.request(1).find("Range: bytes=1000-\r\nIf-Range: \"v\"\r\n" + kBasicAnswer), std::string::npos)
            << proxy.request(1);
    }
}

TEST_F(ThroughAProxy, AQueryIsSignedInAsADownloadIs) {
    ProxyRoute route = through(env::kProxyHost);
    route.address.has_credentials = true;
    route.address.user = "user";
    route.address.password = "s@cret";
    const std::string request = expected::service_request(kQuery, env::kServiceHost);
    {
        ScriptedPeer proxy(env::kProxyAddress, kept_open(asks_for("Basic realm=x"), {peer::http_reply("2.1.0").segments[0].bytes}),
                           kProxyPort);
        EXPECT_EQ(ask(route), "2.1.0");
        EXPECT_EQ(proxy.request(), request + signed_in(request));
    }
    {
        ScriptedPeer proxy(env::kProxyAddress,
                           {peer::reply(asks_for("Basic realm=x", "Proxy-Connection: close\r\n")), peer::http_reply("2.2.0")},
                           kProxyPort);
        EXPECT_EQ(ask(route), "2.2.0");
        EXPECT_EQ(proxy.request(1), signed_in(request));
    }
    ScriptedPeer proxy(env::kProxyAddress, kept_open(asks_for("Basic realm=x"), {asks_for("Basic realm=x")}), kProxyPort);
    EXPECT_EQ(ask(route), "-101");
}

TEST_F(ThroughAProxy, AScriptsListIsTriedInItsOrderAndGoesDirectOnlyWhereItSays) {
    // proxy2.nimbrel.test has nothing listening; proxy.nimbrel.test answers.
    ProxyRoute direct;
    const ProxyRoute down = through(env::kProxy2Host);
    struct Case {
        const char* name;
        ProxyRoute route;
        std::vector<ProxyRoute> fallbacks;
        std::string answer;
        int proxy_connections;
        int service_connections;
    } cases[] = {
        {"the first that answers", down, {through(env::kProxyHost), direct}, "from the proxy", 1, 0},
        {"direct where the script says so", down, {direct}, "direct", 0, 1},
        {"none that answers: no direct connection", down, {through(env::kProxy2Host, 3129)}, "-101", 0, 0},
        {"the first entry is taken when it answers", through(env::kProxyHost), {direct}, "from the proxy", 1, 0},
    };
    for (Case& c : cases) {
        ScriptedPeer service(env::kServiceAddress, peer::http_reply("direct"));
        ScriptedPeer proxy(env::kProxyAddress, peer::http_reply("from the proxy"), kProxyPort);
        c.route.fallbacks = c.fallbacks;
        EXPECT_EQ(ask(c.route), c.answer) << c.name;
        EXPECT_EQ(proxy.connections(), c.proxy_connections) << c.name;
        EXPECT_EQ(service.connections(), c.service_connections) << c.name;
        if (c.service_connections == 1) {
            EXPECT_EQ(service.request(), expected::service_request(nimbrel::origin_form(kQuery.c_str()), env::kServiceHost))
                << c.name;
        }
    }
}

}  // namespace
