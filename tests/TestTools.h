#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <vector>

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

// Relative power of `hz` in mono samples (Goertzel), normalised by the total energy:
// near 1 when the signal is that tone, near 0 when it is something else.
inline double ToneShare(const std::vector<int16_t>& x, double hz, uint32_t rate) {
    if (x.empty()) {
        return 0.0;
    }
    const double w = 2.0 * M_PI * hz / rate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0, energy = 0;
    for (int16_t v : x) {
        const double s = v + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
        energy += double(v) * v;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return energy > 0 ? 2.0 * power / (x.size() * energy) : 0.0;
}

} // namespace testtools
