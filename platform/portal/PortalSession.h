#pragma once

#include "platform/net/Socket.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

typedef struct _GMainContext GMainContext;

// One ScreenCast session of the xdg-desktop-portal over the D-Bus session bus:
// CreateSession, SelectSources (one monitor; the pointer embedded by the compositor where
// offered, else as cursor metadata; persist_mode 2 with the kept restore token), Start (the
// user's answer), OpenPipeWireRemote. The session then lives until destruction or until the
// portal sends Closed.
//
// The whole exchange runs on a thread of its own ("ov-portal") with a private bus connection
// and GLib main context, so no caller ever waits for the user's answer: callers poll State.
// A refused or failing restore token is dropped and the portal asked again without it.
class PortalSession {
public:
    enum class State {
        Asking,  // the portal (and maybe the user) has not answered yet
        Started, // TakeStream hands out the PipeWire remote
        Refused, // the user said no
        Failed,  // no portal, or it failed
        Closed,  // the user or the compositor ended a started session
    };

    // `tokenFile`: where the restore token is kept between runs ("" keeps none).
    explicit PortalSession(std::string tokenFile);
    // A stop cancels the call under way, and the session is closed without waiting for the
    // portal's answer: destruction never waits for the portal.
    ~PortalSession();
    PortalSession(const PortalSession&) = delete;
    PortalSession& operator=(const PortalSession&) = delete;

    State GetState() const;
    // Once Started: the PipeWire remote's descriptor (moved out, once), the stream's node
    // and whether the pointer comes as metadata (false: embedded or hidden).
    bool TakeStream(UniqueFd& fd, uint32_t& node, bool& cursorMetadata);
    // Why the session is Refused or Failed, for diagnostics.
    std::string Reason() const;

    static constexpr int kCallTimeoutMs = 10000;    // a portal method call
    static constexpr int kRequestTimeoutMs = 30000; // a request the user does not answer

private:
    struct Bus;
    void Run(std::stop_token stop);
    // One exchange with the portal; on failure says how it failed and publishes nothing, so
    // that a retry is not seen as a failure in between.
    bool Negotiate(Bus& bus, std::stop_token& stop, bool useToken, State& failedAs,
                   std::string& why);
    void Finish(State state, const std::string& reason);

    std::string tokenFile_;
    GMainContext* context_ = nullptr; // the thread's own; freed after the join
    mutable std::mutex mutex_;
    State state_ = State::Asking;
    std::string reason_;
    UniqueFd fd_;
    uint32_t node_ = 0;
    bool cursorMetadata_ = false;
    std::jthread thread_; // last: stops and joins before the members above go
};
