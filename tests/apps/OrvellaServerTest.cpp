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
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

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
