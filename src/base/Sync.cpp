/*
 * Waits and signals built from a mutex and a condition variable. Each wait sleeps until its state
 * allows it through, then consumes the signal or one count under the same lock, so no two waiters
 * take the same one.
 */
#include "base/Sync.h"

namespace {

template <class Pred>
bool WaitUntil(std::condition_variable& cond, std::unique_lock<std::mutex>& lock, uint32_t timeoutMs, Pred pred) {
    // As a plain number INFINITE would end the wait after about 49.7 days.
    if (timeoutMs == INFINITE) {
        cond.wait(lock, pred);
        return true;
    }
    return cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
}

}  // namespace

void TAutoResetEvent::SetEvent() {
    {
        std::lock_guard<std::mutex> lock(FMutex);
        FSignaled = true;
    }
    FCond.notify_one();
}

void TAutoResetEvent::ResetEvent() {
    std::lock_guard<std::mutex> lock(FMutex);
    FSignaled = false;
}

TWaitResult TAutoResetEvent::WaitFor(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(FMutex);
    if (!WaitUntil(FCond, lock, timeoutMs, [this] { return FSignaled; })) return TWaitResult::wrTimeout;
    FSignaled = false;
    return TWaitResult::wrSignaled;
}

bool TSemaphore::Release(int32_t count) {
    {
        std::lock_guard<std::mutex> lock(FMutex);
        // Subtracting avoids overflow: with maximum 5 and count 4, releasing 2 compares 4 > 3 and
        // adds nothing.
        if (count <= 0 || FCount > FMaximum - count) return false;
        FCount += count;
    }
    FCond.notify_all();
    return true;
}

TWaitResult TSemaphore::WaitFor(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(FMutex);
    if (!WaitUntil(FCond, lock, timeoutMs, [this] { return FCount > 0; })) return TWaitResult::wrTimeout;
    --FCount;
    return TWaitResult::wrSignaled;
}
