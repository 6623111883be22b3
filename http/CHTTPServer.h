#pragma once

#include "http/CHTTPConnection.h"
#include "http/IServerEvents.h"
#include "http/ISharedFiles.h"
#include "http/LiveStreamSlots.h"
#include "pipeline/CLivePipelineRegistry.h"
#include "platform/net/Socket.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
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
// Threads: the owner calls Start, Stop and AddSharedFile; an accept thread ("ov-accept")
// takes connections, a helper thread ("ov-reap") joins finished connection threads, and
// each connection runs on its own thread ("ov-conn-N"). IServerEvents is called on
// connection threads. Lock order: clientMutex_ before reapMutex_; neither is held while
// a thread waits on a socket or calls out.
//
// Room for a renderer: a peer address may hold only a few connections and live streams,
// and when the table is full, the connection that has waited longest for its request is
// closed to let a new one in. A connection whose peer takes no byte for a while, or
// sends no complete request in time, is closed.
class CHTTPServer : public ISharedFiles {
public:
    // Bounds that keep one misbehaving peer from costing more than its own connection.
    static constexpr size_t kMaxRequestBytes = 16 * 1024; // request line and headers
    static constexpr int kRequestTimeoutMs = 20000;   // to complete a request once waiting for one
    static constexpr int kSendStallTimeoutMs = 20000; // peer takes no byte of a response
    // A live reader is behind when it lags the stream's live edge by more than
    // kBehindLagMs (or skipped to a key frame). Behind at least once in each of
    // kBehindWindows windows of kBehindWindowMs in a row, it gives up its place: taking a few
    // bytes now and then does not keep it. Checked as chunks go out and, while the send is
    // stalled, every kLiveCheckMs.
    static constexpr int64_t kBehindLagMs = 2000;
    static constexpr int kBehindWindowMs = 5000;
    static constexpr int kBehindWindows = 2;
    static constexpr int kLiveCheckMs = 500;
    static constexpr size_t kMaxConnections = 64;
    static constexpr size_t kMaxConnectionsPerPeer = 16;
    static constexpr size_t kMaxLiveStreamsPerPeer = 2;
    static constexpr size_t kReceiveStep = 1000; // bytes per receive
    static constexpr int kReapPeriodMs = 100;
    // Out of descriptors: accepting pauses, first this long, doubling up to the maximum.
    static constexpr int kAcceptBackoffMinMs = 50;
    static constexpr int kAcceptBackoffMaxMs = 1000;

    CHTTPServer();
    ~CHTTPServer() override;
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
    // ISharedFiles: the path published under `name`.
    bool FindSharedFile(const std::string& name, std::string& path) const override;

    bool IsStarted() const { return started_; }
    uint16_t Port() const { return port_; }
    size_t ClientCount();
    size_t LiveStreamCount() const { return liveSlots_.InUse(); }
    // The live streams served at once when the settings leave it to the machine: one per
    // processor, at least two (measured: one 1080p stream takes most of one core).
    static size_t DefaultLiveStreams(unsigned processors);
    // The sound item's hub, shared by every connection for the server's whole life.
    CSoundHub& SoundHub() { return *soundHub_; }

    // Set before Start; not owned; may stay null.
    IServerEvents* events = nullptr;
    // Address to listen on, host byte order; every local address by default.
    uint32_t bindAddress = 0;
    // Builds the source of a live-stream response; by default a CHTTPLiveSource reading the
    // server's shared pipelines.
    CHTTPConnection::LiveSourceFactory liveSourceFactory;
    // After a live HEAD: starts the pipeline a GET would read (profile name, packet form), so
    // that it is warm; by default the shared pipelines'. Null: nothing is warmed.
    std::function<void(const std::string&, uint32_t)> liveWarmer;
    // The shared live pipelines (diagnostics and tests).
    CLivePipelineRegistry& Pipelines() { return pipelines_; }
    // Who may watch; not owned; null: everyone.
    CAccessGate* accessGate = nullptr;
    // The limits above, changeable before Start (tests use small ones). maxLiveStreams 0:
    // the settings' `maxlivestreams`, and when that is 0 too, DefaultLiveStreams.
    int requestTimeoutMs = kRequestTimeoutMs;
    int sendStallTimeoutMs = kSendStallTimeoutMs;
    size_t maxConnections = kMaxConnections;
    size_t maxConnectionsPerPeer = kMaxConnectionsPerPeer;
    size_t maxLiveStreams = 0;
    size_t maxLiveStreamsPerPeer = kMaxLiveStreamsPerPeer;

private:
    using Clock = std::chrono::steady_clock;
    // One connection thread, as the accept thread and Stop see it (under clientMutex_).
    struct ClientEntry {
        std::thread thread;
        uint32_t id = 0;
        int fd = -1;      // open while the entry is in clients_
        std::string peer; // dotted decimal
        bool awaitingRequest = true;
        Clock::time_point waitingSince; // when it began to wait for its current request
        bool evicted = false;           // closed to make room; no longer counted
    };
    // The bytes of the response that are on their way to the socket.
    struct Pending {
        const uint8_t* data = nullptr;
        size_t size = 0;
        size_t offset = 0;
        bool isHeader = false;
    };
    enum class SendOutcome { Complete, Stalled, Failed };
    // A connection's states: waiting for (the rest of) a request, pushing a response that
    // the socket could not take at once, and ended.
    enum class Phase { AwaitingRequest, Responding, Ended };
    // Everything one connection thread keeps; lives on that thread's stack.
    struct Client {
        ClientEntry* entry = nullptr; // valid until RemoveClient
        UniqueFd socket;
        std::string address;
        uint32_t id = 0;
        CHTTPConnection connection;
        std::string requestText;
        int keepAlive = 0;
        bool resend = false;
        bool notified = false; // counted as one of its renderer's connections
        std::string renderer;  // the renderer it belongs to (address and profile)
        bool removed = false;  // RemoveClient has run
        Pending pending;
        std::string framed;         // a chunk in chunked transfer coding, while it goes out
        Clock::time_point deadline; // of the request, or of the peer's next byte taken
        // The slow-reader rule's state for the current live response.
        struct Behind {
            Clock::time_point windowEnd{};
            bool inWindow = false;
            int windows = 0; // windows in a row in which the reader was behind
            uint64_t skipsSeen = 0;
        } behind;
    };
    enum class AcceptOutcome { Drained, OutOfDescriptors };

