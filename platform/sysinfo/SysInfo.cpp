/*
 * Reads machine facts from text files under the configurable proc and sys roots, lists IPv4
 * addresses through getifaddrs, samples processor load and tunes glibc's allocator. The file
 * readers fall back to nullopt, zero or a default instead of throwing, so a missing or malformed
 * file degrades one value rather than the call. CpuLoad keeps the previous sample's busy and total
 * counters, so Sample must be called repeatedly on the same object to yield a load.
 */
#include "platform/sysinfo/SysInfo.h"

#include <malloc.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fstream>
#include <ifaddrs.h>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace {

std::optional<std::string> ReadFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    // A file that opens but is empty also counts as unreadable.
    if (!in || !std::getline(in, line)) {
        return std::nullopt;
    }
    return line;
}

std::optional<uint64_t> ReadUnsigned(const std::string& path) {
    auto line = ReadFirstLine(path);
    if (!line) {
        return std::nullopt;
    }
    try {
        size_t used = 0;
        // stoll throws on text without a leading number and on overflow, and both become nullopt;
        // text after the number is ignored because `used` is not checked.
        long long v = std::stoll(*line, &used);
        // Negative values, such as the -1 a virtual link reports for its speed, count as absent.
        if (v < 0) {
            return std::nullopt;
        }
        return static_cast<uint64_t>(v);
    } catch (...) {
        return std::nullopt;
    }
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

struct IfAddrsFree {
    void operator()(ifaddrs* a) const { freeifaddrs(a); }
};
using IfAddrsPtr = std::unique_ptr<ifaddrs, IfAddrsFree>;

} // namespace

SysInfo::SysInfo(std::string procRoot, std::string sysRoot)
    : proc_(std::move(procRoot)), sys_(std::move(sysRoot)) {}

uint32_t SysInfo::ProcessorCount() const {
    // /proc/stat lists one cpuN line per online processor.
    std::ifstream in(proc_ + "/stat");
    uint32_t n = 0;
    std::string line;
    while (std::getline(in, line)) {
        // Requires a digit after "cpu" so the aggregate "cpu " line is not counted: lines cpu,
        // cpu0 and cpu1 give 2.
        if (line.size() > 3 && line.compare(0, 3, "cpu") == 0 &&
            std::isdigit(static_cast<unsigned char>(line[3]))) {
            ++n;
        }
    }
    // Falls back to the standard library's count when the file is missing, and to 1 when that is
    // unknown too, since hardware_concurrency may return 0.
    if (n == 0) {
        n = std::thread::hardware_concurrency();
    }
    return n == 0 ? 1 : n;
}

uint32_t SysInfo::ProcessorMHz() const {
    if (auto khz = ReadUnsigned(sys_ + "/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq")) {
        // cpufreq reports kHz: 3600000 becomes 3600.
        return static_cast<uint32_t>(*khz / 1000);
    }
    std::ifstream in(proc_ + "/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        // Only the first "cpu MHz" entry is used, truncated: "cpu MHz : 2399.998" gives 2399, and
        // an unparsable value returns 0 without looking further.
        if (line.rfind("cpu MHz", 0) == 0) {
            auto colon = line.find(':');
            if (colon == std::string::npos) {
                continue;
            }
            try {
                return static_cast<uint32_t>(std::stod(line.substr(colon + 1)));
            } catch (...) {
                return 0;
            }
        }
    }
    return 0;
}

