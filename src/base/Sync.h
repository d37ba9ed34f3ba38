// Locks and signals: the re-entrant critical section, auto-reset events and
// counting semaphores that the threaded parts of the program use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

inline constexpr uint32_t INFINITE = 0xFFFFFFFFu;

enum class TWaitResult { wrSignaled, wrTimeout };

class TCriticalSection {
public:
    void Enter() { FMutex.lock(); }
    void Leave() { FMutex.unlock(); }
    void Acquire() { Enter(); }
    void Release() { Leave(); }
    // Lockable, so std::lock_guard / std::scoped_lock work.
    void lock() { Enter(); }
    void unlock() { Leave(); }

private:
    std::recursive_mutex FMutex;
};

// An event that releases one waiter and resets itself.
class TAutoResetEvent {
public:
    explicit TAutoResetEvent(bool initiallySignaled = false) : FSignaled(initiallySignaled) {}
    void SetEvent();
    void ResetEvent();
    // Waits up to timeoutMs (INFINITE for no limit) and consumes the signal.
    TWaitResult WaitFor(uint32_t timeoutMs);

private:
    std::mutex FMutex;
    std::condition_variable FCond;
    bool FSignaled;
};

class TSemaphore {
public:
    TSemaphore(int32_t initialCount, int32_t maximumCount) : FCount(initialCount), FMaximum(maximumCount) {}
    // Adds count (never above the maximum); false when that would exceed it.
    bool Release(int32_t count = 1);
    TWaitResult WaitFor(uint32_t timeoutMs);

private:
    std::mutex FMutex;
    std::condition_variable FCond;
    int32_t FCount;
    int32_t FMaximum;
};
