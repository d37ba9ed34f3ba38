/*
 * Runs a thread that aborts the process unless the destructor sets the flag before the limit.
 */
#include "support/Watchdog.h"

#include <cstdio>
#include <cstdlib>

TWatchdog::TWatchdog(std::chrono::seconds limit)
    : FThread([this, limit] {
          std::unique_lock<std::mutex> lock(FMutex);
          // The predicate covers spurious wakeups and a flag set before the wait begins.
          if (!FCond.wait_for(lock, limit, [this] { return FDone; })) {
              std::fprintf(stderr, "watchdog: deadlock suspected, giving up\n");
              std::abort();
          }
      }) {}

TWatchdog::~TWatchdog() {
    {
        std::lock_guard<std::mutex> lock(FMutex);
        FDone = true;
    }
    FCond.notify_all();
    FThread.join();
}
