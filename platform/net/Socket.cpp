/*
 * Thin wrappers over the POSIX socket calls. UniqueFd owns each descriptor, so every error return
 * closes it. ShutdownSignal is an eventfd that a poll loop can wait on alongside sockets, and the
 * send and receive helpers retry on EINTR and fold errno into IoResult.
 */
#include "platform/net/Socket.h"

#include "platform/net/Ipv4Text.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // The self-move check keeps Reset from closing the descriptor it is about to take back.
    if (this != &other) {
        Reset(other.Release());
    }
    return *this;
}

int UniqueFd::Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::Reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

ShutdownSignal::ShutdownSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void ShutdownSignal::Signal() {
    // The counter is never read back, so the descriptor stays readable: manual reset.
    const uint64_t one = 1;
    // Each Signal adds 1 to the counter; repeated signals leave the descriptor readable just the
    // same.
    [[maybe_unused]] ssize_t n = ::write(fd_.Get(), &one, sizeof one);
}

bool ShutdownSignal::IsSignalled() const {
    pollfd p{fd_.Get(), POLLIN, 0};
    // A zero timeout makes this a check, not a wait.
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

UniqueFd ListenTcp(uint32_t address, uint16_t port, int backlog, uint16_t& boundPort,
                   std::string& error) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) {
        error = std::string("socket: ") + std::strerror(errno);
        return {};
    }
    const int on = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(port);
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        error = std::string("bind: ") + std::strerror(errno);
        // Returning an empty UniqueFd drops fd, which closes the socket.
        return {};
    }
    socklen_t len = sizeof sa;
    // With port 0, only getsockname reveals the port the system chose.
    if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        error = std::string("getsockname: ") + std::strerror(errno);
        return {};
    }
    boundPort = ntohs(sa.sin_port);
    if (::listen(fd.Get(), backlog) != 0) {
        error = std::string("listen: ") + std::strerror(errno);
        return {};
    }
    return fd;
}

UniqueFd AcceptTcp(int listenFd, std::string& peer, int& error) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    UniqueFd fd;
    do {
        fd.Reset(::accept4(listenFd, reinterpret_cast<sockaddr*>(&sa), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC));
    } while (!fd.Valid() && errno == EINTR);
    // errno is captured before FormatIpv4 runs. Reset on an invalid descriptor calls no close, so
    // errno still holds the value from accept4.
    error = fd.Valid() ? 0 : errno;
    if (fd.Valid()) {
        peer = FormatIpv4(ntohl(sa.sin_addr.s_addr));
    }
    return fd;
}

bool SetSendBuffer(int fd, int bytes) {
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

IoResult SendSome(int fd, const void* data, size_t size, size_t& sent) {
    sent = 0;
    // The function returns before send, so an empty buffer never reaches the socket.
    if (size == 0) {
        return IoResult::Ok;
    }
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE, and EPIPE is
        // mapped to Closed below.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n >= 0) {
            sent = static_cast<size_t>(n);
            return IoResult::Ok;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return IoResult::WouldBlock;
        }
        return (errno == EPIPE || errno == ECONNRESET) ? IoResult::Closed : IoResult::Error;
    }
}

IoResult ReceiveSome(int fd, void* data, size_t size, size_t& received) {
    received = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n > 0) {
            received = static_cast<size_t>(n);
            return IoResult::Ok;
        }
        // A return of 0 is the peer's orderly shutdown.
        if (n == 0) {
            return IoResult::Closed;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return IoResult::WouldBlock;
        }
        return errno == ECONNRESET ? IoResult::Closed : IoResult::Error;
    }
}
