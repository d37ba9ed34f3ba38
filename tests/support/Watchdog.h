// Aborts the test program when the guarded scope does not end in time, so a
// deadlock fails the run instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class TWatchdog {
public:
    explicit TWatchdog(std::chrono::seconds limit);
    ~TWatchdog();

private:
    std::mutex FMutex;
    std::condition_variable FCond;
    bool FDone = false;
    std::thread FThread;
};
