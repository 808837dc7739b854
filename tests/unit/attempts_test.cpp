// The attempts over a host's addresses: every address the resolver gives,
// IPv6 and IPv4, in RFC 8305's order and pace, the first to connect taken;
// and IPv6 literals wherever an address is written.
#include <arpa/inet.h>

#include <chrono>
#include <cstring>

#include "download_fixture.h"
#include "net/attempts.h"
#include "net/authority.h"

namespace {

using namespace download_fixture;
using Clock = std::chrono::steady_clock;

nimbrel::PeerAddress address_of(const char* text) {
    nimbrel::PeerAddress peer;
    if (std::strchr(text, ':') != nullptr) {
        sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(&peer.address);
        v6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &v6->sin6_addr);
        peer.length = sizeof *v6;
    } else {
        sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&peer.address);
        v4->sin_family = AF_INET;
        inet_pton(AF_INET, text, &v4->sin_addr);
        peer.length = sizeof *v4;
    }
    return peer;
}

std::string text_of(const nimbrel::PeerAddress& peer) {
    // 64 bytes holds the longest IPv6 text inet_ntop writes.
    char text[64] = {};
    if (peer.family() == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&peer.address)->sin6_addr, text, sizeof text);
    } else {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer.address)->sin_addr, text, sizeof text);
    }
    return text;
}

std::string order_of(const std::vector<nimbrel::PeerAddress>& peers) {
    std::string order;
    for (const nimbrel::PeerAddress& peer : peers) order += (order.empty() ? "" : " ") + text_of(peer);
    return order;
}

TEST(Attempts, AlternateTheFamiliesStartingWithTheResolversFirst) {
    struct Case {
        std::vector<const char*> resolved;
        const char* tried;
    } cases[] = {
        {{"::1", "::2", "10.0.0.1", "10.0.0.2"}, "::1 10.0.0.1 ::2 10.0.0.2"},
        {{"10.0.0.1", "::1", "::2", "::3", "10.0.0.2"}, "10.0.0.1 ::1 10.0.0.2 ::2 ::3"},
        {{"::1", "::2"}, "::1 ::2"},
        {{"10.0.0.1"}, "10.0.0.1"},
        {{"10.0.0.1", "10.0.0.2", "10.0.0.3", "::1"}, "10.0.0.1 ::1 10.0.0.2 10.0.0.3"},
    };
    for (const Case& c : cases) {
        std::vector<nimbrel::PeerAddress> resolved;
        for (const char* text : c.resolved) resolved.push_back(address_of(text));
        EXPECT_EQ(order_of(nimbrel::interleave_families(resolved)), c.tried);
    }
}

TEST(Attempts, EveryAddressOfBothFamiliesIsResolved) {
    struct Case {
        const char* host;
        const char* addresses;
    } cases[] = {
        {env::kDualHost, "::1 127.0.0.12"},
        {env::kV6OnlyHost, "::1"},  // an IPv4-only lookup turns a hosts line of ::1 into 127.0.0.1
        {env::kDeadHost, "::1 127.0.0.60 127.0.0.61"},
        {env::kDropsFirstHost, "127.0.0.50 127.0.0.51"},
        {"::1", "::1"},
        {"127.0.0.7", "127.0.0.7"},
    };
    for (const Case& c : cases) {
        std::vector<nimbrel::PeerAddress> addresses;
        // The resolve step reports success with the connected outcome; a literal host comes back
        // as its one address.
        EXPECT_EQ(nimbrel::resolve_every_address(c.host, 80, addresses), nimbrel::ConnectOutcome::connected) << c.host;
        EXPECT_EQ(order_of(addresses), c.addresses) << c.host;
    }
    std::vector<nimbrel::PeerAddress> none;
    EXPECT_EQ(nimbrel::resolve_every_address(env::kUnknownHost, 80, none), nimbrel::ConnectOutcome::resolve_failed);
}

