// A long day in a few minutes: orvella-server as its own process, on loopback, under
// renderers that come and go, many at once, and a stop while they stream. Figures are
// printed; only what must hold (no crash, nothing left behind, a prompt clean exit) is
// checked. ORVELLA_SOAK_CYCLES sets the number of connect/disconnect cycles (300).

#include "TestEnv.h"
#include "apps/ServerProcess.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kLoopback = INADDR_LOOPBACK; // + n plays another renderer's address

size_t CountEntries(const std::string& folder) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); ++it) {
        ++n;
    }
    return n;
}

struct Usage {
    size_t threads = 0;
    size_t descriptors = 0;
    long rssKb = 0;
    long anonKb = 0;  // of which the heap and other private memory
    long shmemKb = 0; // of which shared memory (the X server's picture segments)
};

Usage Measure(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    Usage u;
    u.threads = CountEntries(proc + "/task");
    u.descriptors = CountEntries(proc + "/fd");
    std::ifstream status(proc + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            u.rssKb = std::stol(line.substr(6));
        } else if (line.rfind("RssAnon:", 0) == 0) {
            u.anonKb = std::stol(line.substr(8));
        } else if (line.rfind("RssShmem:", 0) == 0) {
            u.shmemKb = std::stol(line.substr(9));
        }
    }
    return u;
}

// The X server connections the program keeps for reuse once streams have ended.
constexpr size_t kKeptXConnections = 16;

// The server's usage once its thread count has held still for a second (bounded): no
// pipeline is starting or stopping.
Usage Quiet(pid_t pid) {
    Usage u = Measure(pid);
    for (int still = 0, i = 0; still < 10 && i < 300; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const Usage next = Measure(pid);
        still = next.threads == u.threads ? still + 1 : 0;
        u = next;
    }
    return u;
}

// Waits (bounded) until the server is back to its idle thread count: every pipeline of
// the streams that ended has been torn down. Then measured as the idle figure was, once
// the count has held still: the last pipeline's threads are gone a moment before its
// memory is freed and handed back.
Usage Settle(pid_t pid, const Usage& idle, int seconds = 30) {
    Usage u = Measure(pid);
    for (int i = 0; i < seconds * 20 && u.threads != idle.threads; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        u = Measure(pid);
    }
    return u.threads == idle.threads ? Quiet(pid) : u;
}

// A loopback connection from `from` (host order) that asks for the live stream.
class Viewer {
public:
    Viewer(uint16_t port, uint32_t from) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(from);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(kLoopback);
        // HTTP/1.0: the body is the bare transport stream, which VideoFrames counts in.
        const std::string get = "GET /Display HTTP/1.0\r\nHost: soak\r\n\r\n";
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
              ::send(fd_, get.data(), get.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(get.size());
    }
    ~Viewer() { ::close(fd_); }
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    // Reads until `limit` bytes, the deadline, or the end; false when the peer closed.
    bool Read(size_t limit, Clock::time_point deadline = Clock::time_point::max()) {
        char buffer[65536];
        while (ok_ && data_.size() < limit && Clock::now() < deadline) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return false;
            }
            data_.append(buffer, static_cast<size_t>(n));
        }
        return ok_;
    }
    const std::string& Data() const { return data_; }
    bool Refused() const { return data_.rfind("HTTP/1.1 503 ", 0) == 0; }
    bool Streaming() const { return data_.rfind("HTTP/1.1 200 OK\r\n", 0) == 0; }
    // Video access units received: transport packets that start a PES of stream 0xE0.
    size_t VideoFrames() const {
        const size_t body = data_.find("\r\n\r\n");
        size_t frames = 0;
        for (size_t at = body + 4; body != std::string::npos && at + 188 <= data_.size();
             at += 188) {
            const auto* p = reinterpret_cast<const uint8_t*>(data_.data() + at);
            if (p[0] != 0x47 || (p[1] & 0x40) == 0) {
                continue;
            }
            size_t payload = 4;
            if ((p[3] & 0x20) != 0) {
                payload += 1 + p[4];
            }
            if (payload + 4 <= 188 && p[payload] == 0 && p[payload + 1] == 0 &&
                p[payload + 2] == 1 && p[payload + 3] == 0xE0) {
                ++frames;
            }
        }
        return frames;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::string data_;
};

class Soak : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr || std::getenv("PULSE_SERVER") == nullptr) {
            GTEST_SKIP() << "needs the test bed's display and sound server";
        }
        char tmpl[] = "/tmp/ovsoak.XXXXXX";
        home_ = mkdtemp(tmpl);
        // Room for more live streams than the machine's default, so that the server, not
        // the bound, is what the load meets.
        std::ifstream in(std::string(OV_DATA_DIR) + "/OVConfig.ovx", std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        std::string settings = text.str();
        const std::string server = "<Server ";
        settings.replace(settings.find(server), server.size(), "<Server maxlivestreams=\"16\" ");
        // The governor reads the whole machine's load, which others drive on a test machine.
        for (const char* key : {"cpu1=\"85\"", "cpu2=\"90\""}) {
            const std::string k = key;
            settings.replace(settings.find(k), k.size(), k.substr(0, 6) + "100\"");
        }
        const std::string folder = home_ + "/Quillonet/Orvella/";
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "OVConfig.ovx", std::ios::binary) << settings;
        server_ = std::make_unique<ServerProcess>(
            home_, std::vector<std::string>{"--port", "0", "--bind", "127.0.0.1", "--no-upnp"});
        const std::string url = server_->ReadLine();
        ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
        port_ = static_cast<uint16_t>(std::stoi(url.substr(17)));
        // The server reports every renderer on standard output: read it all along, or a
        // full pipe would stop its connection threads in the middle of a report.
        drain_ = std::thread([this] {
            while (!stopDrain_) {
                if (server_->ReadLine(100).empty()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
        });
    }
    void TearDown() override {
        stopDrain_ = true;
        if (drain_.joinable()) {
            drain_.join();
        }
        server_.reset();
        if (!home_.empty()) {
            std::filesystem::remove_all(home_);
        }
    }

    std::string home_;
    std::unique_ptr<ServerProcess> server_;
    uint16_t port_ = 0;
    std::thread drain_;
    std::atomic<bool> stopDrain_{false};
};

