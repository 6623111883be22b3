/*
 * Checks SysInfo and CpuLoad against a made-up proc and sys tree written into a temporary
 * directory, so the results do not depend on the machine. It also reads the real address table to
 * find loopback. Each Info call builds a fresh SysInfo from the two roots, so a file written
 * between calls shows in the next one.
 */
#include "platform/sysinfo/SysInfo.h"
#include "config/TempDir.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

// A small /proc and /sys: two processors, one wired and one wireless link, loopback.
struct Fixture {
    TempDir dir;
    Fixture() {
        dir.Write("proc/stat", "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 50 0 50 350 50 0 0 0 0 0\n"
                               "cpu1 50 0 50 350 50 0 0 0 0 0\nintr 1 2 3\n");
        dir.Write(
            "proc/cpuinfo",
            "processor\t: 0\ncpu MHz\t\t: 2599.998\n\nprocessor\t: 1\ncpu MHz\t\t: 2599.998\n");
        // The route whose destination is 00000000 is the default route, and it is on eth0.
        dir.Write("proc/net/route",
                  "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
                  "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\n"
                  "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\n");
        // Type 1 with a wireless directory counts as wireless and type 772 as loopback. Speed is
        // in Mb/s, and an empty speed writes no file.
        Link("eth0", "1", "up", "1000", "12345", false);
        Link("wlan0", "1", "up", "-1", "7", true);
        Link("lo", "772", "unknown", "", "99", false);
        Link("eth1", "1", "down", "100", "0", false);
    }
    void Link(const std::string& name, const char* type, const char* oper, const char* speed,
              const char* tx, bool wireless) {
        const std::string base = "sys/class/net/" + name + "/";
        dir.Write(base + "type", std::string(type) + "\n");
        dir.Write(base + "operstate", std::string(oper) + "\n");
        if (*speed != '\0') {
            dir.Write(base + "speed", std::string(speed) + "\n");
        }
        dir.Write(base + "statistics/tx_bytes", std::string(tx) + "\n");
        if (wireless) {
            dir.Write(base + "wireless/.keep", "");
        }
    }
    SysInfo Info() const { return SysInfo(dir.Path() + "proc", dir.Path() + "sys"); }
};

} // namespace

TEST(SysInfo, ProcessorsFromProc) {
    Fixture f;
    EXPECT_EQ(f.Info().ProcessorCount(), 2u);
    // 2599.998 MHz is cut to 2599, not rounded.
    EXPECT_EQ(f.Info().ProcessorMHz(), 2599u);
    // cpufreq's maximum wins over the momentary clock.
    f.dir.Write("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "3400000\n");
    // cpuinfo_max_freq is in kHz: 3400000 / 1000 = 3400.
    EXPECT_EQ(f.Info().ProcessorMHz(), 3400u);
    // Neither: unknown speed is 0.
    SysInfo empty(f.dir.Path() + "none", f.dir.Path() + "none");
    EXPECT_EQ(empty.ProcessorMHz(), 0u);
    // Without a sys tree the list is absent, not empty.
    EXPECT_FALSE(empty.NetworkInterfaces().has_value());
}

TEST(SysInfo, NetworkInterfacesWithTypeStateSpeedAndTraffic) {
    Fixture f;
    auto nics = f.Info().NetworkInterfaces();
    ASSERT_TRUE(nics.has_value());
    auto find = [&](const std::string& name) {
        auto it = std::find_if(nics->begin(), nics->end(),
                               [&](const NetInterface& n) { return n.name == name; });
        EXPECT_NE(it, nics->end()) << name;
        return *it;
    };
    NetInterface eth0 = find("eth0");
    EXPECT_EQ(eth0.type, kIfTypeEthernet);
    EXPECT_EQ(eth0.operStatus, kIfOperStatusUp);
    // 1000 Mb/s becomes 1 000 000 000 bits per second.
    EXPECT_EQ(eth0.speedBps, 1'000'000'000u);
    EXPECT_EQ(eth0.bytesSent, 12345u);
    NetInterface wlan = find("wlan0");
    EXPECT_EQ(wlan.type, kIfTypeWireless);
    EXPECT_EQ(wlan.speedBps, 0u); // "-1": unknown
    EXPECT_EQ(find("lo").type, kIfTypeLoopback);
    EXPECT_NE(find("eth1").operStatus, kIfOperStatusUp);
    EXPECT_EQ(f.Info().DefaultRouteInterface(), "eth0");
}

TEST(CpuLoad, PercentBetweenSamples) {
    Fixture f;
    CpuLoad load(f.dir.Path() + "proc");
    // The first sample only stores the totals.
    EXPECT_EQ(load.Sample(), 0u); // primes
    // +300 busy (user+system), +100 idle: 75 %.
    f.dir.Write("proc/stat", "cpu  250 0 250 800 100 0 0 0 0 0\n");
    EXPECT_EQ(load.Sample(), 75u);
    // Only idle grows this time: 0 busy out of 100 gives 0.
    f.dir.Write("proc/stat", "cpu  250 0 250 900 100 0 0 0 0 0\n");
    EXPECT_EQ(load.Sample(), 0u);
}

TEST(SysInfo, AddressTableHasLoopback) {
    // Reads the live system, so the test counts on nothing but loopback being present.
    auto table = GetIpv4AddressTable();
    auto lo = std::find_if(table.begin(), table.end(),
                           [](const Ipv4Address& a) { return a.address == 0x7F000001; });
    ASSERT_NE(lo, table.end());
    EXPECT_EQ(lo->mask, 0xFF000000u);
}