// Downloads from hosts of several addresses, each listening, refusing or
// dropping the connection's first packets.
TEST_F(Download, EveryAddressIsTriedAndTheFirstToConnectWins) {
    // The 3 s window sets the lower bound of the all-drop case (2900 ms) and the 6000 ms ceiling
    // above it.
    nimbrel::testing::set_stall_window_ms(3000);
    const std::string body = "from the address that answered";
    const Script reply = peer::reply(http_header("Content-Length: " + std::to_string(body.size()) + "\r\n") + body);
    struct Case {
        const char* name;
        const char* host;
        std::vector<const char*> listening;  // answer with the file
        std::vector<const char*> dropping;   // never answer the connect
        const char* winner;                  // the listener that must get the request, or null
        long sockets;                        // attempts made
        int min_ms;                          // the call takes at least this long
        int max_ms;                          // and less than this (the window is 3 s)
    } cases[] = {
        {"first refuses", env::kRefusesFirstHost, {"127.0.0.53"}, {}, "127.0.0.53", 2, 0, 1000},
        {"first drops: the second after 250 ms", env::kDropsFirstHost, {"127.0.0.51"}, {"127.0.0.50"},
         "127.0.0.51", 2, 240, 1500},
        {"IPv6 only", env::kV6OnlyHost, {"::1"}, {}, "::1", 1, 0, 1000},
        {"IPv6 first where the resolver puts it first", env::kDualHost, {"::1", "127.0.0.12"}, {}, "::1", 1, 0, 1000},
        {"IPv6 refuses: IPv4", env::kDualHost, {"127.0.0.12"}, {}, "127.0.0.12", 2, 0, 1000},
        {"IPv4 only", env::kFilesHost, {"127.0.0.7"}, {}, "127.0.0.7", 1, 0, 1000},
        {"an IPv6 literal", "[::1]", {"::1"}, {}, "::1", 1, 0, 1000},
        {"all refuse", env::kDeadHost, {}, {}, nullptr, 3, 0, 1000},
        {"all drop: given up with the window", env::kDroppedHost, {}, {"127.0.0.62", "127.0.0.63"}, nullptr, 2, 2900,
         6000},
    };
    for (const Case& c : cases) {
        // Every case starts from "old content", so a failed download shows as the file left
        // unchanged.
        write_file(target_, "old content");
        std::vector<std::unique_ptr<ScriptedPeer>> peers;
        for (const char* address : c.listening) peers.push_back(std::make_unique<ScriptedPeer>(address, reply));
        std::vector<std::unique_ptr<peer::DroppingListener>> droppers;
        for (const char* address : c.dropping) {
            droppers.push_back(std::make_unique<peer::DroppingListener>(address, 80));
            // Without a full queue a dropper's address would refuse rather than drop, changing the
            // timings the case checks.
            ASSERT_TRUE(droppers.back()->ready()) << c.name;
        }
        // The socket counter is process-wide, so only its growth during this one download counts
        // the attempts.
        const long made = nimbrel::shim::counters().sockets_made;
        const Clock::time_point started = Clock::now();
        const int result = download("http://" + std::string(c.host) + "/f.bin");
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        EXPECT_EQ(nimbrel::shim::counters().sockets_made - made, c.sockets) << c.name;
        EXPECT_GE(took, c.min_ms) << c.name;
        EXPECT_LT(took, c.max_ms) << c.name;
        for (std::size_t i = 0; i < peers.size(); ++i) {
            const bool wins = c.winner != nullptr && std::string(c.listening[i]) == c.winner;
            EXPECT_EQ(peers[i]->connections(), wins ? 1 : 0) << c.name << ": " << c.listening[i];
        }
        if (c.winner != nullptr) {
            EXPECT_EQ(result, 1) << c.name;
            EXPECT_EQ(read_file(target_), body) << c.name;
        } else {
            EXPECT_EQ(result, 0) << c.name;
            // A failure after every address reports the connect failure once, with the port, not
            // one line per address.
            EXPECT_EQ(trace_, "port 80" + kConnectFailed) << c.name;
            EXPECT_EQ(read_file(target_), "old content") << c.name;
        }
    }
}

TEST_F(Download, AnIpv6LiteralIsConnectedToWithoutItsBrackets) {
    // The peer listens on ::1 alone, so the download reaches it only over IPv6.
    ScriptedPeer files("::1", peer::reply(http_header("Content-Length: 2\r\n") + "v6"));
    EXPECT_EQ(download("http://[::1]/downes/f.bin", folder_), 1);
    EXPECT_EQ(read_file(folder_ + "f.bin"), "v6");
    // The Host line keeps the brackets and adds the default port, as the written address carried
    // them.
    EXPECT_EQ(files.request(), expected::download_request("/downes/f.bin", "[::1]:80"));
    std::remove((folder_ + "f.bin").c_str());
    // download_file's port rule stays: an address naming a port is resolved as written, which fails.
    EXPECT_EQ(download("http://[::1]:80/downes/f.bin"), 0);
    EXPECT_EQ(trace_, "port 80" + kResolveFailed);
    // Still one connection: the failed second download never reached the peer.
    EXPECT_EQ(files.connections(), 1);
}

