#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

// The device host's own account of event subscriptions, for what the UPnP library does
// not refuse by itself: callbacks to a third host (CallStranger, CVE-2020-12695) and
// more subscriptions than a bound. A pure core: the host feeds it what it sees on the
// wire, with the time, on one thread.
class SubscriptionBook {
public:
    using Clock = std::chrono::steady_clock;

    // Subscriptions kept at once on one service, and by one control point over all
    // services. A renderer holds one per service; the rest is room for restarts whose
    // old subscriptions have not yet run out.
    static constexpr size_t kMaxPerService = 64;
    static constexpr size_t kMaxPerPeer = 16;

    // True when every URL of a CALLBACK header ("<http://a/b><http://c/d>") is an http
    // URL whose host is `peer`, the subscriber's own address, and there is at least one.
    static bool CallbackIsPeers(std::string_view callback, std::string_view peer);

    // Room for one more subscription of `peer` on `service` (expired ones are let go).
    bool HasRoom(const std::string& service, const std::string& peer, Clock::time_point now);
    // A subscription the library accepted (or renewed) until `expires`.
    void Accepted(const std::string& sid, const std::string& service, const std::string& peer,
                  Clock::time_point expires);
    void Renewed(const std::string& sid, Clock::time_point expires);
    void Cancelled(const std::string& sid);
    void Clear() { entries_.clear(); }

private:
    struct Entry {
        std::string service;
        std::string peer;
        Clock::time_point expires;
    };
    void Expire(Clock::time_point now);
    std::map<std::string, Entry> entries_; // by SID
};
