#include "sdf/infrastructure/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sdf::infrastructure {
namespace {

[[noreturn]] void Refuse(const std::string& path, const char* reason) {
    throw std::runtime_error("cannot open file: " + path + ": " + reason);
}

// Why `mode` is not a regular file, or null when it is one.
const char* NotRegular(mode_t mode) {
    if (S_ISREG(mode)) return nullptr;
    if (S_ISDIR(mode)) return "is a directory";
    return "not a regular file";
}

}  // namespace

int OpenRegularFile(const std::string& path) {
    // The system takes a path up to its first NUL: "a.sdf\0x" would open
    // "a.sdf". Refused instead of opening another file than the one named.
    if (path.find('\0') != std::string::npos) {
        throw std::runtime_error("cannot open file: the path contains a NUL character");
    }
    // Looked at before opening: opening a FIFO blocks and a socket cannot be
    // opened at all, and both deserve the same plain answer.
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (const char* reason = NotRegular(info.st_mode)) Refuse(path, reason);
    }
    // Non-blocking, in case the path was swapped for a FIFO meanwhile; the
    // descriptor is checked again below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        Refuse(path, std::strerror(error));
    }
    const char* reason = nullptr;
    if (::fstat(fd, &info) != 0) {
        reason = std::strerror(errno);
    } else {
        reason = NotRegular(info.st_mode);
    }
    if (reason == nullptr) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        return fd;
    }
    ::close(fd);
    Refuse(path, reason);
}

}  // namespace sdf::infrastructure
