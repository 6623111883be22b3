#pragma once

#include <cstdint>

// What the HTTP server tells its owner about renderers. Both calls run on the
// connection's own thread; the listener marshals to its UI itself.
class IServerEvents {
public:
    virtual ~IServerEvents() = default;
    // The connection's first live-stream GET has been handled.
    virtual void OnClientConnected(const char* clientAddress, const char* profileName,
                                   uint32_t threadId) = 0;
    // A connection that was reported connected has ended in an orderly way.
    virtual void OnClientDisconnected(uint32_t threadId) = 0;
};
