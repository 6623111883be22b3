/*
 * Reads a file into a string through a descriptor that FileFd closes on every return. It refuses
 * anything that is not a regular file, and anything over maxBytes, both before reading and again
 * while reading.
 */
#include "platform/fs/WholeFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Closes the descriptor on every way out.
class FileFd {
public:
    explicit FileFd(int fd) : fd_(fd) {}
    ~FileFd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileFd(const FileFd&) = delete;
    FileFd& operator=(const FileFd&) = delete;
    explicit operator bool() const { return fd_ >= 0; }
    int Get() const { return fd_; }

private:
    int fd_;
};

} // namespace

std::optional<std::string> ReadWholeFile(const std::string& path, std::string& error,
                                         size_t maxBytes) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer forever.
    FileFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        // The open error and the later fstat test give the same folder message, whichever of the
        // two reports it.
        error = errno == EISDIR ? "it is a folder, not a file" : std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    if (S_ISDIR(st.st_mode)) {
        error = "it is a folder, not a file";
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "it is not a regular file (a pipe, socket or device)";
        return std::nullopt;
    }
    // The size from fstat is only a first check; a file that grows afterwards is caught by the
    // running total in the read loop.
    if (static_cast<uint64_t>(st.st_size) > maxBytes) {
        error = "it is larger than " + std::to_string(maxBytes) + " bytes";
        return std::nullopt;
    }
    std::string text;
    text.reserve(static_cast<size_t>(st.st_size));
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
        if (n < 0) {
            // A read cut short by a signal is retried rather than reported.
            if (errno == EINTR) {
                continue;
            }
            error = std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        // The limit is checked before appending, so text never exceeds maxBytes. With maxBytes 10,
        // a file that has grown to 12 bytes fails here even if fstat saw 8.
        if (text.size() + static_cast<size_t>(n) > maxBytes) {
            error = "it is larger than " + std::to_string(maxBytes) + " bytes";
            return std::nullopt;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
    return text;
}
