#pragma once

#include <cstdint>

// What the HTTP server tells its owner about renderers (a peer address with its profile),
// not about connections: a renderer's further connections, its replacements and its
// reconnects within the linger time report nothing. The calls run on server threads (a
// connection's, or the reaper's); the listener marshals to its UI itself.
class IServerEvents {
public:
    virtual ~IServerEvents() = default;
    // A renderer's first live-stream GET has been handled; `threadId` names it from now on.
    virtual void OnClientConnected(const char* clientAddress, const char* profileName,
                                   uint32_t threadId) = 0;
    // The renderer reported with `threadId` has no connection left, and the linger time
    // passed without a new one.
    virtual void OnClientDisconnected(uint32_t threadId) = 0;
};
