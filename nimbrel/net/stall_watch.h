// Ends a transfer that moves too little: fewer than kStallMinimumBytes in any
// window of the stall window's length (60 s), however the bytes are spread.
// A peer that trickles one byte just inside each receive time-out is stopped
// as surely as one that goes silent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace nimbrel {

constexpr unsigned kStallWindowMs = 60 * 1000;
constexpr std::size_t kStallMinimumBytes = 1024;

// The stall window in force: kStallWindowMs, unless the tests' build of the
// library shortened it.
unsigned stall_window_ms();

#ifdef NIMBREL_TEST_HOOKS
namespace testing {
// Shortens the stall window so tests need not wait a minute.
void set_stall_window_ms(unsigned milliseconds);
}  // namespace testing
#endif

class StallWatch {
public:
    using Clock = std::chrono::steady_clock;

    // Starts the watch on s: from now on a window without enough bytes ends
    // the transfer.
    explicit StallWatch(SOCKET s);
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

    // Call before each receive. Sets the socket's receive time-out so that a
    // receive gives up at the stall deadline; false when it has passed.
    bool before_receive();

    // Call after each receive that brought n > 0 bytes.
    void received(std::size_t n);

    // Milliseconds until the stall deadline (at least 1); false once it has passed.
    bool time_left(unsigned& milliseconds) const;

private:
    struct Sample {
        Clock::time_point at;
        std::uint64_t total;  // bytes received up to and including this receive
    };
    // The receives that brought the last kStallMinimumBytes bytes: each brings
    // at least one, so this many samples always suffice.
    static constexpr std::size_t kSamples = kStallMinimumBytes;

    SOCKET socket_;
    Clock::duration window_;
    Clock::duration slack_;
    Clock::duration timeout_set_;
    std::uint64_t total_ = 0;
    Sample samples_[kSamples];
    std::size_t first_ = 0;  // oldest sample still inside the last kStallMinimumBytes bytes
    std::size_t count_ = 0;
};

}  // namespace nimbrel
