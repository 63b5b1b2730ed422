// The one polling loop of the tests: checks a condition every step until it holds or a
// deadline passes, so a test waits for what it needs instead of sleeping a fixed time.
// Header-only; from any thread (the condition runs on the caller's).
#pragma once

#include <chrono>
#include <thread>

// Answers true as soon as cond() holds; at the deadline, cond()'s last answer.
template <typename Cond>
bool poll_until(Cond cond, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return cond();
        std::this_thread::sleep_for(step);
    }
    return true;
}
