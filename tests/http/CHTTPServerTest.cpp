#include "http/CHTTPServer.h"
#include "config/CConfig.h"
#include "http/HttpTestKit.h"
#include "http/TestSettings.h"
#include "platform/DebugOutput.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <system_error>
#include <thread>

namespace {

constexpr uint32_t kLoopback = INADDR_LOOPBACK; // 127.0.0.1; + n plays another peer

// The kernel id of the thread named `name`, waiting a while for a new thread to name
// itself; 0 when there is none.
pid_t ThreadId(const std::string& name) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string line;
            std::getline(comm, line);
            if (line == name) {
                return static_cast<pid_t>(std::stol(task.path().filename().string()));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

// User plus system clock ticks a thread has used, from its open /proc/self/task/N/stat
// (opened beforehand: while descriptors run out nothing here may need a new one, so
// plain C parsing and no streams).
long ThreadCpuTicks(int statFd) {
    char buffer[1024];
    const ssize_t n = ::pread(statFd, buffer, sizeof buffer - 1, 0);
    buffer[n > 0 ? n : 0] = '\0';
    const char* p = std::strrchr(buffer, ')');
    if (p == nullptr) {
        return 0;
    }
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    p += 2;
    for (int field = 3; field < 14 && p != nullptr; ++field) {
        p = std::strchr(p, ' ');
        p = p != nullptr ? p + 1 : nullptr;
    }
    if (p == nullptr) {
        return 0;
    }
    char* end = nullptr;
    const long utime = std::strtol(p, &end, 10);
    const long stime = std::strtol(end, nullptr, 10);
    return utime + stime;
}

// A server on 127.0.0.1, port chosen by the system, with fake live sources.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        GetConfig()->port = 0;
        server.bindAddress = INADDR_LOOPBACK;
        server.events = &events;
        server.liveSourceFactory = [this] { return std::make_unique<FakeLiveSource>(stats); };
        server.liveWarmer = nullptr; // no real pipeline behind a HEAD here
        // A renderer is reported gone as soon as its last connection ends, unless a test
        // says otherwise.
        GetConfig()->linger = 0;
    }
    void TearDown() override {
        server.Stop();
        for (const std::string& f : files) {
            std::filesystem::remove(f);
        }
    }
    void StartServer() {
        ASSERT_TRUE(server.Start());
        port = server.Port();
        ASSERT_NE(port, 0);
    }
    // Publishes a file of `size` bytes whose byte i is i % 251.
    std::string Publish(size_t size, const char* ext = "mp4") {
        const std::string path = std::filesystem::temp_directory_path().string() + "/ovpub" +
                                 std::to_string(::getpid()) + "_" + std::to_string(files.size()) +
                                 "." + ext;
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            data[i] = static_cast<char>(i % 251);
        }
        std::ofstream(path, std::ios::binary) << data;
        files.push_back(path);
        std::string name;
        EXPECT_TRUE(server.AddSharedFile(path, name));
        return name;
    }
    static std::string Expected(size_t from, size_t count) {
        std::string data(count, '\0');
        for (size_t i = 0; i < count; ++i) {
            data[i] = static_cast<char>((from + i) % 251);
        }
        return data;
    }
    std::string Request(const std::string& text) {
        TestClient client(port);
        EXPECT_TRUE(client.Connected());
        client.Send(text);
        return client.ReadAll();
    }
    bool WaitForNoClients() {
        for (int i = 0; i < 500 && server.ClientCount() != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return server.ClientCount() == 0;
    }
    // The pipeline is stopped after the peer and the owner have been told, so its close
    // lands a moment after the connection has left the table.
    bool WaitForClosedSources(int count) {
        for (int i = 0; i < 500 && stats.closed != count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return stats.closed == count;
    }

    CHTTPServer server;
    EventRecorder events;
    FakeLiveStats stats;
    uint16_t port = 0;
    std::vector<std::string> files;
};

TEST_F(ServerTest, PortZeroIsChosenAndWrittenBack) {
    StartServer();
    EXPECT_EQ(GetConfig()->port, port);
    EXPECT_FALSE(server.Start());
    EXPECT_TRUE(server.Stop());
    EXPECT_FALSE(server.Stop());
    // Restart on the port now in the settings.
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(server.Port(), port);
}

TEST_F(ServerTest, PortInUseFailsStart) {
    StartServer();
    CHTTPServer second;
    second.bindAddress = INADDR_LOOPBACK;
    EXPECT_FALSE(second.Start());
}

TEST_F(ServerTest, HeadGetsTheHeaderOnlyAndNoNotification) {
    StartServer();
    const std::string response = Request("HEAD /Display HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(response.find("\r\n\r\n"), response.size() - 4);
    ASSERT_TRUE(WaitForNoClients());
    EXPECT_EQ(stats.opened, 0);
    EXPECT_EQ(events.Connected(), 0u);
    EXPECT_EQ(events.Disconnected(), 0u);
}

TEST_F(ServerTest, RequestInPiecesIsHandledOnce) {
    StartServer();
    stats.chunkLimit = 2;
    TestClient client(port);
    for (const char* piece :
         {"GE", "T /Display HTTP/1.1\r", "\nUser-Agent: Piecemeal\r\n", "\r\n"}) {
        client.Send(piece);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string header;
    std::string body;
    SplitResponse(client.ReadAll(), header, body);
    EXPECT_EQ(HeaderValue(header, "Content-Type"), "video/mpeg");
    // HTTP/1.1 without a length: chunked, and a body that ends closes with the last chunk.
    EXPECT_EQ(HeaderValue(header, "Transfer-Encoding"), "chunked");
    std::string payload;
    bool ended = false;
    EXPECT_TRUE(Dechunk(body, payload, ended));
    EXPECT_TRUE(ended);
    EXPECT_EQ(payload.size(), 2u * stats.chunkBytes);
    EXPECT_EQ(stats.opened, 1);
    EXPECT_EQ(stats.lastAgent, "Piecemeal");
    ASSERT_TRUE(events.WaitFor([&] { return events.disconnected.size() == 1; }));
    ASSERT_EQ(events.connected.size(), 1u);
    EXPECT_EQ(events.connected[0].address, "127.0.0.1");
    EXPECT_EQ(events.connected[0].profile, "Default");
    EXPECT_EQ(events.disconnected[0], events.connected[0].id);
}

TEST_F(ServerTest, PublishedFileRangeTable) {
    StartServer();
    const std::string name = Publish(5000);
    struct Row {
        const char* range;
        const char* status;
        const char* contentRange;
        size_t from;
        size_t count;
    };
    const Row rows[] = {
        {nullptr, "200 OK", "", 0, 5000},
        {"bytes=1000-", "206 Partial Content", "bytes 1000-4999/*", 1000, 4000},
        {"bytes=1000-1999", "206 Partial Content", "bytes 1000-1999/*", 1000, 1000},
        {"bytes=500", "206 Partial Content", "bytes 0-499/*", 0, 500},
        {"bytes=0-0", "206 Partial Content", "bytes 0-4999/*", 0, 5000},
        {"bytes=7000-", "206 Partial Content", "bytes 4999-4999/*", 4999, 1},
        {"bytes=4000-5999", "206 Partial Content", "bytes 4000-4999/*", 4000, 1000},
    };
    for (const Row& row : rows) {
        std::string request = "GET /" + name + " HTTP/1.1\r\nHost: x\r\n";
        if (row.range != nullptr) {
            request += std::string("Range: ") + row.range + "\r\n";
        }
        std::string header;
        std::string body;
        SplitResponse(Request(request + "\r\n"), header, body);
        const char* label = row.range ? row.range : "whole";
        EXPECT_EQ(header.rfind(std::string("HTTP/1.1 ") + row.status + "\r\n", 0), 0u) << label;
        EXPECT_EQ(HeaderValue(header, "Content-Range"), row.contentRange) << label;
        EXPECT_EQ(HeaderValue(header, "Content-Type"), "video/avi")
            << label; // published names end in ".ov"
        EXPECT_EQ(HeaderValue(header, "Content-Length"), row.range ? "" : "5000") << label;
        EXPECT_TRUE(body == Expected(row.from, row.count))
            << label << ": " << body.size() << " bytes";
    }
    EXPECT_EQ(stats.opened, 0);
    EXPECT_EQ(events.Connected(), 0u);
}

TEST_F(ServerTest, EmptyFileWithRangeSendsNothing) {
    StartServer();
    const std::string name = Publish(0, "mkv");
    std::string header;
    std::string body;
    SplitResponse(Request("GET /" + name + " HTTP/1.1\r\nRange: bytes=0-\r\n\r\n"), header, body);
    EXPECT_EQ(header.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(HeaderValue(header, "Content-Length"), "0");
    EXPECT_EQ(HeaderValue(header, "Content-Type"), "video/avi");
    EXPECT_TRUE(body.empty());
}

TEST_F(ServerTest, KeepAliveCarriesTwoRequestsOnOneConnection) {
    StartServer();
    const std::string first = Publish(3000);
    const std::string second = Publish(70000);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    const std::string out =
        std::filesystem::temp_directory_path().string() + "/ovka" + std::to_string(::getpid());
    const std::string command = "curl -s -H 'Connection: keep-alive' -w '%{num_connects}\\n' -o " +
                                out + "a " + url + first + " -o " + out + "b " + url + second;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[64] = {};
    std::string connects;
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        connects += line;
    }
    ASSERT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(connects, "1\n0\n"); // the second transfer reused the first connection
    EXPECT_EQ(std::filesystem::file_size(out + "a"), 3000u);
    EXPECT_EQ(std::filesystem::file_size(out + "b"), 70000u);
    std::filesystem::remove(out + "a");
    std::filesystem::remove(out + "b");
}

TEST_F(ServerTest, TwoLiveRequestsOnOneConnectionNotifyOnce) {
    StartServer();
    stats.chunkLimit = 3; // lets each live response end, so the connection can go on
    TestClient client(port);
    const std::string request = "GET /Display HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
    for (int i = 0; i < 2; ++i) {
        client.Send(request);
        const std::string header = client.ReadHeader();
        EXPECT_EQ(HeaderValue(header, "Connection"), "Keep-Alive");
        ASSERT_EQ(HeaderValue(header, "Transfer-Encoding"), "chunked");
        // Three chunks of "1000\r\n" + 4096 bytes + "\r\n", then the last chunk.
        const size_t framed = 3 * (6 + stats.chunkBytes + 2) + 5;
        std::string payload;
        bool ended = false;
        EXPECT_TRUE(Dechunk(client.ReadAll(framed), payload, ended));
        EXPECT_TRUE(ended);
        EXPECT_EQ(payload.size(), 3u * stats.chunkBytes);
    }
    client.Close();
    ASSERT_TRUE(events.WaitFor([&] { return events.disconnected.size() == 1; }));
    EXPECT_EQ(events.Connected(), 1u);
    EXPECT_EQ(stats.opened, 2);
    EXPECT_TRUE(WaitForNoClients());
    EXPECT_TRUE(WaitForClosedSources(2));
}

TEST_F(ServerTest, DotDotRequestNeverReadsOutsideTheDataFolder) {
    StartServer();
    stats.chunkLimit = 1;
    const std::string folder = GetConfig()->appdatafolder;
    const std::string outside =
        std::filesystem::path(folder).parent_path().parent_path().string() + "/outside.txt";
    std::ofstream(outside) << "SECRET-CONTENT";
    std::ofstream(folder + "Desktop.jpg") << "JPEG";
    const std::string traversal = Request("GET /../outside.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(traversal.find("SECRET"), std::string::npos);
    EXPECT_NE(traversal.find("Content-Type: video/mpeg"), std::string::npos);
    const std::string inside = Request("GET /Desktop.jpg HTTP/1.1\r\n\r\n");
    EXPECT_NE(inside.find("Content-Type: image/jpeg\r\nContent-Length: 4\r\n\r\nJPEG"),
              std::string::npos);
    std::filesystem::remove(outside);
    std::filesystem::remove(folder + "Desktop.jpg");
}

TEST_F(ServerTest, OtherMethodsGet501AndTheConnectionCloses) {
    StartServer();
    TestClient client(port);
    client.Send("POST /Display HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    const std::string response = client.ReadAll();
    EXPECT_TRUE(client.ClosedByPeer());
    EXPECT_EQ(response.rfind("HTTP/1.1 501 Not Implemented\r\n", 0), 0u);
    EXPECT_EQ(response.find("\r\n\r\n"), response.size() - 4);
    EXPECT_EQ(stats.opened, 0);
    EXPECT_TRUE(WaitForNoClients());
    EXPECT_EQ(events.Connected(), 0u);
}

TEST_F(ServerTest, OversizedRequestClosesOnlyThatConnection) {
    StartServer();
    stats.chunkLimit = 1;
    TestClient flood(port);
    std::string junk = "GET /Display HTTP/1.1\r\n";
    while (junk.size() <= CHTTPServer::kMaxRequestBytes + 1000) {
        junk += "X-Filler: 0123456789012345678901234567890123456789\r\n";
    }
    flood.Send(junk);
    EXPECT_TRUE(flood.ReadAll().empty());
    EXPECT_TRUE(flood.ClosedByPeer());
    const std::string normal = Request("GET /Display HTTP/1.1\r\n\r\n");
    EXPECT_EQ(normal.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST_F(ServerTest, SlowRequestTimesOut) {
    server.requestTimeoutMs = 300;
    StartServer();
    TestClient slow(port);
    slow.Send("GET /Disp");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(slow.ReadAll().empty());
    EXPECT_TRUE(slow.ClosedByPeer());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(ServerTest, ConnectionsPastTheBoundAreRefused) {
    // Connections that are busy responding; idle ones would make room (tested below).
    server.maxConnections = 3;
    server.maxLiveStreams = 8;
    StartServer();
    std::vector<std::unique_ptr<TestClient>> busy;
    for (uint32_t i = 0; i < 3; ++i) {
        busy.push_back(std::make_unique<TestClient>(port, 0, kLoopback + 10 + i));
        busy.back()->Send("GET /Display HTTP/1.1\r\nUser-Agent: Paced\r\n\r\n");
    }
    ASSERT_TRUE(events.WaitFor([&] { return events.connected.size() == 3; }));
    TestClient extra(port);
    ASSERT_TRUE(extra.Connected());
    EXPECT_TRUE(extra.ReadAll().empty());
    EXPECT_TRUE(extra.ClosedByPeer());
    busy.clear();
    ASSERT_TRUE(WaitForNoClients());
    stats.chunkLimit = 1;
    EXPECT_EQ(Request("GET /Display HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);
}

TEST_F(ServerTest, IdleConnectionsMakeRoomForARenderer) {
    // Neighbours that open connections and drip a byte now and then, each from its own
    // address, reconnecting whenever they are closed, fill the table; a renderer still
    // gets its stream, every time it asks.
    server.maxConnections = 8;
    StartServer();
    stats.chunkLimit = 1;
    std::atomic<bool> stop{false};
    std::vector<std::thread> neighbours;
    for (uint32_t n = 0; n < 8; ++n) {
        neighbours.emplace_back([&, n] {
            while (!stop) {
                TestClient drip(port, 0, kLoopback + 20 + n);
                while (!stop && drip.Send("G")) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            }
        });
    }
    for (int i = 0; i < 200 && server.ClientCount() < 8; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int served = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
        TestClient renderer(port, 0, kLoopback + 2);
        renderer.Send("GET /Display HTTP/1.1\r\n\r\n");
        served += renderer.ReadAll().rfind("HTTP/1.1 200 OK\r\n", 0) == 0 ? 1 : 0;
    }
    stop = true;
    for (std::thread& t : neighbours) {
        t.join();
    }
    EXPECT_EQ(served, 10);
}

TEST_F(ServerTest, OnePeerCannotTakeEverySlot) {
    server.maxConnections = 8;
    server.maxConnectionsPerPeer = 3;
    StartServer();
    std::vector<std::unique_ptr<TestClient>> mine;
    for (int i = 0; i < 6; ++i) {
        mine.push_back(std::make_unique<TestClient>(port, 0, kLoopback + 30));
        mine.back()->Send("GE");
        for (int w = 0; w < 100 && server.ClientCount() < static_cast<size_t>(std::min(i + 1, 3));
             ++w) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // The peer keeps its three newest connections; the older ones were closed.
    int closed = 0;
    for (auto& c : mine) {
        timeval tv{0, 300000};
        ::setsockopt(c->Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        c->ReadAll();
        closed += c->ClosedByPeer() ? 1 : 0;
    }
    EXPECT_EQ(closed, 3);
    EXPECT_EQ(server.ClientCount(), 3u);
    stats.chunkLimit = 1;
    TestClient other(port, 0, kLoopback + 31);
    other.Send("GET /Display HTTP/1.1\r\n\r\n");
    EXPECT_EQ(other.ReadAll().rfind("HTTP/1.1 200 OK", 0), 0u);
}

TEST_F(ServerTest, LiveStreamsAreBoundedByPipelinesAndPerPeer) {
    server.maxLiveStreams = 3;
    server.maxLiveStreamsPerPeer = 2;
    stats.paced = true;
    StartServer();
    struct Row {
        uint32_t from;
        const char* path;
        const char* agent; // selects the profile, and with the path what the bytes are
        const char* status;
        int replaces; // the row whose connection this one replaces; -1: none
    };
    // Places count pipelines: connections whose bytes are the same share one. A peer holds
    // at most two streaming connections; its new one to a stream it already reads replaces
    // its oldest such one instead of being refused.
    const Row rows[] = {
        {kLoopback + 40, "/Display.ts", "Some TV", "200 OK", -1},
        {kLoopback + 40, "/Display-192.ts", "Some TV", "200 OK", -1},
        {kLoopback + 40, "/Display.ts", "PassThroughAgent", "503 Service Unavailable", -1},
        {kLoopback + 41, "/Display.ts", "PassThroughAgent", "200 OK", -1},
        {kLoopback + 42, "/Display.ts", "EmptyMuxAgent", "503 Service Unavailable", -1},
        {kLoopback + 42, "/Display.ts", "Some TV", "200 OK", -1}, // shares the first pipeline
        {kLoopback + 40, "/Display.ts", "Other TV", "200 OK", 0},
    };
    std::vector<std::unique_ptr<TestClient>> clients;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.path) + " " + row.agent + " from " + std::to_string(row.from));
        clients.push_back(std::make_unique<TestClient>(port, 0, row.from));
        clients.back()->Send(std::string("GET ") + row.path +
                             " HTTP/1.1\r\nUser-Agent: " + row.agent + "\r\n\r\n");
        const std::string header = clients.back()->ReadHeader();
        EXPECT_EQ(header.rfind(std::string("HTTP/1.1 ") + row.status + "\r\n", 0), 0u) << header;
        if (std::string(row.status) != "200 OK") {
            EXPECT_EQ(HeaderValue(header, "Retry-After"), "10");
            EXPECT_TRUE(clients.back()->ReadAll().empty());
            EXPECT_TRUE(clients.back()->ClosedByPeer());
        }
        if (row.replaces >= 0) {
            // The replaced connection ends; the renderer keeps streaming on the new one.
            clients[static_cast<size_t>(row.replaces)]->ReadAll();
            EXPECT_TRUE(clients[static_cast<size_t>(row.replaces)]->ClosedByPeer());
            EXPECT_FALSE(clients.back()->ReadAll(8192).empty());
        }
    }
    EXPECT_EQ(stats.opened, 5);
    ASSERT_TRUE(WaitForClosedSources(1));
    // A stream that ends gives its place back: the peer with the only pass-through reader
    // hangs up, and the refused profile gets its pipeline.
    clients[3].reset();
    ASSERT_TRUE(WaitForClosedSources(2));
    TestClient later(port, 0, kLoopback + 42);
    later.Send("GET /Display.ts HTTP/1.1\r\nUser-Agent: EmptyMuxAgent\r\n\r\n");
    EXPECT_EQ(later.ReadHeader().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST_F(ServerTest, PeerThatTakesNoDataIsClosed) {
    // 64 peers that ask for the stream and never read held 64 pipelines for as long as
    // they liked; now a peer that takes no byte for the stall time loses its connection.
    server.sendStallTimeoutMs = 300;
    StartServer();
    stats.chunkBytes = 65536;
    TestClient silent(port, 4096);
    silent.Send("GET /Display HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(events.WaitFor([&] { return events.disconnected.size() == 1; }, 10000));
    EXPECT_TRUE(WaitForClosedSources(1));
    EXPECT_TRUE(WaitForNoClients());
}

TEST_F(ServerTest, LiveStreamThatThrowsGets503AndTheServerGoesOn) {
    StartServer();
    const std::string name = Publish(100);
    using Hook = std::function<void()>;
    const Hook hooks[] = {
        [] { throw std::bad_alloc(); },
        [] {
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        },
    };
    for (const Hook& hook : hooks) {
        stats.openHook = hook;
        const std::string response = Request("GET /Display HTTP/1.1\r\n\r\n");
        EXPECT_EQ(response.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << response;
    }
    stats.openHook = nullptr;
    std::string header;
    std::string body;
    SplitResponse(Request("GET /" + name + " HTTP/1.1\r\n\r\n"), header, body);
    EXPECT_EQ(body, Expected(0, 100));
    EXPECT_EQ(events.Connected(), 0u);
    EXPECT_TRUE(WaitForClosedSources(2));
}

TEST_F(ServerTest, ServerThreadsCarryTheirNames) {
    StartServer();
    stats.chunkBytes = 65536;
    TestClient client(port);
    client.Send("GET /Display HTTP/1.1\r\nUser-Agent: Paced\r\n\r\n");
    ASSERT_TRUE(events.WaitFor([&] { return events.connected.size() == 1; }));
    for (const std::string& name : {std::string("ov-accept"), std::string("ov-reap"),
                                    "ov-conn-" + std::to_string(events.connected[0].id)}) {
        EXPECT_GT(ThreadId(name), 0) << name;
    }
}

TEST_F(ServerTest, AcceptingPausesWhileDescriptorsRunOutAndRecovers) {
    StartServer();
    stats.chunkLimit = 1;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The client's socket is made first; then every descriptor the process may have is
    // taken, so the server cannot accept it.
    TestClient waiting(port, 0, 0, /*connectNow=*/false);
    const pid_t accept = ThreadId("ov-accept");
    ASSERT_GT(accept, 0);
    UniqueFd stat(::open(("/proc/self/task/" + std::to_string(accept) + "/stat").c_str(),
                         O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(stat.Valid());
    rlimit tight = saved;
    tight.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<UniqueFd> filler;
    for (;;) {
        UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!fd.Valid()) {
            break;
        }
        filler.push_back(std::move(fd));
    }
    ASSERT_TRUE(waiting.Connect());
    const long before = ThreadCpuTicks(stat.Get());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long spent = ThreadCpuTicks(stat.Get()) - before;
    filler.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // A spinning accept thread takes most of a core (about 100 ticks a second here).
    EXPECT_LT(spent, 10) << "clock ticks of the accept thread in one second";
    waiting.Send("GET /Display HTTP/1.1\r\n\r\n");
    EXPECT_EQ(waiting.ReadAll().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST_F(ServerTest, DisconnectMidStreamStopsTheSource) {
    StartServer();
    stats.chunkBytes = 65536;
    {
        TestClient client(port);
        client.Send("GET /Display HTTP/1.1\r\n\r\n");
        EXPECT_EQ(client.ReadAll(1 << 20).size(), 1u << 20);
    }
    ASSERT_TRUE(events.WaitFor([&] { return events.disconnected.size() == 1; }));
    ASSERT_TRUE(WaitForNoClients());
    EXPECT_EQ(stats.opened, 1);
    EXPECT_TRUE(WaitForClosedSources(1));
}

TEST_F(ServerTest, StalledReaderTakesTheResendPathAndLowersTheShare) {
    StartServer();
    stats.chunkBytes = 64 * 1024;
    GetConfig()->netpercent = 10;
    // A socket buffer of about two chunks, as a real stream has about one frame in flight.
    const uint32_t screenpixels = GetConfig()->screenpixels;
    GetConfig()->screenpixels = 64 * 1024;
    std::atomic<int> resends{0};
    std::atomic<int> decreases{0};
    SetDebugCapture([&](const std::string& text) {
        if (text.rfind("Resending frame ", 0) == 0) {
            ++resends;
        } else if (text == "decreasing datarate\n") {
            ++decreases;
        }
    });
    TestClient client(port, 16 * 1024);
    client.Send("GET /Display HTTP/1.1\r\n\r\n");
    // A reader slower than the source: most chunks find the socket full.
    size_t total = 0;
    char buffer[8192];
    while (decreases == 0 && total < (64u << 20)) {
        const ssize_t n = ::recv(client.Fd(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        total += static_cast<size_t>(n);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    SetDebugCapture({});
    GetConfig()->screenpixels = screenpixels;
    EXPECT_GT(resends, 0) << total << " bytes read";
    EXPECT_GE(decreases, 1) << resends << " resends, " << stats.chunks << " chunks, " << total
                            << " bytes";
    client.Close();
    ASSERT_TRUE(events.WaitFor([&] { return events.disconnected.size() == 1; }));
}

TEST_F(ServerTest, StopWhileStreamingEndsEveryConnection) {
    StartServer();
    stats.chunkBytes = 65536;
    TestClient reading(port);
    reading.Send("GET /Display HTTP/1.1\r\nUser-Agent: Paced\r\n\r\n");
    ASSERT_TRUE(events.WaitFor([&] { return events.connected.size() == 1; }));
    const uint32_t readingId = events.connected[0].id;
    // Another renderer (notices follow renderers, not connections).
    TestClient stalled(port, 8192, kLoopback + 70);
    stalled.Send("GET /Display HTTP/1.1\r\n\r\n");
    std::atomic<bool> sawEnd{false};
    std::thread reader([&] {
        reading.ReadAll();
        sawEnd = reading.ClosedByPeer();
    });
    ASSERT_TRUE(events.WaitFor([&] { return events.connected.size() == 2; }));
    EXPECT_TRUE(server.Stop());
    EXPECT_EQ(server.ClientCount(), 0u);
    EXPECT_EQ(stats.closed, 2);
    reader.join();
    EXPECT_TRUE(sawEnd);
    // The streaming one ends in order after its chunk in flight; one waiting for the
    // socket ends through the shutdown signal, unreported.
    ASSERT_GE(events.disconnected.size(), 1u);
    EXPECT_NE(std::find(events.disconnected.begin(), events.disconnected.end(), readingId),
              events.disconnected.end());
}

} // namespace

// The owner hears of renderers, not connections: a renderer's second connection, its
// reconnect within the linger time, and a connection replaced by its newer one report
// nothing; it is reported gone, under the id it was reported with, once its last
// connection has ended and the linger time has passed.
TEST_F(ServerTest, NoticesFollowRenderersNotConnections) {
    GetConfig()->linger = 1;
    stats.paced = true;
    StartServer();
    const std::string get = "GET /Display.ts HTTP/1.1\r\nUser-Agent: Some TV\r\n\r\n";
    auto stream = [&](uint32_t from) {
        auto c = std::make_unique<TestClient>(port, 0, from);
        c->Send(get);
        EXPECT_EQ(c->ReadHeader().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        EXPECT_FALSE(c->ReadAll(4096).empty());
        return c;
    };
    auto first = stream(kLoopback + 60);
    ASSERT_TRUE(events.WaitFor([&] { return events.connected.size() == 1; }));
    const uint32_t reported = events.connected[0].id;
    auto second = stream(kLoopback + 60);
    auto third = stream(kLoopback + 60); // replaces the first
    first->ReadAll();
    EXPECT_TRUE(first->ClosedByPeer());
    second.reset();
    third.reset();
    // Back within the linger time: still the same renderer.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto again = stream(kLoopback + 60);
    auto neighbour = stream(kLoopback + 61);
    ASSERT_TRUE(events.WaitFor([&] { return events.connected.size() == 2; }))
        << events.Connected() << " " << events.Disconnected();
    EXPECT_EQ(events.connected[1].address, "127.0.0.62");
    EXPECT_EQ(events.Disconnected(), 0u);
    again.reset();
    ASSERT_TRUE(events.WaitFor([&] { return events.disconnected.size() == 1; }));
    EXPECT_EQ(events.disconnected[0], reported);
    neighbour.reset();
    ASSERT_TRUE(events.WaitFor([&] { return events.disconnected.size() == 2; }));
    EXPECT_EQ(events.disconnected[1], events.connected[1].id);
    EXPECT_EQ(events.Connected(), 2u);
}
