// The headless command as a user runs it: its own process, its own settings folder, on
// loopback and without UPnP (which may only run inside a private network namespace).

#include "TestEnv.h"
#include "apps/ServerProcess.h"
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
#include <set>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// A loopback port nobody listens on now.
uint16_t FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof sa;
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &size);
    ::close(fd);
    return ntohs(sa.sin_port);
}

bool WaitUntilListening(uint16_t port) {
    for (int i = 0; i < 200; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        if (up) {
            return true;
        }
        ::usleep(50000);
    }
    return false;
}

class OrvellaServer : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ovsrv.XXXXXX";
        home_ = mkdtemp(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(home_); }
    // The installed settings with pipelines (and with them renderers) that do not linger:
    // a renderer is reported gone as soon as its last connection ends.
    void WriteSettingsWithoutLinger() {
        const std::string folder = home_ + "/Quillonet/Orvella/";
        std::filesystem::create_directories(folder);
        std::ifstream in(DataFolder() + "OVConfig.ovx", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t at = text.find("<Server ");
        ASSERT_NE(at, std::string::npos);
        text.insert(at + 8, "linger=\"0\" ");
        std::ofstream(folder + "OVConfig.ovx", std::ios::binary) << text;
    }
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
    WriteSettingsWithoutLinger();
    ServerProcess server(home_, {"--port", "0", "--bind", "127.0.0.1", "--no-upnp"});
    const std::string url = server.ReadLine();
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    ASSERT_EQ(url.substr(url.size() - 8), "/Display");
    const uint16_t port = static_cast<uint16_t>(std::stoi(url.substr(17)));
    const std::string head = Ask(port, "HEAD /Display HTTP/1.1\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    if (std::getenv("DISPLAY") != nullptr && std::getenv("PULSE_SERVER") != nullptr) {
        EXPECT_FALSE(Ask(port, "GET /Display HTTP/1.1\r\n\r\n", 64 * 1024).empty());
        EXPECT_EQ(server.ReadEventLine(),
                  "Renderer connected: 127.0.0.1 (profile Default, connection 2)");
        EXPECT_EQ(server.ReadEventLine(), "Renderer left (connection 2)");
    }
    EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// With no sound server to reach, a live request still gets the picture (with a silent
// track), and standard error says once that there is no sound, however many streams run.
TEST_F(OrvellaServer, WithoutASoundServerThePictureStreamsAndStandardErrorSaysSoOnce) {
    OV_REQUIRE_DISPLAY();
    const char* old = std::getenv("PULSE_SERVER");
    const std::string kept = old != nullptr ? old : "";
    setenv("PULSE_SERVER", "unix:/nonexistent/orvella-no-sound", 1);
    const std::string errors = home_ + "/stderr";
    ServerProcess server(home_, {"--port", "0", "--bind", "127.0.0.1", "--no-upnp"}, false, errors);
    if (old != nullptr) {
        setenv("PULSE_SERVER", kept.c_str(), 1);
    } else {
        unsetenv("PULSE_SERVER");
    }
    const std::string url = server.ReadLine();
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    const uint16_t port = static_cast<uint16_t>(std::stoi(url.substr(17)));
    for (int stream = 0; stream < 2; ++stream) {
        const std::string answer = Ask(port, "GET /Display HTTP/1.1\r\n\r\n", 256 * 1024);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << stream;
        EXPECT_GE(answer.size(), 256u * 1024) << "stream " << stream << " stalled";
        server.ReadEventLine(); // connected
        server.ReadEventLine(); // left
    }
    EXPECT_EQ(server.Stop(SIGTERM), 0);
    std::ifstream in(errors);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t count = 0;
    for (size_t at = text.find("without sound"); at != std::string::npos;
         at = text.find("without sound", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 1u) << text;
}

// A reader that stops reading (a full pipe) holds up neither serving nor stopping, and what
// was reported while it was away comes out once it reads again.
TEST_F(OrvellaServer, AnUnreadOutputHoldsUpNeitherServingNorStopping) {
    if (std::getenv("DISPLAY") == nullptr || std::getenv("PULSE_SERVER") == nullptr) {
        GTEST_SKIP() << "needs the test desktop";
    }
    WriteSettingsWithoutLinger();
    const uint16_t port = FreeLoopbackPort();
    ServerProcess server(
        home_, {"--port", std::to_string(port), "--bind", "127.0.0.1", "--no-upnp"}, true);
    ASSERT_TRUE(WaitUntilListening(port));
    for (int i = 0; i < 3; ++i) {
        // The stream before may still hold its place for a moment after we hung up: a
        // renderer told 503 tries again.
        std::string answer;
        for (int attempt = 0; attempt < 50; ++attempt) {
            // Three renderers: notices follow renderers, and one renderer's streams in quick
            // succession would be one renderer staying.
            answer = Ask(port, "GET /Display HTTP/1.1\r\n\r\n", 16 * 1024,
                         INADDR_LOOPBACK + 1 + static_cast<uint32_t>(i));
            if (answer.rfind("HTTP/1.1 503", 0) != 0) {
                break;
            }
            ::usleep(100000);
        }
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "stream " << i;
    }
    std::string line;
    while ((line = server.ReadLine()) == ServerProcess::kFiller) {
    }
    EXPECT_EQ(line, "http://127.0.0.1:" + std::to_string(port) + "/Display");
    // A renderer's departure may be reported after the next one's arrival.
    std::multiset<std::string> reported;
    for (int i = 0; i < 6; ++i) {
        line = server.ReadEventLine();
        reported.insert(
            line.substr(0, line.find(':') != std::string::npos ? line.find(':') : line.find(" (")));
    }
    EXPECT_EQ(reported, (std::multiset<std::string>{"Renderer connected", "Renderer connected",
                                                    "Renderer connected", "Renderer left",
                                                    "Renderer left", "Renderer left"}));
    EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// Stopping while the reader is still away takes a bounded time.
TEST_F(OrvellaServer, StopsWhileItsOutputStaysFull) {
    const uint16_t port = FreeLoopbackPort();
    ServerProcess server(
        home_, {"--port", std::to_string(port), "--bind", "127.0.0.1", "--no-upnp"}, true);
    ASSERT_TRUE(WaitUntilListening(port));
    EXPECT_EQ(server.Stop(SIGTERM, 10000), 0);
}

} // namespace