// Each text is parsed with 80 as the default port; port_written tells "files.example" apart from
// "files.example:80", and with_port always writes the port, in brackets for IPv6.
TEST(Authority, IsParsedOnceWithItsHostKindAndPort) {
    using nimbrel::HostKind;
    struct Case {
        const char* text;
        bool well_formed;
        const char* host;
        HostKind kind;
        unsigned port;
        bool port_written;
        const char* with_port;
    } cases[] = {
        {"files.example", true, "files.example", HostKind::name, 80, false, "files.example:80"},
        {"files.example:8080", true, "files.example", HostKind::name, 8080, true, "files.example:8080"},
        {"10.0.0.1:443", true, "10.0.0.1", HostKind::ipv4, 443, true, "10.0.0.1:443"},
        {"[::1]", true, "::1", HostKind::ipv6, 80, false, "[::1]:80"},
        {"[2001:db8::7]:8443", true, "2001:db8::7", HostKind::ipv6, 8443, true, "[2001:db8::7]:8443"},
        {"[::ffff:10.0.0.1]", true, "::ffff:10.0.0.1", HostKind::ipv6, 80, false, "[::ffff:10.0.0.1]:80"},
        {"user:pw@files.example:81", true, "files.example", HostKind::name, 81, true, "files.example:81"},
        {"[::1", false, "", HostKind::name, 80, false, nullptr},
        {"[files.example]", false, "", HostKind::name, 80, false, nullptr},
        {"[::1]x", false, "", HostKind::name, 80, false, nullptr},
        {"::1", false, "", HostKind::name, 80, false, nullptr},
        {"files.example:", false, "", HostKind::name, 80, false, nullptr},
        {"files.example:0", false, "", HostKind::name, 80, false, nullptr},
        {"files.example:65536", false, "", HostKind::name, 80, false, nullptr},
        {":80", false, "", HostKind::name, 80, false, nullptr},
        {"", false, "", HostKind::name, 80, false, nullptr},
    };
    for (const Case& c : cases) {
        const nimbrel::Authority authority = nimbrel::parse_authority(c.text, 80);
        EXPECT_EQ(authority.well_formed, c.well_formed) << c.text;
        // Malformed texts check only the flag; their other fields are not compared.
        if (!c.well_formed) continue;
        EXPECT_EQ(authority.host, c.host) << c.text;
        EXPECT_EQ(authority.kind, c.kind) << c.text;
        EXPECT_EQ(authority.port, c.port) << c.text;
        EXPECT_EQ(authority.port_written, c.port_written) << c.text;
        EXPECT_EQ(authority.with_port(), c.with_port) << c.text;
        EXPECT_EQ(authority.written, c.text) << c.text;
    }
    // The authority of an address ends at its path, query or fragment.
    for (const char* address : {"http://[::1]:81/f", "http://[::1]:81?x=1", "http://[::1]:81#f", "http://[::1]:81"}) {
        // The authority ends at the first '/', '?' or '#', or at the end of the address, so all
        // four give host ::1 and port 81.
        const nimbrel::Authority authority = nimbrel::address_authority(address, 80);
        EXPECT_TRUE(authority.well_formed && authority.host == "::1" && authority.port == 81) << address;
    }
}

TEST(Authority, TheOneClassifierOfIpLiteralsReadsAsInetPtonDoes) {
    const char* texts[] = {"127.0.0.1", "255.255.255.255", "256.0.0.1", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.04",
                           "0.0.0.0", "1..2.3", "1.2.3.4 ", "::", "::1", "1::", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7::8",
                           "1:2:3:4:5:6::8", "1:2:3:4:5:6:7:8:9", ":1::2", "1::2::3", "12345::", "::ffff:1.2.3.4",
                           "::1.2.3.4", "1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:7:1.2.3.4", "::1.2.3", "fe80::1%lo",
                           "FE80::AbCd", "g::1", "1:", ":", ":::", "files.example", "", "1.2.3.4::"};
    for (const char* text : texts) {
        // Sixteen bytes hold an IPv6 result, the larger of the two families.
        unsigned char bytes[16];
        // The expected kind comes from inet_pton itself, IPv4 tried first, and a text neither
        // family accepts is a name, so the table needs no written answers.
        const nimbrel::HostKind want = inet_pton(AF_INET, text, bytes) == 1    ? nimbrel::HostKind::ipv4
                                       : inet_pton(AF_INET6, text, bytes) == 1 ? nimbrel::HostKind::ipv6
                                                                               : nimbrel::HostKind::name;
        EXPECT_EQ(nimbrel::classify_host(text), want) << text;
    }
}

}  // namespace
