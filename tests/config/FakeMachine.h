#pragma once

#include "config/IMachine.h"

#include <memory>

// Fixed measurements, so expected values need no scrubbing.
struct FakeMachine final : IMachine {
    DesktopSize desktop{1920, 1080};
    uint32_t processors = 2;
    uint32_t mhz = 2000;
    std::optional<std::vector<NetInterface>> interfaces = std::vector<NetInterface>{};

    DesktopSize GetDesktopSize() override { return desktop; }
    uint32_t ProcessorCount() override { return processors; }
    uint32_t ProcessorMHz() override { return mhz; }
    std::optional<std::vector<NetInterface>> NetworkInterfaces() override { return interfaces; }
};
