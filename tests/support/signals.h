// Runs a call while a host program's signal handler (installed with
// SA_RESTART) is signalled every 2 ms on the calling thread.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

template <typename Call>
auto with_signals(Call call) {
    struct sigaction handler {};
    handler.sa_handler = [](int) {};
    handler.sa_flags = SA_RESTART;
    sigemptyset(&handler.sa_mask);
    struct sigaction saved {};
    sigaction(SIGUSR1, &handler, &saved);
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    const pthread_t caller = pthread_self();
    std::thread signaller([&] {
        while (!done) {
            pthread_kill(caller, SIGUSR1);
            ++sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    auto result = call();
    done = true;
    signaller.join();
    sigaction(SIGUSR1, &saved, nullptr);
    EXPECT_GT(sent.load(), 50) << "the call was hardly signalled";
    return result;
}

