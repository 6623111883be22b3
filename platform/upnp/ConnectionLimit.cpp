/*
 * Caps how many connections a libsoup server holds, by replacing the server's own listener with a
 * GSocketService on the same address and port. TakeOver detaches the server's listener and starts
 * the service. Each "incoming" connection then goes through Admit, which checks the per-peer and
 * total counts, hands admitted streams to the server and places a weak reference on them. OnGone
 * runs when the last reference to a connection goes and undoes the counts, so total_, perPeer_ and
 * live_ change together. The destructor stops the service and removes the weak references.
 */
#include "platform/upnp/ConnectionLimit.h"

#include "platform/DebugOutput.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <memory>

namespace {

// Deleter for unique_ptr holding GObject references the caller owns, such as the addresses from
// g_socket_connection_get_local_address and g_socket_connection_get_remote_address.
struct GObjectDrop {
    void operator()(void* o) const { g_object_unref(o); }
};

// The peer's IP address as text; empty when the remote address cannot be read or is not an IP
// socket address, so all such peers share one perPeer_ bucket.
std::string PeerOf(GSocketConnection* connection) {
    std::unique_ptr<GSocketAddress, GObjectDrop> remote(
        g_socket_connection_get_remote_address(connection, nullptr));
    if (!remote || !G_IS_INET_SOCKET_ADDRESS(remote.get())) {
        return {};
    }
    // Borrowed from the socket address, so only the string from g_inet_address_to_string is freed.
    GInetAddress* address = g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(remote.get()));
    char* text = g_inet_address_to_string(address);
    std::string peer = text != nullptr ? text : "";
    g_free(text);
    return peer;
}

} // namespace

ConnectionLimit::ConnectionLimit(size_t perPeer, size_t total)
    : perPeerLimit_(perPeer), totalLimit_(total) {}

ConnectionLimit::~ConnectionLimit() {
    if (service_ != nullptr) {
        // Disconnected before stopping, so no incoming callback can reach this object while it is
        // torn down.
        g_signal_handlers_disconnect_by_data(service_, this);
        g_socket_service_stop(service_);
        g_socket_listener_close(G_SOCKET_LISTENER(service_));
        g_object_unref(service_);
    }
    // The connections may outlive this object inside the server; without removing the weak
    // references, OnGone would later run on a destroyed object.
    for (const auto& [connection, peer] : live_) {
        g_object_weak_unref(connection, &ConnectionLimit::OnGone, this);
    }
}

bool ConnectionLimit::TakeOver(SoupServer* server, GInetAddress* address, uint16_t port,
                               std::string* why) {
    // Not referenced: Admit uses it for every admitted stream, so the server must outlive this
    // object.
    server_ = server;
    // The server keeps serving what it is handed; only its listener goes.
    soup_server_disconnect(server);
    // Created even when listening fails below; the destructor releases it either way.
    service_ = g_socket_service_new();
    GSocketAddress* where = g_inet_socket_address_new(address, port);
    GError* error = nullptr;
    const bool ok =
        g_socket_listener_add_address(G_SOCKET_LISTENER(service_), where, G_SOCKET_TYPE_STREAM,
                                      G_SOCKET_PROTOCOL_TCP, nullptr, nullptr, &error) != FALSE;
    g_object_unref(where);
    if (!ok) {
        *why = error != nullptr ? error->message : "cannot listen";
        g_clear_error(&error);
        return false;
    }
    // Connected before the service starts, so no connection arrives without this handler.
    g_signal_connect(service_, "incoming", G_CALLBACK(&ConnectionLimit::OnIncoming), this);
    g_socket_service_start(service_);
    return true;
}

int ConnectionLimit::OnIncoming(GSocketService*, GSocketConnection* connection, GObject*,
                                void* self) {
    try {
        if (!static_cast<ConnectionLimit*>(self)->Admit(connection)) {
            // Closed here, the socket never reaches the server.
            g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
        }
    } catch (...) {
        DebugOutput("UPnP host: connection check failed with an exception\n");
        g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    }
    return TRUE; // handled: nobody else accepts it
}

bool ConnectionLimit::Admit(GSocketConnection* connection) {
    const std::string peer = PeerOf(connection);
    // operator[] inserts a zero count for a new peer, and both refusal paths erase it again, so
    // perPeer_ holds only peers with admitted connections. With perPeerLimit_ at 16, a peer's 17th
    // connection finds fromPeer at 16 and is refused, and the entry stays at 16.
    size_t& fromPeer = perPeer_[peer];
    if (total_ >= totalLimit_ || fromPeer >= perPeerLimit_) {
        if (fromPeer == 0) {
            perPeer_.erase(peer);
        }
        DebugOutputF("UPnP host: connection from %s refused (%zu open)\n", peer.c_str(), total_);
        return false;
    }
    std::unique_ptr<GSocketAddress, GObjectDrop> local(
        g_socket_connection_get_local_address(connection, nullptr));
    std::unique_ptr<GSocketAddress, GObjectDrop> remote(
        g_socket_connection_get_remote_address(connection, nullptr));
    GError* error = nullptr;
    // Counting happens only after the server took the stream, so a failed hand-over leaves every
    // count unchanged.
    if (!soup_server_accept_iostream(server_, G_IO_STREAM(connection), local.get(), remote.get(),
                                     &error)) {
        g_clear_error(&error);
        if (fromPeer == 0) {
            perPeer_.erase(peer);
        }
        return false;
    }
    // Counted until the server lets the connection go.
    ++fromPeer;
    ++total_;
    live_[G_OBJECT(connection)] = peer;
    // The weak reference fires when the last reference to the connection is dropped, not when it
    // is closed.
    g_object_weak_ref(G_OBJECT(connection), &ConnectionLimit::OnGone, this);
    return true;
}

void ConnectionLimit::OnGone(void* data, GObject* connection) {
    auto* self = static_cast<ConnectionLimit*>(data);
    auto it = self->live_.find(connection);
    // A connection missing from live_ is ignored, so total_ is only decremented for a connection
    // Admit counted.
    if (it == self->live_.end()) {
        return;
    }
    auto peer = self->perPeer_.find(it->second);
    if (peer != self->perPeer_.end() && --peer->second == 0) {
        self->perPeer_.erase(peer);
    }
    --self->total_;
    self->live_.erase(it);
}
