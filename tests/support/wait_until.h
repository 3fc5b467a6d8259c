// Waiting on a condition with a bound. A test waits for what it needs to
// have happened, never for a fixed time: a loaded or emulated machine may be
// slow, and a sleep long enough for it would be slow everywhere else.
#ifndef LN_TEST_WAIT_UNTIL_H
#define LN_TEST_WAIT_UNTIL_H

#include <chrono>
#include <thread>

// Polls `condition` until it holds; false if it still does not once `bound`
// has passed. It is asked once more at the end, so a test preempted past the
// bound is not failed for a condition that came true meanwhile.
template <class Condition>
bool WaitUntil(Condition condition, std::chrono::steady_clock::duration bound = std::chrono::seconds(20))
{
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

#endif
