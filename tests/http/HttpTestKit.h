#pragma once

#include "http/CHTTPBaseSource.h"
#include "http/IServerEvents.h"
#include "platform/net/Socket.h"

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

// What a FakeLiveSource did, seen from the test thread.
struct FakeLiveStats {
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};
    std::atomic<int> chunks{0};
    std::mutex mutex;
    std::string lastAgent;
    uint32_t lastForm = 0;   // the packet form the last OpenLive asked for
    std::string lastProfile; // the profile the last OpenLive was given
    bool openResult = true;
    uint32_t chunkBytes = 4096;
    int chunkLimit = -1;            // HasMore turns false after this many chunks; -1: never
    bool paced = false;             // every source paced, whatever its agent
    std::function<void()> openHook; // runs inside Open; may throw as a failed pipeline does
};

// A live source without a pipeline: numbered chunks of a fixed size, produced at once.
class FakeLiveSource : public CHTTPBaseSource {
public:
    explicit FakeLiveSource(FakeLiveStats& stats) : stats_(stats) {}
    bool Open(const char* agent, uint32_t, uint32_t) override {
        {
            std::lock_guard lock(stats_.mutex);
            stats_.lastAgent = agent;
        }
        // "Paced" agents get chunks at a frame rate, as a real live source delivers them.
        paced_ = stats_.paced || std::strstr(agent, "Paced") != nullptr;
        ++stats_.opened;
        if (stats_.openHook) {
            stats_.openHook();
        }
        return stats_.openResult;
    }
    bool OpenLive(const std::string& agent, const std::string& profile,
                  uint32_t packetSize) override {
        {
            std::lock_guard lock(stats_.mutex);
            stats_.lastForm = packetSize;
            stats_.lastProfile = profile;
        }
        return Open(agent.c_str(), 0, 0);
    }
    void Close() override { ++stats_.closed; }
    bool HasMore() override { return stats_.chunkLimit < 0 || produced_ < stats_.chunkLimit; }

protected:
    void ReadChunk() override {
        if (paced_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const uint32_t n = std::min(stats_.chunkBytes, output.capacity);
        std::memset(output.data.get(), 'A' + produced_ % 26, n);
        output.length = n;
        ++produced_;
        ++stats_.chunks;
    }

private:
    FakeLiveStats& stats_;
    int produced_ = 0;
    bool paced_ = false;
};

// Records IServerEvents calls and lets the test wait for them.
class EventRecorder : public IServerEvents {
public:
    void OnClientConnected(const char* address, const char* profile, uint32_t id) override {
        std::lock_guard lock(mutex_);
        connected.push_back({address, profile, id});
        cv_.notify_all();
    }
    void OnClientDisconnected(uint32_t id) override {
        std::lock_guard lock(mutex_);
        disconnected.push_back(id);
        cv_.notify_all();
    }
    bool WaitFor(const std::function<bool()>& done, int ms = 5000) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), done);
    }
    size_t Connected() {
        std::lock_guard lock(mutex_);
        return connected.size();
    }
    size_t Disconnected() {
        std::lock_guard lock(mutex_);
        return disconnected.size();
    }

    struct Connection {
        std::string address;
        std::string profile;
        uint32_t id;
    };
    std::vector<Connection> connected;
    std::vector<uint32_t> disconnected;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
};

// A blocking loopback client with a receive time-out, for exact control over the bytes.
class TestClient {
public:
    // `from`: the loopback source address (host order), so that tests can play several
    // peers; 0 lets the system choose.
    // `connectNow` false: the socket is made now and connected by Connect.
    explicit TestClient(uint16_t port, int receiveBuffer = 0, uint32_t from = 0,
                        bool connectNow = true)
        : port_(port) {
        fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (receiveBuffer > 0) {
            ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        if (from != 0) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(from);
            ::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
        timeval tv{10, 0};
        ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (connectNow) {
            Connect();
        }
    }
    bool Connect() {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port_);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        return connected_;
    }
    bool Connected() const { return connected_; }
    bool Send(const std::string& text) {
        return ::send(fd_.Get(), text.data(), text.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(text.size());
    }
    // Reads until the peer closes, `limit` bytes have come, or the time-out passes.
    std::string ReadAll(size_t limit = SIZE_MAX) {
        std::string all;
        char buffer[65536];
        while (all.size() < limit) {
            const ssize_t n =
                ::recv(fd_.Get(), buffer, std::min(sizeof buffer, limit - all.size()), 0);
            if (n <= 0) {
                closedByPeer_ = n == 0 || errno == ECONNRESET;
                break;
            }
            all.append(buffer, static_cast<size_t>(n));
        }
        return all;
    }
    // Reads up to and including the empty line that ends a response header.
    std::string ReadHeader() {
        std::string text;
        char c;
        while (text.size() < 4 || text.compare(text.size() - 4, 4, "\r\n\r\n") != 0) {
            if (::recv(fd_.Get(), &c, 1, 0) != 1) {
                break;
            }
            text += c;
        }
        return text;
    }
    bool ClosedByPeer() const { return closedByPeer_; }
    void Close() { fd_.Reset(); }
    int Fd() const { return fd_.Get(); }

private:
    uint16_t port_;
    UniqueFd fd_;
    bool connected_ = false;
    bool closedByPeer_ = false;
};

// Splits a response into header and body.
inline void SplitResponse(const std::string& response, std::string& header, std::string& body) {
    const size_t end = response.find("\r\n\r\n");
    header = end == std::string::npos ? response : response.substr(0, end + 4);
    body = end == std::string::npos ? std::string() : response.substr(end + 4);
}

// The value of header `name` ("Content-Range"), or "" when absent.
inline std::string HeaderValue(const std::string& header, const std::string& name) {
    const size_t at = header.find("\r\n" + name + ": ");
    if (at == std::string::npos) {
        return "";
    }
    const size_t from = at + name.size() + 4;
    return header.substr(from, header.find("\r\n", from) - from);
}

// Undoes chunked transfer coding; false when `body` is not well formed. A body cut off
// inside a chunk (a live stream read for a while) keeps the whole chunks before it.
inline bool Dechunk(const std::string& body, std::string& out, bool& ended) {
    out.clear();
    ended = false;
    size_t at = 0;
    while (at < body.size()) {
        const size_t eol = body.find("\r\n", at);
        if (eol == std::string::npos) {
            return true;
        }
        size_t size = 0;
        for (size_t i = at; i < eol; ++i) {
            const int c = std::tolower(static_cast<unsigned char>(body[i]));
            const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (v < 0 || size > (SIZE_MAX >> 4)) {
                return false;
            }
            size = size * 16 + static_cast<size_t>(v);
        }
        if (eol == at) {
            return false;
        }
        if (size == 0) {
            ended = body.compare(eol, 4, "\r\n\r\n") == 0;
            return ended;
        }
        if (eol + 2 + size + 2 > body.size()) {
            return true;
        }
        if (body.compare(eol + 2 + size, 2, "\r\n") != 0) {
            return false;
        }
        out.append(body, eol + 2, size);
        at = eol + 2 + size + 2;
    }
    return true;
}
