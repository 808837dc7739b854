// send_service_request against a scripted loopback peer.
#include <gtest/gtest.h>

#include <string>

#include "expected_requests.h"
#include "platform/platform.h"
#include "scripted_peer.h"
#include "service_channel.h"
#include "signals.h"
#include "net/stall_watch.h"
#include "test_environment.h"

namespace {

using peer::Ending;
using peer::Script;
using peer::ScriptedPeer;
using peer::Segment;

// Absolute form with a scheme and host; the reader of the test compares it against the origin form
// that is actually sent.
const std::string kTarget = "http://svc.nimbrel.test/index.php?m=api&a=getVersion&only=1&uid=10&soft_id=134&token=x";
// What the server is sent for it: the origin form.
const std::string kSentTarget = "/index.php?m=api&a=getVersion&only=1&uid=10&soft_id=134&token=x";

// Every call must pair its start-up with a clean-up and close what it opened.
class ServiceChannel : public ::testing::Test {
protected:
    // Counters are snapshotted so TearDown and sockets_made judge only this test. The stall window
    // is restored because SilentOrTricklingPeerIsGivenUp shortens it and TearDown does not put it
    // back.
    void SetUp() override {
        before_ = nimbrel::shim::counters();
        nimbrel::testing::set_stall_window_ms(nimbrel::kStallWindowMs);
    }
    // Any injected failure a test left unused is cleared, so it cannot fail a call in the next
    // test.
    void TearDown() override {
        const nimbrel::shim::Counters after = nimbrel::shim::counters();
        EXPECT_EQ(after.startups - before_.startups, after.cleanups - before_.cleanups);
        EXPECT_EQ(after.open_sockets, before_.open_sockets);
        nimbrel::shim::fail_next_startups(0);
        nimbrel::shim::fail_next_sockets(0);
    }
    long sockets_made() const { return nimbrel::shim::counters().sockets_made - before_.sockets_made; }
    // The body is empty. The last argument is the address the host must resolve to: a mismatch
    // gives "-100" before any socket is made.
    std::string ask(const char* host = env::kServiceHost, const std::string& target = kTarget) {
        return nimbrel::send_service_request(host, target.c_str(), "", env::kServiceAddress);
    }

