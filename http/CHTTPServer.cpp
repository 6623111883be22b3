#include "http/CHTTPServer.h"

#include "config/CConfig.h"
#include "http/CHTTPLiveSource.h"
#include "http/HandleRequest.h"
#include "platform/DebugOutput.h"
#include "platform/sync/PeriodicTimer.h"

#include <chrono>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>

namespace {

int MsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

} // namespace

CHTTPServer::CHTTPServer() {
    liveSourceFactory = [] { return std::make_unique<CHTTPLiveSource>(); };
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
        DebugOutputF("HTTP server cannot listen: %s\n", error.c_str());
        shutdown_.reset();
        return false;
    }
    port_ = bound;
    config->port = bound;
    shuttingDown_ = false;
    try {
        acceptThread_ = std::thread(&CHTTPServer::AcceptThread, this);
    } catch (const std::system_error&) {
        listenSocket_.Reset();
        shutdown_.reset();
        return false;
    }
    try {
        helperThread_ = std::thread(&CHTTPServer::HelperThread, this);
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
    JoinFinished();
    listenSocket_.Reset();
    shutdown_.reset();
    started_ = false;
    return true;
}

bool CHTTPServer::AddSharedFile(const std::string& path, std::string& name) {
    std::lock_guard lock(sharedMutex_);
    for (const auto& [key, value] : sharedFiles_) {
        if (value == path) {
            return false;
        }
    }
    // Named after the millisecond clock; a name already taken moves on to the next number,
    // so two files published in the same millisecond both stay reachable.
    int32_t stamp = static_cast<int32_t>(TimeGetTime());
    char text[16];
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

void CHTTPServer::AcceptThread() {
    pollfd fds[2] = {{shutdown_->Fd(), POLLIN, 0}, {listenSocket_.Get(), POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[0].revents != 0) {
            break;
        }
        if ((fds[1].revents & POLLIN) == 0) {
            continue;
        }
        for (;;) {
            std::string peer;
            UniqueFd socket = AcceptTcp(listenSocket_.Get(), peer);
            if (!socket.Valid()) {
                break; // nothing more waiting, or a failed accept: that connection is dropped
            }
            AddClient(std::move(socket), peer);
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
    if (shuttingDown_) {
        return;
    }
    if (clients_.size() >= maxConnections) {
        DebugOutput("Too many connections\n");
        return; // the socket closes here
    }
    const uint32_t id = ++nextClientId_;
    try {
        std::thread thread(&CHTTPServer::ClientThread, this, std::move(socket), address, id);
        clients_.push_back({std::move(thread), id});
    } catch (const std::system_error&) {
        DebugOutput("Cannot start a connection thread\n");
    }
}

void CHTTPServer::RemoveClient(UniqueFd& socket, uint32_t id) {
    socket.Reset();
    std::lock_guard lock(clientMutex_);
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
        if (it->id == id) {
            std::lock_guard reap(reapMutex_);
            finished_.splice(finished_.end(), clients_, it);
            break;
        }
    }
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
    pollfd fd{shutdown_->Fd(), POLLIN, 0};
    for (;;) {
        const int n = ::poll(&fd, 1, kReapPeriodMs);
        if (n > 0 || (n < 0 && errno != EINTR)) {
            break;
        }
        JoinFinished();
    }
}

CHTTPServer::SendOutcome CHTTPServer::SendLoop(int fd, CHTTPConnection& connection,
                                               Pending& pending, bool& resend) {
    for (;;) {
        if (resend) {
            // The rest of the stalled buffer goes out; a stalled chunk counts for the rate rule.
            if (!pending.isHeader && connection.source) {
                SendBuffer again;
                connection.source->GetNextBuffer(again, true);
            }
        } else if (!connection.headerSent) {
            connection.headerSent = true;
            pending = {reinterpret_cast<const uint8_t*>(connection.header.data()),
                       connection.header.size(), 0, true};
        } else {
            SendBuffer next;
            connection.source->GetNextBuffer(next, false);
            pending = {next.data, next.length, 0, false};
        }
        while (pending.offset < pending.size) {
            size_t sent = 0;
            const IoResult r =
                SendSome(fd, pending.data + pending.offset, pending.size - pending.offset, sent);
            if (r == IoResult::WouldBlock) {
                resend = true;
                return SendOutcome::Stalled;
            }
            if (r != IoResult::Ok) {
                return SendOutcome::Failed;
            }
            pending.offset += sent;
        }
        resend = false;
        if (connection.isHead || !connection.source || !connection.source->HasMore() ||
            stopStreaming_ || shuttingDown_) {
            return SendOutcome::Complete;
        }
    }
}

void CHTTPServer::ClientThread(UniqueFd socket, std::string address, uint32_t id) {
    using clock = std::chrono::steady_clock;
    stopStreaming_ = false;
    CConfig* config = GetConfig();
    CHTTPConnection connection;
    connection.baseFolder = config->appdatafolder;
    connection.server = this;
    connection.makeLiveSource = liveSourceFactory;

    std::string requestText;
    int keepAlive = 0;
    bool resend = false;
    bool notified = false;
    bool responding = false;
    Pending pending;
    auto deadline = clock::now() + std::chrono::milliseconds(requestTimeoutMs);
    const int fd = socket.Get();

    // Orderly end: the peer learns at once, the owner hears of a reported renderer, and
    // only then is the pipeline stopped.
    auto endConnection = [&] {
        RemoveClient(socket, id);
        if (notified && events != nullptr) {
            events->OnClientDisconnected(id);
        }
        connection.Reset();
    };
    // After a complete response: does the connection end here?
    auto lastResponse = [&] {
        return keepAlive == 0 || connection.closeAfter || stopStreaming_ || shuttingDown_ ||
               (connection.source && connection.source->EndedEarly());
    };
    auto abandon = [&] {
        RemoveClient(socket, id);
        connection.Reset();
    };

    for (;;) {
        // Handle every complete request already received, one response at a time.
        while (!responding) {
            const size_t end = requestText.find("\r\n\r\n");
            if (end == std::string::npos) {
                break;
            }
            std::string request = requestText.substr(0, end + 4);
            requestText.erase(0, end + 4);
            if (!HandleRequest(connection, std::move(request), keepAlive)) {
                abandon();
                return;
            }
            if (connection.isLive && !notified) {
                if (events != nullptr) {
                    events->OnClientConnected(address.c_str(), connection.profileName.c_str(), id);
                }
                notified = true;
            }
            const SendOutcome outcome = SendLoop(fd, connection, pending, resend);
            if (outcome == SendOutcome::Failed) {
                endConnection();
                return;
            }
            if (outcome == SendOutcome::Stalled) {
                responding = true;
                break;
            }
            if (lastResponse()) {
                endConnection();
                return;
            }
            connection.Reset();
            deadline = clock::now() + std::chrono::milliseconds(requestTimeoutMs);
        }

        pollfd fds[2] = {{fd, static_cast<short>((responding ? POLLOUT : POLLIN) | POLLRDHUP), 0},
                         {shutdown_->Fd(), POLLIN, 0}};
        const int n = ::poll(fds, 2, responding ? -1 : MsUntil(deadline));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 || fds[1].revents != 0) {
            abandon();
            return;
        }
        if (n == 0) {
            DebugOutput("Request timed out\n");
            endConnection();
            return;
        }
        const short re = fds[0].revents;
        if (responding) {
            if ((re & (POLLHUP | POLLERR | POLLRDHUP)) != 0) {
                endConnection();
                return;
            }
            if ((re & POLLOUT) != 0) {
                const SendOutcome outcome = SendLoop(fd, connection, pending, resend);
                if (outcome == SendOutcome::Failed) {
                    endConnection();
                    return;
                }
                if (outcome == SendOutcome::Complete) {
                    responding = false;
                    if (lastResponse()) {
                        endConnection();
                        return;
                    }
                    connection.Reset();
                    deadline = clock::now() + std::chrono::milliseconds(requestTimeoutMs);
                }
            }
            continue;
        }
        if ((re & POLLIN) != 0) {
            char buffer[kReceiveStep];
            size_t received = 0;
            const IoResult r = ReceiveSome(fd, buffer, sizeof buffer, received);
            if (r == IoResult::Closed || r == IoResult::Error) {
                endConnection();
                return;
            }
            requestText.append(buffer, received);
            if (requestText.size() > kMaxRequestBytes &&
                requestText.find("\r\n\r\n") == std::string::npos) {
                DebugOutput("Request too large\n");
                endConnection();
                return;
            }
            continue;
        }
        if ((re & (POLLHUP | POLLERR | POLLRDHUP)) != 0) {
            endConnection();
            return;
        }
    }
}
