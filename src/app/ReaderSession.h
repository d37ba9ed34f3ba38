// The process-wide reader list for one run of a program: extra reader
// libraries go in before the built-in readers register, as discovered
// libraries do; the end reverses it.
#pragma once

#include <string>
#include <vector>

class TReaderSession {
public:
    explicit TReaderSession(const std::vector<std::string>& extraLibraries);
    ~TReaderSession();
    TReaderSession(const TReaderSession&) = delete;
    TReaderSession& operator=(const TReaderSession&) = delete;
};