    nimbrel::shim::Counters before_{};
};

// The request must match the expected bytes exactly and use a single connection.
TEST_F(ServiceChannel, SendsTheFixedRequestAndReturnsTheBody) {
    ScriptedPeer service(env::kServiceAddress, peer::http_reply("1.2.3"));
    ASSERT_TRUE(service.listening());
    EXPECT_EQ(ask(), "1.2.3");
    EXPECT_EQ(service.request(), expected::service_request(kSentTarget, env::kServiceHost));
    EXPECT_EQ(service.connections(), 1);
}

// The body "abc" must be announced with a length of 3 and follow the blank line directly; the last
// 7 bytes are "\r\n\r\nabc".
TEST_F(ServiceChannel, AnnouncesTheBodyLength) {
    char request[nimbrel::kRequestBufferSize];
    ASSERT_TRUE(nimbrel::build_service_request(request, "h", "/t", "abc"));
    const std::string text = request;
    EXPECT_NE(text.find("\r\nContent-Length: 3\r\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 7), "\r\n\r\nabc");
}

const std::string kChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// The answer is the body as text up to its first NUL, whatever the status. A reply that ends
// before its head does gives "" rather than an error text. Framing is honoured: a length caps the
// body, and chunked outranks a length. The string length arguments keep the embedded NULs that a
// plain literal would stop at.
TEST_F(ServiceChannel, BodyIsWhatFollowsTheFirstBlankLine) {
    struct Case {
        const char* name;
        Script script;
        std::string body;
    } cases[] = {
        {"trailing line break kept", peer::http_reply("1.2.3\r\n"), "1.2.3\r\n"},
        {"404 body", peer::http_reply("no such page", "404 Not Found"), "no such page"},
        {"500 body", peer::http_reply("oops", "500 Internal Server Error"), "oops"},
        {"blank line inside body", peer::reply("HTTP/1.1 200 OK\r\n\r\nA\r\n\r\nB"), "A\r\n\r\nB"},
        {"NUL ends the body", peer::reply(std::string("HTTP/1.1 200 OK\r\n\r\n1.2\0.3", 24)), "1.2"},
        {"a folded Transfer-Encoding frames the body",
         peer::reply("HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\n chunked\r\n\r\n5\r\n3.0.1\r\n0\r\n\r\n"), "3.0.1"},
        {"no header end", peer::reply("HTTP/1.1 200 OK\r\nServer: x\r\n"), ""},
        {"nothing at all", peer::reply(""), ""},
        {"header then nothing", peer::reply("HTTP/1.1 200 OK\r\n\r\n"), ""},
        {"length of zero", peer::reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nextra"), ""},
        {"bytes past the length", peer::reply("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n2.0.1~x"), "2.0"},
        {"lower-case length", peer::reply("HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\n2.0.1"), "2.0"},
        {"not HTTP, to the close", peer::reply("2.0.1\r\n\r\nbody"), "body"},
        {"body in a later segment",
         Script{{Segment{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 0}, Segment{"2.0.1", 200}}, Ending::close},
         "2.0.1"},
        {"header split across segments",
         Script{{Segment{"HTTP/1.1 200 OK\r\n\r", 0}, Segment{"\n", 100}, Segment{"9.9", 50}}, Ending::close},
         "9.9"},
        // What a PHP page behind nginx or Node's http module sends.
        {"chunked", peer::reply(kChunked + "1f\r\n2.4.0~http://mirror/files/a.bin\r\n0\r\n\r\n"),
         "2.4.0~http://mirror/files/a.bin"},
        {"chunked in two writes", Script{{Segment{kChunked + "6\r\n2.4.0~\r\n", 0},
                                          Segment{"19\r\nhttp://mirror/files/a.bin\r\n", 50}, Segment{"0\r\n\r\n", 50}},
                                         Ending::close},
         "2.4.0~http://mirror/files/a.bin"},
        {"chunked with extensions and a trailer", peer::reply(kChunked + "5;x=y\r\n2.4.0\r\n0\r\nX-T: 1\r\n\r\n"), "2.4.0"},
        {"chunked wins over a length", peer::reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                   "5\r\n2.4.0\r\n0\r\n\r\n"), "2.4.0"},
        {"chunked, kept open after the last chunk",
         Script{{Segment{kChunked + "5\r\n2.4.0\r\n0\r\n\r\n", 0}}, Ending::stall}, "2.4.0"},
        {"chunked, NUL in a chunk", peer::reply(kChunked + std::string("3\r\n1.\0\r\n0\r\n\r\n", 13)), "1."},
        {"100 Continue first", peer::reply("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n2.4.0"),
         "2.4.0"},
        {"103 Early Hints first, in its own segment",
         Script{{Segment{"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n", 0}, Segment{"HTTP/1.1 200 OK\r\n\r\n2.4.0", 50}},
                Ending::close},
         "2.4.0"},
    };
    // A fresh peer per case, destroyed at the end of the iteration before the next case listens.
    for (Case& c : cases) {
        ScriptedPeer service(env::kServiceAddress, c.script);
        EXPECT_EQ(ask(), c.body) << c.name;
    }
}

// The 19-byte head plus fits fills kReplyBufferSize exactly; one byte more gives "-101".
TEST_F(ServiceChannel, ReplyMustFitTheReplyBuffer) {
    const std::string header = "HTTP/1.1 200 OK\r\n\r\n";
    const std::string fits(nimbrel::kReplyBufferSize - header.size(), 'v');
    {
        ScriptedPeer service(env::kServiceAddress, peer::reply(header + fits));
        EXPECT_EQ(ask(), fits);
    }
    {
        ScriptedPeer service(env::kServiceAddress, peer::reply(header + fits + "v"));
        EXPECT_EQ(ask(), "-101") << "a reply cut at the buffer";
    }
    {
        // Exactly the buffer, with a length field: it fits.
        const std::string with_length = "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n";
        const std::string body(nimbrel::kReplyBufferSize - with_length.size(), 'w');
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        // The body was sized with the five-digit placeholder 10000. The reply is exactly the
        // buffer only if the real length also has five digits, and this assertion checks that.
        ASSERT_EQ(reply.size(), nimbrel::kReplyBufferSize);
        ScriptedPeer service(env::kServiceAddress, peer::reply(reply));
        EXPECT_EQ(ask(), body) << "a reply of exactly the buffer's size";
    }
    {
        // Here the announced length alone is already past what the buffer can hold.
        ScriptedPeer service(env::kServiceAddress, peer::http_reply(fits + "v"));
        EXPECT_EQ(ask(), "-101") << "a length that cannot fit";
    }
    {
        // The buffer full, then a reset rather than a close: the reply did not end.
        ScriptedPeer service(env::kServiceAddress, Script{{Segment{header + fits, 0}, Segment{"", 100}}, Ending::reset});
        EXPECT_EQ(ask(), "-101") << "exactly the buffer, then a reset";
    }
    {
        // Unlike the short "no header end" case, which gave "", a head that overflows the buffer
        // is an error.
        ScriptedPeer service(env::kServiceAddress, peer::reply("HTTP/1.1 200 OK\r\nX-Filler: " + std::string(12000, 'h')));
        EXPECT_EQ(ask(), "-101") << "a header that does not fit";
    }
}

// The body is exactly 29 bytes. Once those arrive, the reply is complete and the answer is
// returned, whatever the peer does after.
TEST_F(ServiceChannel, CompleteReplyIsKeptWhateverThePeerDoesNext) {
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 29\r\n\r\n2.1.0~http://files/x/tavo.rar";
    struct Case {
        const char* name;
        Script script;
    } cases[] = {
        {"reset", Script{{Segment{reply, 0}, Segment{"", 100}}, Ending::reset}},
        {"silence", Script{{Segment{reply, 0}}, Ending::stall}},
        {"more bytes, slowly", Script{{Segment{reply, 0}, Segment{"~more", 500}}, Ending::stall}},
    };
    for (Case& c : cases) {
        ScriptedPeer service(env::kServiceAddress, c.script);
        EXPECT_EQ(ask(), "2.1.0~http://files/x/tavo.rar") << c.name;
    }
}

// Each case gives "-101". For the oversized chunk, size 2800 hex is the 10240 data bytes, so the
// framing is valid but the decoded body cannot fit.
TEST_F(ServiceChannel, MalformedOrUnfinishedRepliesAreErrors) {
    struct Case {
        const char* name;
        Script script;
    } cases[] = {
        {"closed short of the length", peer::reply("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n2.0")},
        {"two lengths that disagree", peer::reply("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n2.0.")},
        {"length with other characters", peer::reply("HTTP/1.1 200 OK\r\nContent-Length: 3;\r\n\r\n2.0")},
        {"chunked, size not hex", peer::reply(kChunked + "g\r\n2.4.0\r\n0\r\n\r\n")},
        {"chunked, data without CR LF", peer::reply(kChunked + "3\r\n2.4.0\r\n0\r\n\r\n")},
        {"chunked, closed before the last chunk", peer::reply(kChunked + "5\r\n2.4.0\r\n")},
        {"chunked, reset before the last chunk",
         Script{{Segment{kChunked + "5\r\n2.4.0\r\n", 0}, Segment{"", 100}}, Ending::reset}},
        {"chunked, larger than the reply buffer", peer::reply(kChunked + "2800\r\n" + std::string(10240, '9') + "\r\n0\r\n\r\n")},
        {"a coding that cannot be undone", peer::reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                                                       "3\r\n\x1f\x8b\x08\r\n0\r\n\r\n")},
        {"101 Switching Protocols", peer::reply("HTTP/1.1 101 Switching Protocols\r\n\r\nHTTP/1.1 200 OK\r\n\r\n2.4.0")},
        {"a folded length that is two numbers", peer::reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n 9\r\n\r\n2.0")},
        {"a NUL in a field value", peer::reply(std::string("HTTP/1.1 200 OK\r\nX-A: a\0b\r\n\r\n2.0", 32))},
    };
    for (Case& c : cases) {
        ScriptedPeer service(env::kServiceAddress, c.script);
        EXPECT_EQ(ask(), "-101") << c.name;
    }
    // A NUL in the status line ends the reply's text before its header does: no answer, not the body.
    ScriptedPeer service(env::kServiceAddress, peer::reply(std::string("HTTP/1.1 200\0 OK\r\n\r\n2.4.0", 24)));
    EXPECT_EQ(ask(), "");
}

// The service address comes last for multi-last, so that call connects. For multi-first another
// address comes last: the call is refused before connecting to either peer.
TEST_F(ServiceChannel, OnlyTheLastResolvedAddressCounts) {
    {
        ScriptedPeer service(env::kServiceAddress, peer::http_reply("ok"));
        EXPECT_EQ(ask("multi-last.nimbrel.test"), "ok");
    }
    ScriptedPeer service(env::kServiceAddress, peer::http_reply("ok"));
    ScriptedPeer other(env::kOtherAddress, peer::http_reply("ok"));
    EXPECT_EQ(ask("multi-first.nimbrel.test"), "-100");
    EXPECT_EQ(service.connections() + other.connections(), 0);
}

// The address check runs before socket creation, so no socket is made at all.
TEST_F(ServiceChannel, ForeignAddressIsRefusedWithoutConnecting) {
    ScriptedPeer impostor(env::kElsewhereAddress, peer::http_reply("1.0"));
    EXPECT_EQ(ask(env::kElsewhereHost), "-100");
    EXPECT_EQ(impostor.connections(), 0);
    EXPECT_EQ(sockets_made(), 0);
}

// A refused host whose address matches the expected one fails at connect with "-101". Each
// injected failure is used up by one call, after which the next call succeeds.
TEST_F(ServiceChannel, FailuresGiveTheirChannelError) {
    EXPECT_EQ(nimbrel::send_service_request(env::kUnknownHost, kTarget.c_str(), "", env::kServiceAddress), "-103");
    EXPECT_EQ(nimbrel::send_service_request(env::kRefusedHost, kTarget.c_str(), "", "127.0.0.8"), "-101");

    ScriptedPeer service(env::kServiceAddress, peer::http_reply("1.0"));
    nimbrel::shim::fail_next_startups(1);
    EXPECT_EQ(ask(), "-103");
    nimbrel::shim::fail_next_sockets(1);
    EXPECT_EQ(ask(), "-100");
    EXPECT_EQ(service.connections(), 0);
    EXPECT_EQ(ask(), "1.0");  // and the next call is whole again
}

// Without a length, a close would end the body at "1.". A reset instead means the reply did not
// end.
TEST_F(ServiceChannel, ReceiveFailureBeforeTheCloseIsAnError) {
    ScriptedPeer service(env::kServiceAddress,
                         Script{{Segment{"HTTP/1.1 200 OK\r\n\r\n1.", 0}, Segment{"", 100}}, Ending::reset});
    EXPECT_EQ(ask(), "-101");
}

// A 300 ms window makes the stalls quick to reach. multi-first's last address is kOtherAddress, so
// that call does connect and then stalls. The trickle sends 20 bytes 50 ms apart, never silent for
// a whole window yet far short of 1024 bytes in one.
TEST_F(ServiceChannel, SilentOrTricklingPeerIsGivenUp) {
    nimbrel::testing::set_stall_window_ms(300);
    ScriptedPeer silent(env::kServiceAddress, Script{{}, Ending::stall});
    EXPECT_EQ(ask(), "-101");
    ScriptedPeer half(env::kOtherAddress, Script{{Segment{"HTTP/1.1 200 OK\r\n\r\n1.", 0}}, Ending::stall});
    EXPECT_EQ(nimbrel::send_service_request("multi-first.nimbrel.test", kTarget.c_str(), "", env::kOtherAddress),
              "-101");
    // Fewer than 1024 bytes in a window, though never silent for long.
    Script trickle{{Segment{"HTTP/1.1 200 OK\r\n\r\n", 0}}, Ending::stall};
    for (int i = 0; i < 20; ++i) trickle.segments.push_back(Segment{"1", 50});
    ScriptedPeer slow(env::kElsewhereAddress, trickle);
    EXPECT_EQ(nimbrel::send_service_request(env::kElsewhereHost, kTarget.c_str(), "", env::kElsewhereAddress), "-101");
}

TEST_F(ServiceChannel, RequestThatDoesNotFitIsNotSent) {
    ScriptedPeer service(env::kServiceAddress, peer::http_reply("1.0"));
    // 322 fixed bytes ("close" is five shorter than "keep-alive") + host + target: at most 2047.
    const std::string host = env::kServiceHost;
    // 322 + host + 1 + (2047 - 322 - host - 1) = 2047 bytes in total; one more 'a' is refused
    // without a second connection.
    const std::string fits = "/" + std::string(2047 - 322 - host.size() - 1, 'a');
    EXPECT_EQ(ask(env::kServiceHost, fits), "1.0");
    EXPECT_EQ(service.request().size(), 2047u);
    EXPECT_EQ(ask(env::kServiceHost, fits + "a"), "-101");
    EXPECT_EQ(service.connections(), 1);
}

TEST_F(ServiceChannel, HandledSignalsDoNotFailAQuery) {
    Script slow;
    slow.segments.push_back(Segment{kChunked, 0});
    // 30 one-byte chunks 15 ms apart keep the call waiting long enough for signals to land during
    // it; the expected body is "0123456789" three times.
    for (int i = 0; i < 30; ++i) slow.segments.push_back(Segment{"1\r\n" + std::to_string(i % 10) + "\r\n", 15});
    slow.segments.push_back(Segment{"0\r\n\r\n", 15});
    std::string expected;
    for (int i = 0; i < 30; ++i) expected += std::to_string(i % 10);
    ScriptedPeer service(env::kServiceAddress, slow);
    EXPECT_EQ(with_signals([&] { return ask(); }), expected);
}

TEST(ChannelError, EachConnectFailureHasItsText) {
    using nimbrel::ConnectOutcome;
    const std::pair<ConnectOutcome, std::string> cases[] = {
        {ConnectOutcome::startup_failed, "-103"},  {ConnectOutcome::resolve_failed, "-103"},
        {ConnectOutcome::address_unexpected, "-100"}, {ConnectOutcome::socket_failed, "-100"},
        {ConnectOutcome::connect_failed, "-101"},  {ConnectOutcome::certificate_invalid, "-101"},
        {ConnectOutcome::tls_failed, "-101"},
    };
    // The enum is cast to int so a failing row names its value.
    for (const auto& c : cases) EXPECT_EQ(nimbrel::channel_error(c.first), c.second) << static_cast<int>(c.first);
}

}  // namespace
