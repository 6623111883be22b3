#include "platform/portal/RestoreTokenFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

std::string RestoreTokenFile::Read() const {
    if (path_.empty()) {
        return {};
    }
    std::ifstream in(path_);
    std::string token;
    std::getline(in, token);
    return token;
}

bool RestoreTokenFile::Write(const std::string& token) const {
    if (path_.empty()) {
        return false;
    }
    const std::string temp = path_ + ".new";
    // A leftover from an interrupted write may carry other rights: it goes, and the new
    // file is created afresh with the user's rights only (O_EXCL: never an existing file,
    // nor one a link points at). The umask can only narrow 0600; fchmod undoes that too.
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          S_IRUSR | S_IWUSR);
    if (fd < 0) {
        return false;
    }
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    const std::string line = token + '\n';
    for (size_t done = 0; ok && done < line.size();) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    ok = ::close(fd) == 0 && ok;
    if (!ok || std::rename(temp.c_str(), path_.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}
