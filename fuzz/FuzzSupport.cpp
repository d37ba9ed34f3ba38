#include "FuzzSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

TFuzzFile::TFuzzFile(const uint8_t* data, size_t size, const char* extension) {
    const char* tmp = std::getenv("TMPDIR");
    FPath = std::string(tmp && *tmp ? tmp : "/tmp") + "/komri-fuzz-" + std::to_string(getpid()) + extension;
    int fd = ::open(FPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
        size_t done = 0;
        while (done < size) {
            ssize_t n = ::write(fd, data + done, size - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::close(fd);
    }
}

TFuzzFile::~TFuzzFile() { ::unlink(FPath.c_str()); }
