// The settings loader on any file text: loads or refuses with a message, and what loads is
// within the ranges the program runs with.
#include "FuzzInput.h"
#include "config/CConfig.h"

#include <memory>

namespace {

// Fixed answers for desktop size, processors and interfaces, so each run depends only on the
// settings text.
struct FixedMachine final : IMachine {
    DesktopSize GetDesktopSize() override { return {1920, 1080}; }
    uint32_t ProcessorCount() override { return 2; }
    uint32_t ProcessorMHz() override { return 2000; }
    std::optional<std::vector<NetInterface>> NetworkInterfaces() override {
        return std::vector<NetInterface>{};
    }
    // Each read advances the clock by one millisecond, so successive reads always differ.
    uint64_t MonotonicMs() override { return ++now; }
    uint64_t now = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CConfig config(std::make_unique<FixedMachine>(), "/nonexistent/", "/nonexistent/",
                   "/nonexistent/", "/nonexistent/orvella");
    std::string error;
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (!config.LoadText(text, error)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    FUZZ_CHECK(config.port <= 65535);
    FUZZ_CHECK(config.scalewidth <= 952 && config.scaleheight <= 532);
    FUZZ_CHECK(config.cpu1 <= 100 && config.cpu2 <= 100 && config.f >= 1);
    FUZZ_CHECK(config.AgentProfiles().count("Default") == 1);
    // Scaled and not full-screen over the whole 1920×1080 desktop, the mode in which the capture
    // rectangle is then checked to have a non-empty area.
    config.scale = true;
    config.full = false;
    config.SetSelectRect(0, 0, 1920, 1080);
    config.ComputeFrameRate(2);
    // Every loaded profile must resolve to a video type and muxer the codec factory handles, with
    // a non-zero interval and its maximum bitrate at or below the high bitrate.
    for (const auto& [name, profile] : config.Profiles()) {
        const DeviceProfile p = config.GetDeviceProfile(name.c_str(), 1);
        FUZZ_CHECK(p.videotype == 1 || p.videotype == 10);
        FUZZ_CHECK(p.muxtype == 1 || p.muxtype == 4);
        FUZZ_CHECK(p.interval != 0 && p.maxbitrate <= p.highbitrate);
    }
    const Rect r = config.GetCaptureRect();
    FUZZ_CHECK(r.Width() > 0 && r.Height() > 0);
    return 0;
}