std::optional<std::vector<NetInterface>> SysInfo::NetworkInterfaces() const {
    const std::string base = sys_ + "/class/net";
    struct DirCloser {
        void operator()(DIR* d) const { closedir(d); }
    };
    std::unique_ptr<DIR, DirCloser> dir(opendir(base.c_str()));
    if (!dir) {
        return std::nullopt;
    }
    std::vector<NetInterface> result;
    while (dirent* entry = readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string path = base + "/" + name;
        NetInterface nic;
        nic.name = name;
        // A missing or unreadable type file becomes 0, which falls through to kIfTypeOther.
        auto arpType = ReadUnsigned(path + "/type").value_or(0);
        if (arpType == 772) { // ARPHRD_LOOPBACK
            nic.type = kIfTypeLoopback;
        } else if (arpType == 1) { // ARPHRD_ETHER: wired unless it has a wireless side
            nic.type = (Exists(path + "/wireless") || Exists(path + "/phy80211")) ? kIfTypeWireless
                                                                                  : kIfTypeEthernet;
        } else {
            nic.type = kIfTypeOther;
        }
        auto oper = ReadFirstLine(path + "/operstate").value_or("down");
        // Any state other than "up", unknown and dormant included, is reported as 2.
        nic.operStatus = (oper == "up") ? kIfOperStatusUp : 2;
        // speed is in Mbit/s; virtual links answer -1 or refuse the read.
        nic.speedBps = ReadUnsigned(path + "/speed").value_or(0) * 1000000ull;
        nic.bytesSent = ReadUnsigned(path + "/statistics/tx_bytes").value_or(0);
        result.push_back(std::move(nic));
    }
    return result;
}

std::optional<std::string> SysInfo::DefaultRouteInterface() const {
    // Columns: Iface Destination Gateway Flags ...; destination 00000000 is the default.
    std::ifstream in(proc_ + "/net/route");
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, dest, gateway, flags;
        if (!(fields >> iface >> dest >> gateway >> flags)) {
            continue;
        }
        // The columns are hex text: a destination of 00000000 with flags 0003 is an up default
        // route through a gateway.
        unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
        if (dest == "00000000" && (f & 0x1) != 0) { // RTF_UP
            return iface;
        }
    }
    return std::nullopt;
}

std::vector<Ipv4Address> GetIpv4AddressTable() {
    std::vector<Ipv4Address> result;
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        return result;
    }
    IfAddrsPtr list(raw);
    for (ifaddrs* a = list.get(); a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET ||
            (a->ifa_flags & IFF_UP) == 0) {
            continue;
        }
        Ipv4Address entry;
        entry.interfaceName = a->ifa_name;
        entry.address = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
        if (a->ifa_netmask != nullptr) {
            entry.mask = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
        }
        result.push_back(std::move(entry));
    }
    return result;
}

CpuLoad::CpuLoad(std::string procRoot) : proc_(std::move(procRoot)) {}

uint32_t CpuLoad::Sample() {
    // First line: cpu user nice system idle iowait irq softirq steal guest guest_nice
    auto line = ReadFirstLine(proc_ + "/stat");
    if (!line || line->rfind("cpu ", 0) != 0) {
        return 0;
    }
    // Skips the "cpu " prefix and reads the first eight counters, user through steal; a missing
    // one counts as 0.
    std::istringstream fields(line->substr(4));
    uint64_t v[8] = {};
    for (auto& x : v) {
        if (!(fields >> x)) {
            x = 0;
        }
    }
    const uint64_t idle = v[3] + v[4];
    const uint64_t total = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
    const uint64_t busy = total - idle;
    uint32_t percent = 0;
    // Example: a previous sample of busy 1000 in total 5000 and a new one of busy 1300 in total
    // 5600 give 300 * 100 / 600 = 50.
    if (primed_ && total > lastTotal_) {
        // A busy count that went backwards is taken as no busy time instead of wrapping the
        // unsigned difference.
        const uint64_t dBusy = busy >= lastBusy_ ? busy - lastBusy_ : 0;
        percent = static_cast<uint32_t>((dBusy * 100) / (total - lastTotal_));
        if (percent > 100) {
            percent = 100;
        }
    }
    lastBusy_ = busy;
    lastTotal_ = total;
    primed_ = true;
    return percent;
}

void ReleaseFreeMemory() {
    // Argument 0 leaves no padding at the top of the heap when trimming.
    malloc_trim(0);
}

void SetUpAllocator() {
    // Setting either threshold keeps both fixed.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}
