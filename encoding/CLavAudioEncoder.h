#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

// The libavcodec set-up the sound adapters share: one named encoder fed with frames of
// interleaved stereo 16-bit PCM (converted to the planar float the native encoders take),
// its packets kept in order until taken. Errors of libav* go to the diagnostics channel.
class CLavAudioEncoder {
public:
    static constexpr uint32_t kChannels = 2;

    CLavAudioEncoder();
    ~CLavAudioEncoder();
    CLavAudioEncoder(const CLavAudioEncoder&) = delete;
    CLavAudioEncoder& operator=(const CLavAudioEncoder&) = delete;

    // Opens encoder `name` (e.g. "aac", "ac3") for two channels at `rate` Hz and `bitrate`
    // bits/s, with `profile` (an FF_PROFILE_* value, or -99 for the encoder's own);
    // false when the encoder refuses them or does not take frames of `samples` samples.
    bool Open(const char* name, uint32_t rate, uint32_t bitrate, uint32_t samples,
              int profile = -99);
    bool IsOpen() const { return opened; }
    // Samples the decoded sound lags the input by (the encoder's priming), as it reports.
    uint32_t InitialPadding() const;
    // Encodes one frame of `samples` interleaved S16LE stereo samples; the packets that come
    // out wait for Take.
    bool Send(const uint8_t* pcm);
    // The oldest waiting packet, or false when none is waiting.
    bool Take(std::vector<uint8_t>& packet);
    void Close();

private:
    struct CodecContextDeleter {
        void operator()(AVCodecContext* c) const;
    };
    struct FrameDeleter {
        void operator()(AVFrame* f) const;
    };
    struct PacketDeleter {
        void operator()(AVPacket* p) const;
    };

    std::unique_ptr<AVCodecContext, CodecContextDeleter> context;
    std::unique_ptr<AVFrame, FrameDeleter> frame;
    std::unique_ptr<AVPacket, PacketDeleter> packet;
    std::deque<std::vector<uint8_t>> pending;
    uint32_t samples = 0;
    bool opened = false;
};
