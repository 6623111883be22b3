#pragma once

#include "http/CHTTPConnection.h"
#include "http/IServerEvents.h"
#include "platform/net/Socket.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// The program's small HTTP/1.1 server: one listening TCP port, one thread per
// connection, non-blocking sockets driven by poll. Each complete request goes to
// HandleRequest; the connection's thread then pushes the header and the source's chunks.
//
// Threads: the owner calls Start, Stop and AddSharedFile; an accept thread takes
// connections, a helper thread joins finished connection threads, and each connection
// runs on its own thread. IServerEvents is called on connection threads.
class CHTTPServer {
public:
    // Bounds that keep one misbehaving peer from costing more than its own connection.
    static constexpr size_t kMaxRequestBytes = 16 * 1024; // request line and headers
    static constexpr int kRequestTimeoutMs = 20000; // to complete a request once waiting for one
    static constexpr size_t kMaxConnections = 64;   // further connections are closed at once
    static constexpr size_t kReceiveStep = 1000;    // bytes per receive
    static constexpr int kReapPeriodMs = 100;

    CHTTPServer();
    ~CHTTPServer();
    CHTTPServer(const CHTTPServer&) = delete;
    CHTTPServer& operator=(const CHTTPServer&) = delete;

    // Listens on the settings' `port` (0: the system chooses, and the chosen port is
    // written back into the settings) and starts the server threads. False when already
    // started or the port cannot be bound.
    bool Start();
    // Ends the server threads and every connection; returns once every connection thread
    // has ended. False when not started.
    bool Stop();
    // Publishes a local file under a new unique name ("%d.ov"); false, with no name
    // written, when the path is already published.
    bool AddSharedFile(const std::string& path, std::string& name);
    // The path published under `name`.
    bool FindSharedFile(const std::string& name, std::string& path) const;

    bool IsStarted() const { return started_; }
    uint16_t Port() const { return port_; }
    size_t ClientCount();

    // Set before Start; not owned; may stay null.
    IServerEvents* events = nullptr;
    // Address to listen on, host byte order; every local address by default.
    uint32_t bindAddress = 0;
    // Builds the source of a live-stream response; by default a CHTTPLiveSource.
    CHTTPConnection::LiveSourceFactory liveSourceFactory;
    // The limits above, changeable before Start (tests use small ones).
    int requestTimeoutMs = kRequestTimeoutMs;
    size_t maxConnections = kMaxConnections;

private:
    struct ClientEntry {
        std::thread thread;
        uint32_t id = 0;
    };
    // The bytes of the response that are on their way to the socket.
    struct Pending {
        const uint8_t* data = nullptr;
        size_t size = 0;
        size_t offset = 0;
        bool isHeader = false;
    };
    enum class SendOutcome { Complete, Stalled, Failed };

    void AcceptThread();
    void HelperThread();
    void ClientThread(UniqueFd socket, std::string address, uint32_t id);
    void AddClient(UniqueFd socket, const std::string& address);
    void RemoveClient(UniqueFd& socket, uint32_t id);
    SendOutcome SendLoop(int fd, CHTTPConnection& connection, Pending& pending, bool& resend);
    void JoinFinished();

    std::atomic<bool> stopStreaming_{false}; // set by Stop; cleared by every new connection
    std::atomic<bool> shuttingDown_{false};  // set by Stop, cleared by Start
    mutable std::mutex sharedMutex_;
    std::map<std::string, std::string> sharedFiles_; // generated name -> path

    std::thread acceptThread_;
    std::thread helperThread_;
    std::unique_ptr<ShutdownSignal> shutdown_;
    UniqueFd listenSocket_;

    std::mutex clientMutex_; // clients_
    std::condition_variable clientsGone_;
    std::list<ClientEntry> clients_;
    std::mutex reapMutex_; // finished_
    std::list<ClientEntry> finished_;
    uint32_t nextClientId_ = 0;

    std::atomic<uint16_t> port_{0};
    std::atomic<bool> started_{false};
};
