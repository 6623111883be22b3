/*
 * Opens an ALSA capture device in non-blocking mode and narrows it to interleaved 16-bit
 * little-endian stereo. From there it either probes which common rate the device offers, or fixes
 * the rate with a period of about 20 ms and starts recording. Read waits on the device and pulls
 * whole 4-byte frames, turning would-block into 0 and recovering from overruns; Stop drops pending
 * data once. alsa-lib's own error printing is silenced process-wide on the first open.
 */
#include "platform/alsa/AlsaCapture.h"

#include "platform/DebugOutput.h"

#include <alsa/asoundlib.h>

#include <mutex>

namespace {

struct PcmDeleter {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using PcmPtr = std::unique_ptr<snd_pcm_t, PcmDeleter>;

struct HwParamsDeleter {
    void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
using HwParamsPtr = std::unique_ptr<snd_pcm_hw_params_t, HwParamsDeleter>;

// Read requests bytes / 4 frames: 10 bytes reads 2 frames (8 bytes), and 3 bytes reads nothing.
constexpr uint32_t kFrameBytes = 4; // 2 channels x 16 bits

// alsa-lib prints its errors to stderr; ours go through the one diagnostics channel, and
// the caller already reports what failed.
void QuietAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

void InstallErrorHandler() {
    // call_once installs the handler exactly once even when several threads open devices at the
    // same moment.
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(QuietAlsaErrors); });
}

PcmPtr OpenPcm(const char* device) {
    InstallErrorHandler();
    snd_pcm_t* pcm = nullptr;
    // Because the device is non-blocking, a read with nothing ready returns -EAGAIN instead of
    // blocking; the waiting itself happens in snd_pcm_wait with the caller's timeout.
    if (snd_pcm_open(&pcm, device, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0) {
        return nullptr;
    }
    return PcmPtr(pcm);
}

// The full configuration space restricted to interleaved S16LE stereo; null when refused.
HwParamsPtr StereoParams(snd_pcm_t* pcm) {
    snd_pcm_hw_params_t* raw = nullptr;
    if (snd_pcm_hw_params_malloc(&raw) < 0) {
        return nullptr;
    }
    HwParamsPtr params(raw);
    if (snd_pcm_hw_params_any(pcm, raw) < 0 ||
        snd_pcm_hw_params_set_access(pcm, raw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_format(pcm, raw, SND_PCM_FORMAT_S16_LE) < 0 ||
        snd_pcm_hw_params_set_channels(pcm, raw, 2) < 0) {
        return nullptr;
    }
    return params;
}

class AlsaCapture final : public IAlsaCapture {
public:
    explicit AlsaCapture(PcmPtr pcm) : pcm_(std::move(pcm)) {}
    ~AlsaCapture() override { Stop(); }

    int32_t Read(uint8_t* dst, uint32_t bytes, int timeoutMs) override {
        const snd_pcm_uframes_t frames = bytes / kFrameBytes;
        if (frames == 0) {
            return 0;
        }
        const int ready = snd_pcm_wait(pcm_.get(), timeoutMs);
        // A negative wait result goes to snd_pcm_recover in silent mode; Read returns -1 only if
        // that recovery fails, and otherwise still attempts the read.
        if (ready < 0 && snd_pcm_recover(pcm_.get(), ready, 1) < 0) {
            return -1;
        }
        snd_pcm_sframes_t got = snd_pcm_readi(pcm_.get(), dst, frames);
        if (got == -EAGAIN) {
            return 0;
        }
        if (got < 0) {
            // An overrun (the consumer was late) is recovered; the lost span is gone.
            if (snd_pcm_recover(pcm_.get(), static_cast<int>(got), 1) < 0) {
                return -1;
            }
            // Recovery prepares the stream, and starting it again resumes capture; this read
            // reports 0, so the caller simply tries again.
            snd_pcm_start(pcm_.get());
            return 0;
        }
        // Frames are converted back to bytes, e.g. 960 frames become 3840 bytes.
        return static_cast<int32_t>(got * kFrameBytes);
    }

    void Stop() override {
        // stopped_ makes Stop idempotent, so the destructor does not drop the stream a second time
        // after an explicit Stop.
        if (pcm_ && !stopped_) {
            snd_pcm_drop(pcm_.get());
            stopped_ = true;
        }
    }

private:
    PcmPtr pcm_;
    bool stopped_ = false;
};

} // namespace

uint32_t AlsaCaptureRate(const char* device) {
    PcmPtr pcm = OpenPcm(device);
    if (!pcm) {
        return 0;
    }
    HwParamsPtr params = StereoParams(pcm.get());
    if (!params) {
        return 0;
    }
    // The rates are tried in this order and the first one accepted wins, so a device offering both
    // 44100 and 48000 reports 44100; test_rate returns 0 when the rate fits.
    for (const uint32_t rate : {44100u, 48000u, 96000u}) {
        if (snd_pcm_hw_params_test_rate(pcm.get(), params.get(), rate, 0) == 0) {
            return rate;
        }
    }
    return 0;
}

std::unique_ptr<IAlsaCapture> OpenAlsaCapture(const char* device, uint32_t rate) {
    PcmPtr pcm = OpenPcm(device);
    if (!pcm) {
        DebugOutput("ALSA capture device cannot be opened\n");
        return nullptr;
    }
    HwParamsPtr params = StereoParams(pcm.get());
    // A period of about 20 ms keeps the polling cadence; the device may round it.
    snd_pcm_uframes_t period = rate / 50;
    // A null params also fails here, and the short-circuit || runs each configuration step only
    // after the earlier ones succeeded.
    if (!params || snd_pcm_hw_params_set_rate(pcm.get(), params.get(), rate, 0) < 0 ||
        snd_pcm_hw_params_set_period_size_near(pcm.get(), params.get(), &period, nullptr) < 0 ||
        snd_pcm_hw_params(pcm.get(), params.get()) < 0 || snd_pcm_prepare(pcm.get()) < 0 ||
        snd_pcm_start(pcm.get()) < 0) {
        DebugOutput("ALSA capture format refused\n");
        return nullptr;
    }
    return std::make_unique<AlsaCapture>(std::move(pcm));
}
