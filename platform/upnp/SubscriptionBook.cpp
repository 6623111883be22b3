/*
 * Keeps the host's own record of event subscriptions, a map from SID to service, peer and expiry
 * that Accepted, Renewed and Cancelled update. HasRoom first drops entries whose expiry has come,
 * then counts the rest against both bounds. CallbackIsPeers checks, on its own, that each
 * bracketed callback URL names the subscriber's host.
 */
#include "platform/upnp/SubscriptionBook.h"

#include <algorithm>

namespace {

// The host of "http://HOST[:PORT][/...]"; empty for anything else.
std::string_view HttpHost(std::string_view url) {
    constexpr std::string_view kScheme = "http://";
    if (url.size() <= kScheme.size() ||
        !std::equal(kScheme.begin(), kScheme.end(), url.begin(),
                    [](char a, char b) { return a == (b | 0x20); })) {
        return {};
    }
    url.remove_prefix(kScheme.size());
    std::string_view authority = url.substr(0, url.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) {
        return {}; // user information hides the real host from a careless reader
    }
    // A bracketed IPv6 literal such as "[fe80::1]:80" gives "fe80::1". Without a ']' the host is
    // empty.
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        return close == std::string_view::npos ? std::string_view()
                                               : authority.substr(1, close - 1);
    }
    return authority.substr(0, authority.find(':'));
}

} // namespace

bool SubscriptionBook::CallbackIsPeers(std::string_view callback, std::string_view peer) {
    if (peer.empty()) {
        return false;
    }
    size_t count = 0;
    size_t pos = 0;
    // Text outside the brackets is skipped. An unclosed '<', or one URL with another host, fails
    // the whole header, and a header with no brackets gives false.
    while ((pos = callback.find('<', pos)) != std::string_view::npos) {
        size_t end = callback.find('>', pos);
        if (end == std::string_view::npos) {
            return false;
        }
        std::string_view host = HttpHost(callback.substr(pos + 1, end - pos - 1));
        if (host != peer) {
            return false;
        }
        ++count;
        pos = end + 1;
    }
    return count > 0;
}

bool SubscriptionBook::HasRoom(const std::string& service, const std::string& peer,
                               Clock::time_point now) {
    Expire(now);
    size_t onService = 0;
    size_t byPeer = 0;
    for (const auto& [sid, e] : entries_) {
        onService += e.service == service ? 1 : 0;
        byPeer += e.peer == peer ? 1 : 0;
    }
    return onService < kMaxPerService && byPeer < kMaxPerPeer;
}

void SubscriptionBook::Accepted(const std::string& sid, const std::string& service,
                                const std::string& peer, Clock::time_point expires) {
    // An SID already present is overwritten, so it counts once.
    entries_[sid] = Entry{service, peer, expires};
}

void SubscriptionBook::Renewed(const std::string& sid, Clock::time_point expires) {
    auto it = entries_.find(sid);
    if (it != entries_.end()) {
        it->second.expires = expires;
    }
}

void SubscriptionBook::Cancelled(const std::string& sid) {
    entries_.erase(sid);
}

void SubscriptionBook::Expire(Clock::time_point now) {
    // An entry that expires exactly at `now` counts as expired.
    std::erase_if(entries_, [now](const auto& item) { return item.second.expires <= now; });
}
