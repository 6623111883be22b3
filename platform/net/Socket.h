#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Small POSIX socket helpers for the HTTP server: an owner for file descriptors, a
// listening socket, accept, non-blocking send/receive and a shutdown signal that poll
// can wait on.

// Owns one file descriptor; closes it on destruction. Move-only.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release();
    void Reset(int fd = -1);

private:
    int fd_ = -1;
};

// A manual-reset signal: once Signal has run, the descriptor stays readable for every
// poll on it until the object is destroyed.
class ShutdownSignal {
public:
    ShutdownSignal();
    bool Valid() const { return fd_.Valid(); }
    int Fd() const { return fd_.Get(); }
    void Signal();
    bool IsSignalled() const;

private:
    UniqueFd fd_;
};

// A non-blocking TCP/IPv4 listening socket bound to `address` (host byte order;
// INADDR_ANY = 0) and `port` (0: the system chooses). On success `boundPort` holds the
// port actually bound; on failure the socket is invalid and `error` says why.
UniqueFd ListenTcp(uint32_t address, uint16_t port, int backlog, uint16_t& boundPort,
                   std::string& error);

// Accepts one connection as a non-blocking, close-on-exec socket. `peer` receives the
// peer's IPv4 address in dotted decimal. Invalid when nothing could be accepted; `error`
// then holds errno (EAGAIN: nothing waiting; EMFILE/ENFILE: out of descriptors).
UniqueFd AcceptTcp(int listenFd, std::string& peer, int& error);

// SO_SNDBUF; false when the system refused.
bool SetSendBuffer(int fd, int bytes);

enum class IoResult { Ok, WouldBlock, Closed, Error };

// One non-blocking send without SIGPIPE. `sent` is the bytes taken (possibly fewer than
// asked). WouldBlock when the socket's buffer is full and nothing was taken.
IoResult SendSome(int fd, const void* data, size_t size, size_t& sent);

// One non-blocking receive. Closed when the peer has shut its side down.
IoResult ReceiveSome(int fd, void* data, size_t size, size_t& received);
