// A test's wait on a condition that another task or process makes true: polled until it holds or
// until a limit so generous that only a fault reaches it, never a slow or loaded machine.
#pragma once

#include <chrono>
#include <thread>

namespace korvane::testsupport {

// True as soon as `done()` is; false when it still is not after `limit`.
template <typename Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return done();
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace korvane::testsupport
