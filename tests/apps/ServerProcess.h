#pragma once

// orvella-server as its own process for tests, and a plain loopback request.

#include "platform/fs/Paths.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

// orvella-server with a private settings folder, standard output read line by line.
class ServerProcess {
public:
    static constexpr const char* kFiller = "(filler)";

    // `fullOutput`: the output pipe starts full of kFiller lines, as if nobody read it.
    // `errorFile`: where standard error goes ("" leaves it with the test's).
    ServerProcess(const std::string& configHome, std::vector<std::string> args,
                  bool fullOutput = false, const std::string& errorFile = "") {
        int out[2];
        if (::pipe(out) != 0) {
            return;
        }
        if (fullOutput) {
            Fill(out[1]);
        }
        std::vector<std::string> env = {"XDG_CONFIG_HOME=" + configHome};
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string(*e).rfind("XDG_CONFIG_HOME=", 0) != 0) {
                env.push_back(*e);
            }
        }
        args.insert(args.begin(), ExecutableFolder() + "orvella-server");
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (!errorFile.empty()) {
            posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(),
                                             O_WRONLY | O_CREAT | O_APPEND, 0600);
        }
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, out[1]);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
    }
    ~ServerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) {
            ::close(out_);
        }
    }
    // The next line of standard output ("" after `ms` or at its end).
    std::string ReadLine(int ms = 10000) {
        std::string line;
        char c;
        pollfd p{out_, POLLIN, 0};
        while (::poll(&p, 1, ms) == 1 && ::read(out_, &c, 1) == 1) {
            if (c == '\n') {
                return line;
            }
            line += c;
        }
        return line;
    }
    // The next line that reports a renderer or an event: the lines at start that say whom
    // the server lets watch are passed over.
    std::string ReadEventLine(int ms = 10000) {
        for (;;) {
            const std::string line = ReadLine(ms);
            if (!IsAccessLine(line)) {
                return line;
            }
        }
    }
    static bool IsAccessLine(const std::string& line) {
        const auto endsWith = [&line](const std::string& tail) {
            return line.size() >= tail.size() &&
                   line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
        };
        return endsWith(" can watch this screen") || endsWith(" is refused") ||
               line.rfind("policy \"", 0) == 0;
    }
    // Sends `signal` and waits for the exit status (-1 when it did not end within `ms`).
    int Stop(int signal, int ms = 15000) {
        if (signal != 0) {
            ::kill(pid_, signal);
        }
        for (int waited = 0; waited < ms; waited += 10) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            ::usleep(10000);
        }
        return -1;
    }

    pid_t Pid() const { return pid_; }

private:
    static void Fill(int fd) {
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        const std::string line = std::string(kFiller) + "\n";
        while (::write(fd, line.data(), line.size()) > 0) {
        }
        ::fcntl(fd, F_SETFL, flags); // the server gets the blocking pipe a terminal would be
    }

    pid_t pid_ = -1;
    int out_ = -1;
};

// One request on loopback; the whole answer (the server closes after it).
// `from`: the loopback source address (host order) to play another peer; 0: any.
inline std::string Ask(uint16_t port, const std::string& request, size_t limit = SIZE_MAX,
                       uint32_t from = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from != 0) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(from);
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[4096];
        ssize_t n;
        while (answer.size() < limit && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
            answer.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}
