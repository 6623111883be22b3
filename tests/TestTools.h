#pragma once

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace testtools {

// Standard output of a shell command (standard error is left alone). With `status`, also
// the command's exit status, or -1 when it could not run or ended by a signal.
inline std::string Shell(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) {
        if (status != nullptr) {
            *status = -1;
        }
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    const int rc = ::pclose(p);
    if (status != nullptr) {
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    return out;
}

} // namespace testtools