TEST_F(Soak, ConnectDisconnectCyclesLeaveThreadsDescriptorsAndMemoryAsTheyWere) {
    const char* env = std::getenv("ORVELLA_SOAK_CYCLES");
    const int cycles = env != nullptr ? std::atoi(env) : 300;
    const pid_t pid = server_->Pid();
    // One stream at a time would never overlap a closing pipeline with a starting one;
    // eight renderer addresses in turn, each hanging up after a few kilobytes, do.
    auto cycle = [&](int i) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            Viewer viewer(port_, kLoopback + 2 + static_cast<uint32_t>(i % 8));
            viewer.Read(8192);
            if (!viewer.Refused()) {
                return viewer.Streaming();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50)); // every place taken
        }
        return false;
    };
    // A warm-up lets the allocator reach its working size: with streams overlapping on
    // several threads, its arenas take about a hundred cycles to reach it.
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(cycle(i)) << "warm-up cycle " << i;
    }
    // Idle: after the warm-up's streams have gone and every start-up thread runs.
    const Usage warm = Quiet(pid);
    const Usage& idle = warm;
    const auto start = Clock::now();
    int streamed = 0;
    for (int i = 0; i < cycles; ++i) {
        streamed += cycle(i) ? 1 : 0;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const Usage after = Settle(pid, idle);
    std::printf("soak: %d cycles in %.1f s; threads %zu -> %zu, descriptors %zu -> %zu, "
                "resident %ld kB -> %ld kB (private %ld -> %ld, shared memory %ld -> %ld)\n",
                cycles, seconds, warm.threads, after.threads, warm.descriptors, after.descriptors,
                warm.rssKb, after.rssKb, warm.anonKb, after.anonKb, warm.shmemKb, after.shmemKb);
    EXPECT_EQ(streamed, cycles);
    EXPECT_EQ(after.threads, idle.threads);
    // Streams that ended may leave X connections kept for the next ones, never more.
    EXPECT_LE(after.descriptors, warm.descriptors + kKeptXConnections);
    // Freed pipelines go back to the system; a little may stay with the allocator.
    EXPECT_LE(after.rssKb, warm.rssKb + 16 * 1024);
    EXPECT_EQ(server_->Stop(SIGTERM), 0);
}

TEST_F(Soak, EightConcurrentStreamsDegradeWithoutACrash) {
    constexpr int kViewers = 8;
    constexpr auto kSpan = std::chrono::seconds(8);
    double alone = 0;
    {
        Viewer one(port_, kLoopback + 2);
        const auto from = Clock::now();
        one.Read(SIZE_MAX, from + kSpan / 2);
        alone = one.VideoFrames() / std::chrono::duration<double>(Clock::now() - from).count();
    }
    std::vector<std::unique_ptr<Viewer>> viewers;
    for (int i = 0; i < kViewers; ++i) {
        viewers.push_back(std::make_unique<Viewer>(port_, kLoopback + 10 + i));
    }
    std::vector<std::thread> readers;
    const auto from = Clock::now();
    for (auto& v : viewers) {
        readers.emplace_back([&v, deadline = from + kSpan] { v->Read(SIZE_MAX, deadline); });
    }
    for (std::thread& t : readers) {
        t.join();
    }
    const double span = std::chrono::duration<double>(Clock::now() - from).count();
    std::printf("soak: one stream %.1f frames/s; with %d at once:", alone, kViewers);
    for (auto& v : viewers) {
        EXPECT_TRUE(v->Streaming());
        EXPECT_GT(v->VideoFrames(), 0u);
        std::printf(" %.1f", v->VideoFrames() / span);
    }
    std::printf(" frames/s\n");
    viewers.clear();
    EXPECT_EQ(Ask(port_, "HEAD /Display HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);
    EXPECT_EQ(server_->Stop(SIGTERM), 0);
}

TEST_F(Soak, SigtermWithFourLiveStreamsEndsCleanly) {
    constexpr int kViewers = 4;
    std::vector<std::unique_ptr<Viewer>> viewers;
    for (int i = 0; i < kViewers; ++i) {
        viewers.push_back(std::make_unique<Viewer>(port_, kLoopback + 20 + i));
        ASSERT_TRUE(viewers.back()->Read(64 * 1024));
        ASSERT_TRUE(viewers.back()->Streaming());
    }
    std::vector<std::thread> readers;
    for (auto& v : viewers) {
        readers.emplace_back([&v] { v->Read(SIZE_MAX); });
    }
    const auto from = Clock::now();
    // A generous bound that only catches a hang; the time itself is printed.
    const int status = server_->Stop(SIGTERM, 20000);
    const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
    for (std::thread& t : readers) {
        t.join();
    }
    std::printf("soak: SIGTERM with %d live streams: exit status %d after %.2f s\n", kViewers,
                status, seconds);
    EXPECT_EQ(status, 0);
}

} // namespace