    void AcceptThread();
    void AcceptLoop();
    AcceptOutcome AcceptPending();
    void HelperThread();
    void ClientThread(ClientEntry* entry, UniqueFd socket, std::string address, uint32_t id);
    void ServeConnection(Client& client);
    Phase ServeBufferedRequests(Client& client);
    Phase WaitForSocket(Client& client, Phase phase);
    Phase OnReadable(Client& client, short revents);
    Phase OnWritable(Client& client, short revents);
    Phase AfterSend(Client& client, SendOutcome outcome);
    Phase AwaitNextRequest(Client& client);
    bool IsLastResponse(const Client& client) const;
    Phase EndConnection(Client& client);
    Phase AbandonConnection(Client& client);
    void MarkAwaiting(Client& client, bool awaiting);
    SendOutcome SendLoop(Client& client);
    void TakeNextBuffer(Client& client);
    // The slow-reader rule, or a newer connection that took this one's place: true when the
    // live response must end.
    bool LiveReaderMustGo(Client& client);

    // Notices follow renderers (peer address and profile), not connections: the first
    // streaming connection of a renderer reports it connected; it is reported gone only when
    // its last connection has ended and the linger time has passed without a new one.
    void RendererJoined(Client& client);
    void RendererLeft(Client& client, bool tell);
    // Reports the renderers whose linger time is over (all of them with `all`).
    void DeliverRendererDepartures(bool all);

    void AddClient(UniqueFd socket, const std::string& address);
    bool MakeRoomLocked(const std::string& address);
    void RemoveClient(Client& client);
    void JoinFinished();
    size_t LiveStreamLimit() const;

    CLivePipelineRegistry pipelines_;        // outlives every connection
    std::atomic<bool> stopStreaming_{false}; // set by Stop; cleared by every new connection
    std::atomic<bool> shuttingDown_{false};  // set by Stop, cleared by Start
    mutable std::mutex sharedMutex_;
    std::map<std::string, std::string> sharedFiles_; // generated name -> path

    std::thread acceptThread_;
    std::thread helperThread_;
    std::unique_ptr<ShutdownSignal> shutdown_;
    UniqueFd listenSocket_;
    LiveStreamSlots liveSlots_;
    // Captures only while someone listens; outlives every connection (Stop joins them).
    std::unique_ptr<CSoundHub> soundHub_ = std::make_unique<CSoundHub>();

    std::mutex clientMutex_; // clients_, nextClientId_, every entry's fields
    std::condition_variable clientsGone_;
    std::list<ClientEntry> clients_;
    struct Renderer {
        uint32_t reportedId = 0; // the connection it was reported connected with
        size_t connections = 0;
        bool leaving = false; // no connection left; reported gone at leftAt + linger
        bool tell = true;     // false: it goes without a word (shutdown)
        Clock::time_point leftAt;
    };
    std::mutex renderersMutex_; // renderers_; never held while the listener runs
    std::map<std::string, Renderer> renderers_;
    std::mutex reapMutex_; // finished_
    std::list<ClientEntry> finished_;
    uint32_t nextClientId_ = 0;

    std::atomic<uint16_t> port_{0};
    std::atomic<bool> started_{false};
};
