#pragma once

#include "config/IMachine.h"

#include <atomic>
#include <memory>

// Fixed measurements, so expected values need no scrubbing.
struct FakeMachine final : IMachine {
    DesktopSize desktop{1920, 1080};
    uint32_t processors = 2;
    uint32_t mhz = 2000;
    std::optional<std::vector<NetInterface>> interfaces = std::vector<NetInterface>{};
    // Shared with the test, which moves the clock and reads how often the table was asked.
    std::shared_ptr<std::atomic<uint64_t>> nowMs = std::make_shared<std::atomic<uint64_t>>(1000);
    std::shared_ptr<std::atomic<int>> tableReads = std::make_shared<std::atomic<int>>(0);

    DesktopSize GetDesktopSize() override { return desktop; }
    uint32_t ProcessorCount() override { return processors; }
    uint32_t ProcessorMHz() override { return mhz; }
    std::optional<std::vector<NetInterface>> NetworkInterfaces() override {
        ++*tableReads;
        return interfaces;
    }
    uint64_t MonotonicMs() override { return *nowMs; }
};
