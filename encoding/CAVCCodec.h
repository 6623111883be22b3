#pragma once

#include "media/CVideoCodec.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct x264_param_t;
struct x264_picture_t;
struct x264_t;

// The live pipeline's H.264 encoder on libx264: one raw I420 frame in, that frame's access
// unit out in the same call (Annex B, every access unit opened by a delimiter, Baseline
// profile, level 4.1, an IDR picture every `gop` frames starting with the first).
//
// On top of the encoder it keeps a floor under the data rate (short frames are padded with
// zero bytes towards 90 % of the profile's maximum bit rate) and a pre-encoded placeholder
// picture that the pipeline sends in place of frames that were not encoded.
//
// Called only from the owner's thread; x264 spreads each frame over its slice threads.
class CAVCCodec : public CVideoCodec {
public:
    static constexpr const char* kPlaceholderFileName = "FullScreen.vid";
    // x264 speed presets, chosen by measurement (bench/video): on desktop content (text,
    // windows) "ultrafast" is both the cheapest and the sharpest, as it leaves text edges
    // unfiltered; on moving pictures "veryfast" is about 1.5 dB better for 1.4 times the
    // processor time, so the video-optimized mode uses it.
    static constexpr const char* kPreset = "ultrafast";
    static constexpr const char* kVideoPreset = "veryfast";

    // The placeholder comes from the installed data folder.
    CAVCCodec();
    // The placeholder comes from `placeholderPath` (tests, tools).
    explicit CAVCCodec(std::string placeholderPath);
    ~CAVCCodec() override;
    CAVCCodec(const CAVCCodec&) = delete;
    CAVCCodec& operator=(const CAVCCodec&) = delete;

    // True when frames of width × height can be handed in (both positive and even). The
    // encoder itself opening or not shows up later as failing EncodeFrame calls.
    bool Init(const DeviceProfile& profile, uint32_t width, uint32_t height) override;
    bool EncodeFrame(MediaBuffer& input, MediaBuffer& output) override;
    void ForceKeyFrames(uint32_t count) override { forcedKeyFrames = static_cast<int32_t>(count); }
    MediaBuffer* GetPlaceholderFrame() override;
    void SetMaxBitrate(uint32_t bitsPerSecond) override;

    // The picture the encoder works on: the frame size halved (both sides at once) until it
    // fits maxWidth × maxHeight, then made even.
    static void EncoderPictureSize(uint32_t width, uint32_t height, uint32_t maxWidth,
                                   uint32_t maxHeight, uint32_t& encWidth, uint32_t& encHeight);
    // The adapter's encoder settings for a picture of width × height; shared with the tool
    // that makes the placeholder, so both speak the same stream.
    // `preset`: kPreset, kVideoPreset, or another x264 preset for measurements.
    // `intervalMs`: the capture period; when given, the stream's timing says exactly one
    // frame per period (1000 / intervalMs per second), so every time stamp taken on the
    // period's grid is a whole number of frame ticks. 0: `fps` whole frames per second.
    static bool FillEncoderParams(x264_param_t& param, uint32_t width, uint32_t height,
                                  uint32_t fps, uint32_t bitrate, uint32_t gop,
                                  const char* preset = kPreset, uint32_t intervalMs = 0);
    // The shortest capture period (ms) at which frames of width × height stay within the
    // macroblock rate of the level the stream signals (4.1: 245760 macroblocks/s).
    static uint32_t LevelInterval(uint32_t width, uint32_t height);
    static constexpr uint32_t kLevelMacroblockRate = 245760;
    // The capture period for a frame of width × height under `profile`: its interval, made
    // longer where the encoded picture needs it for the level. 0 when the profile has none.
    static uint32_t StreamInterval(const DeviceProfile& profile, uint32_t width, uint32_t height);

    uint32_t EncoderWidth() const { return encWidth_; }
    uint32_t FrameInterval() const { return interval_; }
    uint32_t EncoderHeight() const { return encHeight_; }
    uint32_t MinFrameBytes() const { return minFrameBytes; }
    int32_t PaddingBalance() const { return paddingBalance; }
    uint32_t MaxRate() const { return maxRate; }
    // Frames x264 holds back; always 0 with these settings (one frame in, its unit out).
    int DelayedFrames() const;

    static std::string DefaultPlaceholderPath();

    // The padding floor: the length a frame of `length` bytes goes out with (zero bytes
    // appended, never beyond `capacity`); updates the running `balance`.
    static uint32_t PaddedLength(uint32_t length, uint32_t capacity, uint32_t minFrameBytes,
                                 int32_t& balance);

private:
    struct EncoderCloser {
        void operator()(x264_t* encoder) const;
    };

    void LoadPlaceholder();
    void Pad(MediaBuffer& output);
    // Hands the capture's unchanged-block marks of `input` to the encoder when they apply.
    void MarkUnchangedBlocks(const MediaBuffer& input, x264_picture_t& pic) const;

    int32_t forcedKeyFrames = 0;
    uint32_t minFrameBytes = 0;
    int32_t paddingBalance = 0;
    uint32_t maxRate = 0; // bits/s

    std::unique_ptr<x264_t, EncoderCloser> encoder_;
    uint32_t interval_ = 0; // ms per frame the stream's timing signals
    uint32_t encWidth_ = 0;
    uint32_t encHeight_ = 0;
    std::vector<uint8_t> scaled_; // the frame halved to the encoder's size, I420
    int64_t frameIndex_ = 0;
    uint64_t lastSequence_ = 0; // the raw frame encoded last; 0: none or a failure
    // After a placeholder went out the decoder's reference pictures are gone: the next
    // encoded frame must be an IDR picture.
    bool keyFrameAfterPlaceholder_ = false;

    std::string placeholderPath_;
    MediaBufferPtr placeholder;
};
