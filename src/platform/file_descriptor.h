#pragma once

// Owns a POSIX file descriptor and closes it on every way out.

#include <unistd.h>

namespace zorvik::platform {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        // A failure to close is of no use to anyone here: the data has been
        // handed to the system, and the callers check the content itself.
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace zorvik::platform
