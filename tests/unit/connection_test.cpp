// The one connection path: the stall rule holds from the connect on, through
// a TLS handshake.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "connection.h"
#include "scripted_peer.h"
#include "stall_watch.h"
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
    plan.pick = nimbrel::ConnectionPlan::Pick::first;
    plan.port = 443;
    plan.tls = true;
    plan.tls_host = env::kFilesHost;
    const auto started = std::chrono::steady_clock::now();
    {
        nimbrel::Connection connection;
        EXPECT_EQ(connection.open(env::kFilesHost, plan), nimbrel::ConnectOutcome::tls_failed);
    }
    const auto waited = std::chrono::steady_clock::now() - started;
    // Given up at the first window's end, long before the trickle would have ended.
    EXPECT_LT(waited, std::chrono::seconds(10));
    nimbrel::testing::set_stall_window_ms(nimbrel::kStallWindowMs);
}

}  // namespace
