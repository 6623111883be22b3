// The headless command as a user runs it: its own process, its own settings folder, on
// loopback and without UPnP (which may only run inside a private network namespace).

#include "TestEnv.h"
#include "platform/fs/Paths.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// orvella-server with a private settings folder, standard output read line by line.
class ServerProcess {
public:
    ServerProcess(const std::string& configHome, std::vector<std::string> args) {
        int out[2];
        if (::pipe(out) != 0) {
            return;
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

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// One request on loopback; the whole answer (the server closes after it).
std::string Ask(uint16_t port, const std::string& request, size_t limit = SIZE_MAX) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

class OrvellaServer : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ovsrv.XXXXXX";
        home_ = mkdtemp(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(home_); }
    std::string home_;
};

TEST_F(OrvellaServer, VersionAndHelp) {
    ServerProcess version(home_, {"--version"});
    EXPECT_EQ(version.ReadLine(), std::string("orvella-server ") + OV_VERSION);
    EXPECT_EQ(version.Stop(0), 0);
    ServerProcess help(home_, {"--help"});
    EXPECT_EQ(help.ReadLine().rfind("Usage: orvella-server", 0), 0u);
    EXPECT_EQ(help.Stop(0), 0);
    ServerProcess wrong(home_, {"--port", "seventy"});
    EXPECT_EQ(wrong.Stop(0), 2);
}

// Settings that cannot be loaded end the start with 100 and leave the file as it was: not
// XML, a value out of the range the program runs with, and things that are not a file (a
// FIFO must not hold the start waiting for a writer).
TEST_F(OrvellaServer, UnloadableSettingsEndWith100AndStayUntouched) {
    const std::string folder = home_ + "/Quillonet/Orvella/";
    const std::string path = folder + "OVConfig.ovx";
    std::ifstream in(DataFolder() + "OVConfig.ovx", std::ios::binary);
    std::string installed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_NE(installed.find("port=\"8213\""), std::string::npos);
    std::string badPort = installed;
    badPort.replace(badPort.find("port=\"8213\""), 11, "port=\"70000\"");
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string kept; // the file's text afterwards ("" for a non-file)
    } cases[] = {
        {"not XML", [&] { std::ofstream(path) << "<Orvella><App"; }, "<Orvella><App"},
        {"port 70000", [&] { std::ofstream(path) << badPort; }, badPort},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, ""},
        {"folder", [&] { std::filesystem::create_directories(path); }, ""},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        c.make();
        ServerProcess server(home_, {"--port", "0", "--bind", "127.0.0.1", "--no-upnp"});
        const int status = server.Stop(0);
        if (status == -1 && c.kept.empty()) {
            ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK)); // let a blocked reader go
        }
        EXPECT_EQ(status, 100) << c.name;
        if (!c.kept.empty()) {
            std::ifstream now(path, std::ios::binary);
            EXPECT_EQ(std::string((std::istreambuf_iterator<char>(now)),
                                  std::istreambuf_iterator<char>()),
                      c.kept)
                << c.name;
        }
    }
}

TEST_F(OrvellaServer, PrintsTheUrlServesAndStopsOnSigterm) {
    ServerProcess server(home_, {"--port", "0", "--bind", "127.0.0.1", "--no-upnp"});
    const std::string url = server.ReadLine();
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    ASSERT_EQ(url.substr(url.size() - 8), "/Display");
    const uint16_t port = static_cast<uint16_t>(std::stoi(url.substr(17)));
    const std::string head = Ask(port, "HEAD /Display HTTP/1.1\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    if (std::getenv("DISPLAY") != nullptr && std::getenv("PULSE_SERVER") != nullptr) {
        EXPECT_FALSE(Ask(port, "GET /Display HTTP/1.1\r\n\r\n", 64 * 1024).empty());
        EXPECT_EQ(server.ReadLine(),
                  "Renderer connected: 127.0.0.1 (profile Default, connection 2)");
        EXPECT_EQ(server.ReadLine(), "Renderer left (connection 2)");
    }
    EXPECT_EQ(server.Stop(SIGTERM), 0);
}

} // namespace
