#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

// Bounds how many SSDP searches the device host answers: per source address and in all.
// SSDP answers go to whatever source a search names, so without a bound a flood of
// searches with a forged source turns the host into a reflector. A pure core: the host
// asks it for every search, with the time, on one thread.
class SearchLimiter {
public:
    using Clock = std::chrono::steady_clock;

    // Searches answered per source in one second, and in all: a control point searches
    // a handful of times when it starts and on user request.
    static constexpr int kPerSourcePerSecond = 5;
    static constexpr int kTotalPerSecond = 40;
    // Sources remembered at once; beyond that only the total bound applies to new ones.
    static constexpr size_t kMaxSources = 256;

    // True when the search from `source` is to be answered.
    bool Admit(const std::string& source, Clock::time_point now);

private:
    struct Window {
        Clock::time_point start;
        int count = 0;
    };
    static bool Take(Window* w, int limit, Clock::time_point now);
    Window total_;
    std::map<std::string, Window> sources_;
};
