/*
 * Counts searches in fixed one-second windows, one window per source and one shared by all
 * sources. A search is admitted only when its source's window, if it has one, and the total window
 * both have room.
 */
#include "platform/upnp/SearchLimiter.h"

bool SearchLimiter::Take(Window* w, int limit, Clock::time_point now) {
    if (now - w->start >= std::chrono::seconds(1)) {
        w->start = now;
        w->count = 0;
    }
    if (w->count >= limit) {
        return false;
    }
    ++w->count;
    return true;
}

bool SearchLimiter::Admit(const std::string& source, Clock::time_point now) {
    // Expired sources are dropped only when the map is full. A new source that still finds no room
    // is bounded by the total alone.
    if (sources_.size() >= kMaxSources) {
        std::erase_if(sources_, [now](const auto& item) {
            return now - item.second.start >= std::chrono::seconds(1);
        });
    }
    auto it = sources_.find(source);
    if (it == sources_.end() && sources_.size() < kMaxSources) {
        it = sources_.emplace(source, Window{now, 0}).first;
    }
    // A search the total then refuses has still been counted against its source.
    if (it != sources_.end() && !Take(&it->second, kPerSourcePerSecond, now)) {
        return false;
    }
    return Take(&total_, kTotalPerSecond, now);
}
