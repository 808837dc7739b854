// The one connection path: the stall rule holds from the connect on, through
// a TLS handshake, and the connect itself ends within the window.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "net/connection.h"
#include "scripted_peer.h"
#include "signals.h"
#include "net/stall_watch.h"
#include "test_environment.h"

namespace {

TEST(Connection, AHandshakeTrickledBelowTheStallRateIsGivenUp) {
    nimbrel::testing::set_stall_window_ms(1000);
    // The start of a handshake record, then a byte every 50 ms: 20 bytes a
    // second against the 1024 a window asks for, for 15 s if nothing stops it.
    peer::Script trickle;
    trickle.speaks_first = true;
    trickle.segments.push_back(peer::Segment{std::string("\x16\x03\x03\x10\x00", 5), 0});
    for (int i = 0; i < 300; ++i) trickle.segments.push_back(peer::Segment{std::string(1, '\x02'), 50});
    trickle.ending = peer::Ending::stall;
    peer::ScriptedPeer server(env::kFilesAddress, trickle, 443);
    ASSERT_TRUE(server.listening());

    nimbrel::ConnectionPlan plan;
    plan.sockets_version = 0x0101;
    plan.host = env::kFilesHost;
    plan.port = 443;
    plan.tls = true;
    const auto started = std::chrono::steady_clock::now();
    {
        nimbrel::Connection connection;
        EXPECT_EQ(connection.open(plan), nimbrel::ConnectOutcome::tls_failed);
    }
    const auto waited = std::chrono::steady_clock::now() - started;
    // Given up at the first window's end, long before the trickle would have ended.
    EXPECT_LT(waited, std::chrono::seconds(10));
    nimbrel::testing::set_stall_window_ms(nimbrel::kStallWindowMs);
}

TEST(Connection, AConnectThatGetsNoAnswerEndsWithTheStallWindow) {
    // The kernel would retry the connection's first packet for over two minutes.
    nimbrel::testing::set_stall_window_ms(1000);
    peer::DroppingListener host(env::kFilesAddress, 80);
    peer::DroppingListener proxy(env::kProxyAddress, 3128);
    ASSERT_TRUE(host.ready() && proxy.ready());
    // Directly, through a proxy, and with a handled signal cutting into the wait.
    for (int round = 0; round < 3; ++round) {
        nimbrel::ConnectionPlan plan;
        plan.sockets_version = 0x0101;
        plan.host = env::kFilesHost;
        plan.port = 80;
        if (round == 1) plan.proxy = nimbrel::ProxyAddress{env::kProxyHost, 3128};
        const auto started = std::chrono::steady_clock::now();
        auto open = [&plan] {
            nimbrel::Connection connection;
            return connection.open(plan);
        };
        EXPECT_EQ(round == 2 ? with_signals(open) : open(),
                  round == 1 ? nimbrel::ConnectOutcome::proxy_failed : nimbrel::ConnectOutcome::connect_failed)
            << round;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << round;
    }
    nimbrel::testing::set_stall_window_ms(nimbrel::kStallWindowMs);
}

}  // namespace

namespace {

volatile sig_atomic_t sigpipes = 0;

TEST(Connection, APeerThatIsGoneNeverRaisesSigpipeInTheHost) {
    // The host counts SIGPIPE as a program that handles it would; a send to a peer that reset the
    // connection (plain, and a TLS handshake's) must be an ordinary failure, never that signal.
    struct sigaction counting {};
    counting.sa_handler = [](int) { sigpipes = sigpipes + 1; };
    sigemptyset(&counting.sa_mask);
    struct sigaction saved {};
    sigaction(SIGPIPE, &counting, &saved);
    sigpipes = 0;
    // It closes at once without reading: what is sent after that is answered by a reset, and the
    // send after the reset fails with EPIPE.
    peer::Script gone;
    gone.speaks_first = true;
    gone.ending = peer::Ending::close;
    for (unsigned port : {80u, 443u}) {
        peer::ScriptedPeer server(env::kFilesAddress, gone, port);
        ASSERT_TRUE(server.listening());
        for (int round = 0; round < 20; ++round) {
            nimbrel::ConnectionPlan plan;
            plan.sockets_version = 0x0101;
            plan.host = env::kFilesHost;
            plan.port = port;
            plan.tls = port == 443;
            nimbrel::Connection connection;
            if (connection.open(plan) != nimbrel::ConnectOutcome::connected) continue;
            // Past the peer's close: a request a few times the socket's buffers.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const std::string request(1 << 20, 'x');
            EXPECT_FALSE(connection.send_all(request.data(), request.size())) << port;
        }
    }
    EXPECT_EQ(sigpipes, 0);
    sigaction(SIGPIPE, &saved, nullptr);
}

}  // namespace
