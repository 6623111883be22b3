#pragma once

#include "platform/DesktopInfo.h"
#include "platform/sysinfo/SysInfo.h"

#include <memory>
#include <optional>
#include <vector>

// What the settings measure on the machine. The real one asks X11, /proc and /sys;
// tests hand in fixed values.
class IMachine {
public:
    virtual ~IMachine() = default;
    virtual DesktopSize GetDesktopSize() = 0;
    virtual uint32_t ProcessorCount() = 0;
    virtual uint32_t ProcessorMHz() = 0;
    // None when the interface table cannot be read.
    virtual std::optional<std::vector<NetInterface>> NetworkInterfaces() = 0;
    // Milliseconds of a monotonic clock (any origin), for spacing out measurements.
    virtual uint64_t MonotonicMs() = 0;
};

std::unique_ptr<IMachine> CreateRealMachine();
