/*
 * Runs the HTTP server: Start binds the listening socket and starts an accept thread and a reaper
 * thread, each accepted connection runs on its own thread with an entry in clients_, and Stop
 * raises the shutdown signal, joins both threads, waits for clients_ to empty and stops all live
 * pipelines. A connection thread alternates between serving buffered requests and polling its
 * socket and the shutdown signal against a deadline. Ended entries move to finished_ so that
 * another thread joins them, and renderers_ counts connections per peer and profile, so the owner
 * hears of a renderer's arrival once and of its departure after the linger time.
 */
#include "http/CHTTPServer.h"

#include "config/CConfig.h"
#include "http/CHTTPLiveSource.h"
#include "http/HandleRequest.h"
#include "platform/DebugOutput.h"
#include "platform/sync/PeriodicTimer.h"
#include "platform/sync/ThreadEntry.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

namespace {

// The zero-length chunk that ends a chunked body.
constexpr char kLastChunk[] = "0\r\n\r\n";

// Accept failures that mean the process or the system is out of resources, not that one connection
// failed.
bool OutOfDescriptors(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

int MsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A deadline already past gives 0, so poll returns at once instead of treating a negative time
    // as waiting forever.
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

} // namespace

CHTTPServer::CHTTPServer() {
    // Each live source shares the server's registry and the current stream limit; the warmer
    // starts a pipeline before the renderer's GET arrives.
    liveSourceFactory = [this] {
        return std::make_unique<CHTTPLiveSource>(pipelines_, LiveStreamLimit());
    };
    liveWarmer = [this](const std::string& profile, uint32_t packetSize) {
        pipelines_.Warm(profile, packetSize, LiveStreamLimit());
    };
}

CHTTPServer::~CHTTPServer() {
    if (started_) {
        Stop();
    }
}

bool CHTTPServer::Start() {
    if (started_) {
        return false;
    }
    CConfig* config = GetConfig();
    // The shutdown signal exists before either thread starts, so both can poll its descriptor.
    shutdown_ = std::make_unique<ShutdownSignal>();
    if (!shutdown_->Valid()) {
        shutdown_.reset();
        return false;
    }
    uint16_t bound = 0;
    std::string error;
    // Bound here rather than on the accept thread, so that a port in use fails Start at once.
    listenSocket_ =
        ListenTcp(bindAddress, static_cast<uint16_t>(config->port.load()), SOMAXCONN, bound, error);
    if (!listenSocket_.Valid()) {
        DebugOutputAtF(DebugLevel::Error, "HTTP server cannot listen: %s\n", error.c_str());
        shutdown_.reset();
        return false;
    }
    port_ = bound;
    config->port = bound;
    shuttingDown_ = false;
    liveSlots_.SetLimits(LiveStreamLimit(), maxLiveStreamsPerPeer);
    try {
        acceptThread_ = std::thread([this] { AcceptThread(); });
    } catch (const std::system_error&) {
        listenSocket_.Reset();
        shutdown_.reset();
        return false;
    }
    // If the second thread cannot start, the accept thread is signalled and joined before the
    // socket it polls is closed.
    try {
        helperThread_ = std::thread([this] { HelperThread(); });
    } catch (const std::system_error&) {
        shutdown_->Signal();
        acceptThread_.join();
        listenSocket_.Reset();
        shutdown_.reset();
        return false;
    }
    started_ = true;
    return true;
}

bool CHTTPServer::Stop() {
    if (!started_) {
        return false;
    }
    // Both flags make every send loop finish after its current buffer; the signal wakes all
    // threads that poll it.
    stopStreaming_ = true;
    shuttingDown_ = true;
    shutdown_->Signal();
    acceptThread_.join();
    helperThread_.join();
    {
        // Every connection thread ends on the shutdown signal or after the chunk in flight.
        std::unique_lock lock(clientMutex_);
        clientsGone_.wait(lock, [this] { return clients_.empty(); });
    }
    // With the helper joined, the last finished entries and all pending renderer departures are
    // handled here, the departures without waiting out the linger time.
    JoinFinished();
    DeliverRendererDepartures(true);
    pipelines_.StopAll();
    listenSocket_.Reset();
    shutdown_.reset();
    started_ = false;
    return true;
}

bool CHTTPServer::AddSharedFile(const std::string& path, std::string& name) {
    std::lock_guard lock(sharedMutex_);
    // A path that is already shared is refused instead of getting a second name; the search runs
    // over every name.
    for (const auto& [key, value] : sharedFiles_) {
        if (value == path) {
            return false;
        }
    }
    // Named after the millisecond clock; a name already taken moves on to the next number,
    // so two files published in the same millisecond both stay reachable.
    int32_t stamp = static_cast<int32_t>(TimeGetTime());
    char text[16];
    // The increment goes through unsigned arithmetic, so a stamp at INT32_MAX wraps instead of
    // overflowing a signed int.
    do {
        std::snprintf(text, sizeof text, "%d.ov", stamp);
        stamp = static_cast<int32_t>(static_cast<uint32_t>(stamp) + 1);
    } while (sharedFiles_.count(text) != 0);
    name = text;
    sharedFiles_[name] = path;
    return true;
}

bool CHTTPServer::FindSharedFile(const std::string& name, std::string& path) const {
    std::lock_guard lock(sharedMutex_);
    const auto it = sharedFiles_.find(name);
    if (it == sharedFiles_.end()) {
        return false;
    }
    path = it->second;
    return true;
}

size_t CHTTPServer::ClientCount() {
    std::lock_guard lock(clientMutex_);
    return clients_.size();
}

// One live stream per processor, but at least two; a hardware_concurrency of 0 also gives 2.
size_t CHTTPServer::DefaultLiveStreams(unsigned processors) {
    return std::max<size_t>(processors, 2);
}

// The member limit wins, then the configured one, then the processor-based default.
size_t CHTTPServer::LiveStreamLimit() const {
    if (maxLiveStreams != 0) {
        return maxLiveStreams;
    }
    const uint32_t configured = GetConfig()->maxlivestreams;
    return configured != 0 ? configured : DefaultLiveStreams(std::thread::hardware_concurrency());
}

// --- accepting ---------------------------------------------------------------------------

void CHTTPServer::AcceptThread() {
    RunThread("ov-accept", [this] { AcceptLoop(); });
}

void CHTTPServer::AcceptLoop() {
    int backoffMs = 0;
    for (;;) {
        // Out of descriptors the pending connection keeps the socket readable, so only the
        // shutdown signal is watched until the pause is over; then accepting is tried again.
        pollfd fds[2] = {{shutdown_->Fd(), POLLIN, 0}, {listenSocket_.Get(), POLLIN, 0}};
        const int n = ::poll(fds, backoffMs > 0 ? 1 : 2, backoffMs > 0 ? backoffMs : -1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A poll error or any event on the shutdown descriptor ends the loop.
        if (n < 0 || fds[0].revents != 0) {
            break;
        }
        if (backoffMs == 0 && (fds[1].revents & POLLIN) == 0) {
            continue;
        }
        if (AcceptPending() == AcceptOutcome::OutOfDescriptors) {
            if (backoffMs == 0) {
                DebugOutput("Out of descriptors: accepting paused\n");
            }
            // The pause starts at kAcceptBackoffMinMs and doubles with each failed round up to
            // kAcceptBackoffMaxMs; from 0, 0 times 2 is clamped up to the minimum.
            backoffMs = std::clamp(backoffMs * 2, kAcceptBackoffMinMs, kAcceptBackoffMaxMs);
        } else {
            backoffMs = 0;
        }
    }
}

// Accepts until AcceptTcp reports EAGAIN or EWOULDBLOCK, which counts as Drained.
CHTTPServer::AcceptOutcome CHTTPServer::AcceptPending() {
    for (;;) {
        std::string peer;
        int error = 0;
        UniqueFd socket = AcceptTcp(listenSocket_.Get(), peer, error);
        if (!socket.Valid()) {
            if (OutOfDescriptors(error)) {
                return AcceptOutcome::OutOfDescriptors;
            }
            if (error == EAGAIN || error == EWOULDBLOCK) {
                return AcceptOutcome::Drained;
            }
            continue; // a connection that failed on its way in is dropped
        }
        try {
            AddClient(std::move(socket), peer);
        } catch (const std::exception& e) {
            DebugOutputF("Cannot take a connection: %s\n", e.what());
        }
    }
}

void CHTTPServer::AddClient(UniqueFd socket, const std::string& address) {
    const uint32_t sendBuffer = GetConfig()->screenpixels;
    if (sendBuffer != 0) {
        // Large enough for a whole encoded frame.
        SetSendBuffer(socket.Get(), static_cast<int>(sendBuffer));
    }
    std::lock_guard lock(clientMutex_);
    if (shuttingDown_ || !MakeRoomLocked(address)) {
        return; // the socket closes here
    }
    // The entry is added under the lock before its thread starts, and the thread gets a pointer to
    // it; clients_ is a list, so that pointer stays valid while other entries come and go.
    const uint32_t id = ++nextClientId_;
    ClientEntry& entry = clients_.emplace_back();
    entry.id = id;
    entry.fd = socket.Get();
    entry.peer = address;
    entry.waitingSince = Clock::now();
    try {
        entry.thread =
            std::thread([this, e = &entry, s = std::move(socket), address, id]() mutable {
                ClientThread(e, std::move(s), std::move(address), id);
            });
    } catch (const std::system_error&) {
        DebugOutput("Cannot start a connection thread\n");
        clients_.pop_back(); // the socket closes with the failed thread's arguments
    }
}

// Under clientMutex_. A peer past its share, or a full table, closes the connection (of
// that peer, or of anyone) that has waited longest for a request; a renderer sends its
// request at once, so it is never the one that has waited longest.
bool CHTTPServer::MakeRoomLocked(const std::string& address) {
    // Evicted entries no longer count, and only entries awaiting a request can be chosen.
    size_t total = 0;
    size_t mine = 0;
    ClientEntry* oldest = nullptr;
    ClientEntry* oldestMine = nullptr;
    for (ClientEntry& e : clients_) {
        if (e.evicted) {
            continue;
        }
        ++total;
        const bool same = e.peer == address;
        mine += same ? 1 : 0;
        if (e.awaitingRequest) {
            if (oldest == nullptr || e.waitingSince < oldest->waitingSince) {
                oldest = &e;
            }
            if (same && (oldestMine == nullptr || e.waitingSince < oldestMine->waitingSince)) {
                oldestMine = &e;
            }
        }
    }
    ClientEntry* victim = nullptr;
    // The per-peer share is checked first: a peer at its limit loses its own oldest idle
    // connection, even when the table still has room.
    if (mine >= maxConnectionsPerPeer) {
        victim = oldestMine;
    } else if (total >= maxConnections) {
        victim = oldest;
    } else {
        return true;
    }
    // With no idle connection to close, the new one is refused.
    if (victim == nullptr) {
        DebugOutput("Too many connections\n");
        return false;
    }
    DebugOutputAt(DebugLevel::Info, "Closing an idle connection to make room\n");
    victim->evicted = true;
    // Its thread sees the end of the stream and ends; the descriptor stays open until
    // RemoveClient, which closes it under this lock.
    ::shutdown(victim->fd, SHUT_RDWR);
    return true;
}

// The removed flag makes this run once; the entry moves from clients_ to finished_ so that the
// helper or Stop joins it, because a thread cannot join itself.
void CHTTPServer::RemoveClient(Client& client) {
    if (client.removed) {
        return;
    }
    client.removed = true;
    std::lock_guard lock(clientMutex_);
    client.socket.Reset();
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
        if (it->id == client.id) {
            it->fd = -1;
            std::lock_guard reap(reapMutex_);
            // reapMutex_ is taken inside clientMutex_, and JoinFinished takes only reapMutex_.
            finished_.splice(finished_.end(), clients_, it);
            break;
        }
    }
    // With entry cleared, MarkAwaiting no longer touches an entry that may already have been
    // joined and destroyed.
    client.entry = nullptr;
    clientsGone_.notify_all();
}

void CHTTPServer::JoinFinished() {
    std::list<ClientEntry> done;
    {
        std::lock_guard lock(reapMutex_);
        done.swap(finished_);
    }
    // Joined outside the lock: a thread may still be stopping its pipeline.
    for (ClientEntry& entry : done) {
        if (entry.thread.joinable()) {
            entry.thread.join();
        }
    }
}

void CHTTPServer::HelperThread() {
    RunThread("ov-reap", [this] {
        pollfd fd{shutdown_->Fd(), POLLIN, 0};
        for (;;) {
            // Wakes every kReapPeriodMs to join finished threads and deliver lingering departures;
            // any event on the shutdown descriptor or a poll error ends it.
            const int n = ::poll(&fd, 1, kReapPeriodMs);
            if (n > 0 || (n < 0 && errno != EINTR)) {
                break;
            }
            JoinFinished();
            DeliverRendererDepartures(false);
        }
    });
}

// --- one connection ------------------------------------------------------------------------

void CHTTPServer::ClientThread(ClientEntry* entry, UniqueFd socket, std::string address,
                               uint32_t id) {
    // Client lives on this thread's stack; its entry points into clients_ until RemoveClient
    // clears it.
    Client client;
    client.entry = entry;
    client.socket = std::move(socket);
    client.address = std::move(address);
    client.id = id;
    // Whatever escapes the connection ends it alone: the peer is cut off, the table let
    // go, the owner told of a reported renderer, and the pipeline stopped.
    RunThread(
        "ov-conn-" + std::to_string(id), [&] { ServeConnection(client); },
        [&] { EndConnection(client); });
}

void CHTTPServer::ServeConnection(Client& client) {
    stopStreaming_ = false;
    CHTTPConnection& connection = client.connection;
    // Each connection is given the shared services before its first request and gets
    // requestTimeoutMs to send that request.
    connection.baseFolder = GetConfig()->appdatafolder;
    connection.peer = client.address;
    connection.accessGate = accessGate;
    connection.sharedFiles = this;
    connection.liveSlots = &liveSlots_;
    connection.makeLiveSource = liveSourceFactory;
    connection.soundHub = soundHub_.get();
    client.deadline = Clock::now() + std::chrono::milliseconds(requestTimeoutMs);

    // Buffered requests are served first and then the socket is waited on; in Responding the wait
    // comes straight away, so a stalled send resumes once the socket is writable.
    Phase phase = Phase::AwaitingRequest;
    while (phase != Phase::Ended) {
        if (phase == Phase::AwaitingRequest) {
            phase = ServeBufferedRequests(client);
        }
        if (phase != Phase::Ended) {
            phase = WaitForSocket(client, phase);
        }
    }
}

// Handles every complete request already received, one response at a time.
CHTTPServer::Phase CHTTPServer::ServeBufferedRequests(Client& client) {
    CHTTPConnection& connection = client.connection;
    for (;;) {
        // A request is the text up to and including the first blank line; whatever follows stays
        // for the next round.
        const size_t end = client.requestText.find("\r\n\r\n");
        if (end == std::string::npos) {
            return Phase::AwaitingRequest;
        }
        std::string request = client.requestText.substr(0, end + 4);
        client.requestText.erase(0, end + 4);
        // Once a request is being handled, the connection is no longer a candidate for eviction.
        MarkAwaiting(client, false);
        // A request that HandleRequest rejects ends the connection without telling the owner.
        if (!HandleRequest(connection, std::move(request), client.keepAlive)) {
            return AbandonConnection(client);
        }
        if (connection.isLive && !client.notified) {
            RendererJoined(client);
        }
        // The response gets sendStallTimeoutMs before its first byte goes out.
        client.deadline = Clock::now() + std::chrono::milliseconds(sendStallTimeoutMs);
        // A stalled or ended send leaves the loop; a complete one on a kept-alive connection goes
        // on to the next buffered request.
        const Phase next = AfterSend(client, SendLoop(client));
        if (next != Phase::AwaitingRequest) {
            return next;
        }
    }
}

CHTTPServer::Phase CHTTPServer::WaitForSocket(Client& client, Phase phase) {
    const bool responding = phase == Phase::Responding;
    // POLLRDHUP lets a peer's half close show up even while the connection is only writing.
    const short want = static_cast<short>((responding ? POLLOUT : POLLIN) | POLLRDHUP);
    pollfd fds[2] = {{client.socket.Get(), want, 0}, {shutdown_->Fd(), POLLIN, 0}};
    // A live response is looked at now and then even while its send is stalled.
    const bool live = responding && client.connection.isLive;
    // A live response caps the wait at kLiveCheckMs: with 3000 ms left and a check interval of 500
    // ms, poll returns after 500 ms so the reader's pace can be checked.
    const int wait =
        live ? std::min(MsUntil(client.deadline), kLiveCheckMs) : MsUntil(client.deadline);
    const int n = ::poll(fds, 2, wait);
    if (n < 0 && errno == EINTR) {
        return phase;
    }
    // Shutdown abandons the connection without a word to the owner.
    if (n < 0 || fds[1].revents != 0) {
        return AbandonConnection(client);
    }
    // A timeout before the deadline is only the live check; a timeout at the deadline ends the
    // connection below.
    if (n == 0 && live && Clock::now() < client.deadline) {
        return LiveReaderMustGo(client) ? EndConnection(client) : phase;
    }
    if (n == 0) {
        DebugOutput(responding ? "Peer takes no data\n" : "Request timed out\n");
        return EndConnection(client);
    }
    return responding ? OnWritable(client, fds[0].revents) : OnReadable(client, fds[0].revents);
}

CHTTPServer::Phase CHTTPServer::OnReadable(Client& client, short revents) {
    // Without data, a hang-up or an error ends the connection, and anything else is polled again.
    if ((revents & POLLIN) == 0) {
        return (revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0 ? EndConnection(client)
                                                                : Phase::AwaitingRequest;
    }
    char buffer[kReceiveStep];
    size_t received = 0;
    const IoResult r = ReceiveSome(client.socket.Get(), buffer, sizeof buffer, received);
    if (r == IoResult::Closed || r == IoResult::Error) {
        return EndConnection(client);
    }
    client.requestText.append(buffer, received);
    // More than kMaxRequestBytes without a complete header block ends the connection; a large
    // buffer that already holds a complete request is kept.
    if (client.requestText.size() > kMaxRequestBytes &&
        client.requestText.find("\r\n\r\n") == std::string::npos) {
        DebugOutput("Request too large\n");
        return EndConnection(client);
    }
    return Phase::AwaitingRequest;
}

CHTTPServer::Phase CHTTPServer::OnWritable(Client& client, short revents) {
    // A hang-up or an error ends the response even when POLLOUT is also set.
    if ((revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0) {
        return EndConnection(client);
    }
    if ((revents & POLLOUT) == 0) {
        return Phase::Responding;
    }
    return AfterSend(client, SendLoop(client));
}

CHTTPServer::Phase CHTTPServer::AfterSend(Client& client, SendOutcome outcome) {
    switch (outcome) {
    case SendOutcome::Failed:
        return EndConnection(client);
    case SendOutcome::Stalled:
        return Phase::Responding;
    case SendOutcome::Complete:
        break;
    }
    CHTTPConnection& c = client.connection;
    // Warming happens only after a HEAD response that named a packet form, and never during
    // shutdown; clearing warmForm makes it run once.
    if (c.isHead && c.warmForm != 0 && liveWarmer && !stopStreaming_ && !shuttingDown_) {
        // The answer is out; the renderer's GET will find its pipeline running.
        try {
            liveWarmer(c.profileName, c.warmForm);
        } catch (const std::exception& e) {
            DebugOutputF("Live pipeline cannot be warmed: %s\n", e.what());
        }
        c.warmForm = 0;
    }
    return IsLastResponse(client) ? EndConnection(client) : AwaitNextRequest(client);
}

CHTTPServer::Phase CHTTPServer::AwaitNextRequest(Client& client) {
    // pending and behind are cleared, so the next response starts from its header with a fresh
    // pace record.
    client.connection.Reset();
    client.pending = {};
    client.behind = {};
    client.deadline = Clock::now() + std::chrono::milliseconds(requestTimeoutMs);
    MarkAwaiting(client, true);
    return Phase::AwaitingRequest;
}

bool CHTTPServer::IsLastResponse(const Client& client) const {
    const CHTTPConnection& c = client.connection;
    // A source that ended early also closes the connection instead of keeping it alive.
    return client.keepAlive == 0 || c.closeAfter || stopStreaming_ || shuttingDown_ ||
           (c.source && c.source->EndedEarly());
}

// Orderly end: the peer learns at once, the owner hears of a reported renderer, and only
// then is the pipeline stopped.
CHTTPServer::Phase CHTTPServer::EndConnection(Client& client) {
    RemoveClient(client);
    RendererLeft(client, true);
    client.connection.Reset();
    return Phase::Ended;
}

// The end without a word to the owner: shutdown, a failed request, or a failure.
CHTTPServer::Phase CHTTPServer::AbandonConnection(Client& client) {
    RemoveClient(client);
    // With tell false, a departure that brings the count to zero is dropped at once, with no
    // OnClientDisconnected call.
    RendererLeft(client, false);
    client.connection.Reset();
    return Phase::Ended;
}

void CHTTPServer::MarkAwaiting(Client& client, bool awaiting) {
    std::lock_guard lock(clientMutex_);
    if (client.entry != nullptr) {
        client.entry->awaitingRequest = awaiting;
        // waitingSince is refreshed on either change, so eviction order counts from when the
        // connection last became idle.
        client.entry->waitingSince = Clock::now();
    }
}

// Takes the next buffer of the response into `pending`: the header first, then the
// source's chunks; a stalled buffer is offered again (and counted for the rate rule).
void CHTTPServer::TakeNextBuffer(Client& client) {
    CHTTPConnection& connection = client.connection;
    Pending& pending = client.pending;
    // On a resend nothing new is taken: pending still holds the stalled buffer and its offset, and
    // for a body buffer the source is only called with the resend flag set.
    if (client.resend) {
        if (!pending.isHeader && connection.source) {
            SendBuffer again;
            connection.source->GetNextBuffer(again, true);
        }
    } else if (connection.chunked && connection.source && !connection.source->HasMore()) {
        // A chunked body that ends (a live one never does) closes with the last chunk.
        connection.chunked = false;
        // sizeof counts the terminating NUL, hence the minus one.
        pending = {reinterpret_cast<const uint8_t*>(kLastChunk), sizeof kLastChunk - 1, 0, false};
    } else if (!connection.headerSent) {
        connection.headerSent = true;
        pending = {reinterpret_cast<const uint8_t*>(connection.header.data()),
                   connection.header.size(), 0, true};
    } else {
        SendBuffer next;
        connection.source->GetNextBuffer(next, false);
        uint32_t length = next.length;
        // A negative bodyLimit means no limit; otherwise each buffer is cut to what remains: 5000
        // bytes read with 3000 left sends 3000 and leaves 0.
        if (connection.bodyLimit >= 0) {
            length = static_cast<uint32_t>(std::min<int64_t>(length, connection.bodyLimit));
            connection.bodyLimit -= length;
        }
        if (connection.chunked && length != 0) {
            // An empty chunk would end a chunked body: only chunks with bytes are framed.
            char size[24];
            // The chunk size in hex: 4096 bytes gives 1000 followed by CRLF.
            const int n = std::snprintf(size, sizeof size, "%x\r\n", length);
            // framed holds the copy, so pending can point into it until the next buffer is taken.
            client.framed.assign(size, static_cast<size_t>(n));
            client.framed.append(reinterpret_cast<const char*>(next.data), length);
            client.framed.append("\r\n");
            pending = {reinterpret_cast<const uint8_t*>(client.framed.data()), client.framed.size(),
                       0, false};
        } else {
            pending = {next.data, length, 0, false};
        }
    }
}

CHTTPServer::SendOutcome CHTTPServer::SendLoop(Client& client) {
    CHTTPConnection& connection = client.connection;
    Pending& pending = client.pending;
    for (;;) {
        TakeNextBuffer(client);
        while (pending.offset < pending.size) {
            size_t sent = 0;
            const IoResult r = SendSome(client.socket.Get(), pending.data + pending.offset,
                                        pending.size - pending.offset, sent);
            // On would-block the offset is kept and resend is set, so the next SendLoop offers the
            // rest of the same buffer.
            if (r == IoResult::WouldBlock) {
                client.resend = true;
                return SendOutcome::Stalled;
            }
            if (r != IoResult::Ok) {
                return SendOutcome::Failed;
            }
            pending.offset += sent;
            // The peer took bytes: it has the stall time again for the next ones.
            client.deadline = Clock::now() + std::chrono::milliseconds(sendStallTimeoutMs);
        }
        client.resend = false;
        // A live reader is checked after each full buffer, so a replaced or lagging one fails the
        // send.
        if (connection.isLive && LiveReaderMustGo(client)) {
            return SendOutcome::Failed;
        }
        // The response is complete for HEAD, without a source, when a fixed-length body has no
        // more, when the limit is used up, or on shutdown; a chunked body goes round once more to
        // send its last chunk.
        if (connection.isHead || !connection.source ||
            (!connection.source->HasMore() && !connection.chunked) || connection.bodyLimit == 0 ||
            stopStreaming_ || shuttingDown_) {
            pending = {};
            return SendOutcome::Complete;
        }
    }
}

// A live reader must leave when a newer slot replaced it, or when kBehindWindows windows of
// kBehindWindowMs in a row were behind.
bool CHTTPServer::LiveReaderMustGo(Client& client) {
    const CHTTPConnection& connection = client.connection;
    if (connection.liveSlot && connection.liveSlot->Replaced()) {
        DebugOutputAt(DebugLevel::Info,
                      "Live connection replaced by the same renderer's newer one\n");
        return true;
    }
    if (!connection.source) {
        return false;
    }
    Client::Behind& b = client.behind;
    const Clock::time_point now = Clock::now();
    // The first call opens the first window.
    if (b.windowEnd == Clock::time_point{}) {
        b.windowEnd = now + std::chrono::milliseconds(kBehindWindowMs);
    }
    const uint64_t skips = connection.source->Skips();
    // A window counts as behind if the lag exceeded kBehindLagMs, or the skip count grew, at any
    // check within it.
    if (connection.source->LagMs() > kBehindLagMs || skips != b.skipsSeen) {
        b.inWindow = true;
    }
    b.skipsSeen = skips;
    if (now >= b.windowEnd) {
        // A clean window resets the run: if kBehindWindows were 3, the windows behind, behind,
        // clean, behind would leave the count at 1.
        b.windows = b.inWindow ? b.windows + 1 : 0;
        b.inWindow = false;
        b.windowEnd = now + std::chrono::milliseconds(kBehindWindowMs);
    }
    if (b.windows >= kBehindWindows) {
        DebugOutput("Peer cannot take the live stream at its rate: place given up\n");
        return true;
    }
    return false;
}

void CHTTPServer::RendererJoined(Client& client) {
    client.notified = true;
    // A renderer is keyed by peer address plus profile name, so two profiles from one address are
    // counted apart.
    client.renderer = client.address + "\n" + client.connection.profileName;
    bool first = false;
    {
        std::lock_guard lock(renderersMutex_);
        Renderer& r = renderers_[client.renderer];
        // Only a renderer with no connections and no pending departure is reported; a reconnect
        // during the linger time cancels the departure and keeps the earlier reported id.
        first = r.connections == 0 && !r.leaving;
        if (first) {
            r.reportedId = client.id;
        }
        ++r.connections;
        r.leaving = false;
        r.tell = true;
    }
    // The callback runs outside renderersMutex_.
    if (first && events != nullptr) {
        events->OnClientConnected(client.address.c_str(), client.connection.profileName.c_str(),
                                  client.id);
    }
}

void CHTTPServer::RendererLeft(Client& client, bool tell) {
    if (!client.notified) {
        return;
    }
    client.notified = false;
    {
        std::lock_guard lock(renderersMutex_);
        const auto it = renderers_.find(client.renderer);
        // A renderer that is already erased, or already at zero, is ignored.
        if (it == renderers_.end() || it->second.connections == 0) {
            return;
        }
        Renderer& r = it->second;
        // Only the last connection starts the departure, and tell records whether the owner hears
        // of it.
        if (--r.connections == 0) {
            r.leaving = true;
            r.tell = tell;
            r.leftAt = Clock::now();
        }
    }
    // Without a linger time the departure is told at once, before the next connection.
    if (!tell || GetConfig()->linger == 0) {
        DeliverRendererDepartures(false);
    }
}

void CHTTPServer::DeliverRendererDepartures(bool all) {
    const auto linger = std::chrono::seconds(GetConfig()->linger.load());
    const Clock::time_point now = Clock::now();
    std::vector<uint32_t> gone;
    {
        std::lock_guard lock(renderersMutex_);
        for (auto it = renderers_.begin(); it != renderers_.end();) {
            const Renderer& r = it->second;
            // With all set, every leaving renderer is delivered; otherwise untold ones go at once
            // and told ones wait until linger seconds have passed since leftAt.
            if (r.leaving && (all || !r.tell || now - r.leftAt >= linger)) {
                if (r.tell) {
                    gone.push_back(r.reportedId);
                }
                it = renderers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The callbacks run after the lock is released.
    for (const uint32_t id : gone) {
        if (events != nullptr) {
            events->OnClientDisconnected(id);
        }
    }
}
