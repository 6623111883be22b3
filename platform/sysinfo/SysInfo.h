#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Interface types as the settings' network probe counts them (IANA ifType numbers).
enum : uint32_t {
    kIfTypeOther = 1,
    kIfTypeEthernet = 6,
    kIfTypeLoopback = 24,
    kIfTypeWireless = 71,
};
constexpr uint32_t kIfOperStatusUp = 5;

struct NetInterface {
    std::string name;
    uint32_t type = kIfTypeOther; // kIfType*
    uint32_t operStatus = 0;      // kIfOperStatusUp when the link is up, else 2 (down)
    uint64_t speedBps = 0;        // link speed in bits per second; 0 when unknown
    uint64_t bytesSent = 0;
};

struct Ipv4Address {
    std::string interfaceName;
    uint32_t address = 0; // host byte order
    uint32_t mask = 0;    // host byte order
};

// Facts about the machine, read from /proc and /sys. The roots are injectable so that
// tests read small fixture trees instead of the real ones.
class SysInfo {
public:
    explicit SysInfo(std::string procRoot = "/proc", std::string sysRoot = "/sys");

    // Processors the system reports (at least 1).
    uint32_t ProcessorCount() const;
    // Processor clock in MHz: cpufreq's cpuinfo_max_freq of cpu0, else "cpu MHz" of
    // cpuinfo; 0 when neither is there.
    uint32_t ProcessorMHz() const;
    // Ethernet, wireless and loopback interfaces with their state, speed and sent bytes.
    std::optional<std::vector<NetInterface>> NetworkInterfaces() const;
    // Name of the interface that carries the IPv4 default route, if any.
    std::optional<std::string> DefaultRouteInterface() const;

private:
    std::string proc_;
    std::string sys_;
};

// IPv4 addresses of the up interfaces with their masks (getifaddrs).
std::vector<Ipv4Address> GetIpv4AddressTable();

// Total processor load in percent between two samples of /proc/stat, as the media
// manager's governor reads it: the first Sample primes the counters and returns 0.
class CpuLoad {
public:
    explicit CpuLoad(std::string procRoot = "/proc");
    uint32_t Sample();

private:
    std::string proc_;
    uint64_t lastBusy_ = 0;
    uint64_t lastTotal_ = 0;
    bool primed_ = false;
};

// Gives the pages of freed heap memory back to the system. A pipeline frees a few hundred
// megabytes from the arenas of threads that have ended; the allocator keeps them resident
// otherwise, and a long day of renderers coming and going would grow the program.
void ReleaseFreeMemory();

// Called once at start, before any thread: blocks of a megabyte or more (frames, encoder
// tables) get their own mapping and go back to the system when freed, and the arena of
// every thread gives back free memory at its top. Left to itself glibc raises both
// thresholds once the first large block is freed; the frames of later streams then live in
// thread arenas whose tops malloc_trim never shrinks, and an ended stream could leave tens
// of megabytes resident or not depending on which thread freed what.
void SetUpAllocator();
