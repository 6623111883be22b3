/*
 * Serves a byte range of one file: Open seeks to the start and records how many bytes to send,
 * each ReadChunk fills the base class's output buffer with at most its capacity, and HasMore stays
 * true until that count is reached or a read returns nothing.
 */
#include "http/CHTTPFileSource.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool CHTTPFileSource::Open(const char* path, uint32_t start, uint32_t length) {
    file_.Reset(::open(path, O_RDONLY | O_CLOEXEC));
    if (!file_.Valid()) {
        return false;
    }
    // A failed seek drops the descriptor again, so a failed Open leaves the source without a file.
    if (::lseek(file_.Get(), static_cast<off_t>(start), SEEK_SET) < 0) {
        file_.Reset();
        return false;
    }
    length_ = length;
    bytesRead_ = 0;
    ended_ = false;
    return true;
}

void CHTTPFileSource::Close() {
    file_.Reset();
}

uint32_t CHTTPFileSource::GetLength() {
    if (length_ != 0 || !file_.Valid()) {
        return length_;
    }
    struct stat st {};
    return ::fstat(file_.Get(), &st) == 0 ? static_cast<uint32_t>(st.st_size) : 0;
}

bool CHTTPFileSource::HasMore() {
    return !ended_ && bytesRead_ < length_;
}

void CHTTPFileSource::ReadChunk() {
    output.length = 0;
    if (!file_.Valid()) {
        ended_ = true;
        return;
    }
    // Never asks for more than remains: with a capacity of 4096 and 1000 bytes left, want is 1000.
    const uint32_t want = std::min(output.capacity, length_ - bytesRead_);
    ssize_t n;
    do {
        n = ::read(file_.Get(), output.data.get(), want);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        // A read error or an early end of file ends the body.
        ended_ = true;
        return;
    }
    output.length = static_cast<uint32_t>(n);
    bytesRead_ += static_cast<uint32_t>(n);
}
