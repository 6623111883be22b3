#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

typedef struct _SoupServer SoupServer;
typedef struct _GInetAddress GInetAddress;
typedef struct _GSocketService GSocketService;
typedef struct _GSocketConnection GSocketConnection;
typedef struct _GObject GObject;

// Bounds the connections the UPnP side's HTTP server (libsoup's) holds open, per peer and in
// all, as the streaming server does: without it, idle connections to the description port
// could use up the process's descriptors. libsoup accepts without a limit, so the accepting
// moves here: the server's own listener is closed and a socket service on the same address
// and port hands each connection it admits to the server; one past a bound is closed at once.
// A connection counts until libsoup lets go of it.
//
// Threads: the GLib thread whose main context is the thread default when TakeOver runs;
// every member is called there.
class ConnectionLimit {
public:
    static constexpr size_t kPerPeer = 16;
    static constexpr size_t kTotal = 128;

    ConnectionLimit(size_t perPeer = kPerPeer, size_t total = kTotal);
    // Stops accepting; the connections already handed over stay with the server.
    ~ConnectionLimit();
    ConnectionLimit(const ConnectionLimit&) = delete;
    ConnectionLimit& operator=(const ConnectionLimit&) = delete;

    // Takes the accepting of `server`, which listens on `address`:`port`, over. False, with
    // `why`, when the port cannot be listened on again.
    bool TakeOver(SoupServer* server, GInetAddress* address, uint16_t port, std::string* why);

    size_t Open() const { return total_; }

private:
    static int OnIncoming(GSocketService* service, GSocketConnection* connection, GObject* source,
                          void* self);
    static void OnGone(void* data, GObject* connection);
    bool Admit(GSocketConnection* connection);

    size_t perPeerLimit_;
    size_t totalLimit_;
    SoupServer* server_ = nullptr;
    GSocketService* service_ = nullptr;
    size_t total_ = 0;
    std::map<std::string, size_t> perPeer_;
    std::map<GObject*, std::string> live_; // each admitted connection and its peer
};
