#include "net/stall_watch.h"

#include <atomic>

namespace nimbrel {

namespace {

#ifdef NIMBREL_TEST_HOOKS
std::atomic<unsigned> stall_window{kStallWindowMs};
#endif

// A receive time-out may end this much away from the deadline; re-arming it
// on every receive of a fast transfer would cost a system call each time.
constexpr unsigned kSlackDivisor = 64;

}  // namespace

#ifdef NIMBREL_TEST_HOOKS
unsigned stall_window_ms() { return stall_window.load(); }

namespace testing {
void set_stall_window_ms(unsigned milliseconds) { stall_window = milliseconds; }
}  // namespace testing
#else
unsigned stall_window_ms() { return kStallWindowMs; }
#endif

StallWatch::StallWatch(SOCKET s)
    : socket_(s),
      window_(std::chrono::milliseconds(stall_window_ms())),
      slack_(window_ / kSlackDivisor),
      timeout_set_(window_) {
    // The start counts as a receive of nothing: the first window runs from here.
    samples_[0] = Sample{Clock::now(), 0};
    count_ = 1;
    platform::set_receive_timeout(s, stall_window_ms());
}

bool StallWatch::before_receive() {
    // The window that ends now holds enough bytes exactly when the first
    // receive that brought one of the last kStallMinimumBytes bytes is
    // younger than the window.
    const Clock::time_point deadline = samples_[first_].at + window_;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    const Clock::duration left = deadline - now;
    // Re-armed only when the time-out set would end more than the slack past
    // the deadline or before it: bytes move the deadline on, and a time-out
    // cut short near an old deadline must not outlive it. A receive that
    // still times out early is asked again by the connection.
    if (timeout_set_ > left + slack_ || timeout_set_ + slack_ < left) {
        auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        if (milliseconds < 1) milliseconds = 1;
        platform::set_receive_timeout(socket_, static_cast<unsigned>(milliseconds));
        timeout_set_ = std::chrono::milliseconds(milliseconds);
    }
    return true;
}

bool StallWatch::time_left(unsigned& milliseconds) const {
    const Clock::time_point deadline = samples_[first_].at + window_;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    milliseconds = left < 1 ? 1u : static_cast<unsigned>(left);
    return true;
}

void StallWatch::received(std::size_t n) {
    total_ += n;
    std::size_t slot = (first_ + count_) % kSamples;
    if (count_ == kSamples) {
        first_ = (first_ + 1) % kSamples;
        --count_;
        slot = (first_ + count_) % kSamples;
    }
    samples_[slot] = Sample{Clock::now(), total_};
    ++count_;
    // Drop the receives whose bytes all lie before the last kStallMinimumBytes.
    while (count_ > 1 && samples_[first_].total + kStallMinimumBytes <= total_) {
        first_ = (first_ + 1) % kSamples;
        --count_;
    }
}

}  // namespace nimbrel
