#pragma once

#include "encoding/CAVCSkipPicture.h"
#include "encoding/CPlaceholderPicture.h"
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
// zero bytes towards 90 % of the profile's maximum bit rate) and the placeholder picture that
// the pipeline sends in place of frames that were not encoded: the shipped picture drawn at
// the stream's own picture size and coded by this same encoder, so that the stream never
// changes its size or its parameter sets when the screen comes or goes.
//
// Frames of another shape than the encoder's picture (a codec that took over a stream whose
// size it keeps) are scaled to fit, with black bars.
//
// A frame wholly unchanged since the previous one is not encoded once the encoder has had
// kRefineMs to sharpen the still picture: a made-up all-skip P picture goes out instead
// (see CAVCSkipPicture), still one access unit per frame. Key frames keep their period in
// frames handed in, made-up ones included.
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
    // How long a still picture goes on being encoded after a change before made-up pictures
    // replace the encoder: the rate control spends the spare bits of a still picture on
    // sharpening it over its first frames. At least kMinRefineFrames frames; after a key
    // frame of a picture already still, kMinRefineFrames.
    static constexpr uint32_t kRefineMs = 500;
    static constexpr uint32_t kMinRefineFrames = 3;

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
    // The placeholder picture coded as the stream's next frame: a key frame first, then, as
    // for any still picture, refined for a while and sent as made-up pictures. Null without
    // an encoder.
    MediaBuffer* GetPlaceholderFrame() override;
    void SetMaxBitrate(uint32_t bitsPerSecond) override;
    void KeepPictureSize(uint32_t width, uint32_t height) override;
    uint32_t PictureWidth() const override { return encWidth_; }
    uint32_t PictureHeight() const override { return encHeight_; }

    // The picture the encoder works on: the frame size halved (both sides at once) until it
    // fits maxWidth × maxHeight, then made even.
    static void EncoderPictureSize(uint32_t width, uint32_t height, uint32_t maxWidth,
                                   uint32_t maxHeight, uint32_t& encWidth, uint32_t& encHeight);
    // The adapter's encoder settings for a picture of width × height; shared with the tool
    // that makes the placeholder file, so that the shipped picture has the stream's colours.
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
    // The same for an encoder picture of width × height, whatever the frame's size.
    static uint32_t PictureInterval(const DeviceProfile& profile, uint32_t width, uint32_t height);

    uint32_t EncoderWidth() const { return encWidth_; }
    uint32_t FrameInterval() const { return interval_; }
    uint32_t EncoderHeight() const { return encHeight_; }
    uint32_t MinFrameBytes() const { return minFrameBytes; }
    int32_t PaddingBalance() const { return paddingBalance; }
    uint32_t MaxRate() const { return maxRate; }
    // Frames x264 holds back; always 0 with these settings (one frame in, its unit out).
    int DelayedFrames() const;
    // Frames handed in so far that went out as made-up all-skip pictures.
    uint64_t SkippedFrames() const { return skippedFrames_; }
    // Frames of an unchanged picture that are encoded before made-up pictures take over.
    uint32_t RefineFrames() const;

    static std::string DefaultPlaceholderPath();

    // The padding floor: the length a frame of `length` bytes goes out with (zero bytes
    // appended, never beyond `capacity`); updates the running `balance`.
    static uint32_t PaddedLength(uint32_t length, uint32_t capacity, uint32_t minFrameBytes,
                                 int32_t& balance);

private:
    struct EncoderCloser {
        void operator()(x264_t* encoder) const;
    };

    // Draws the placeholder at the encoder's size.
    void PreparePlaceholder();
    // Codes one I420 picture of the encoder's size (planes with strides `stride`,
    // `stride` / 2) as the next frame; an IDR picture when `key` or one is due. `marks`: the
    // raw frame whose unchanged-block marks apply, or null.
    bool EncodePicture(uint8_t* y, uint8_t* u, uint8_t* v, int stride, bool key,
                       const MediaBuffer* marks, MediaBuffer& output);
    void Pad(MediaBuffer& output);
    // Hands the capture's unchanged-block marks of `input` to the encoder when they apply.
    void MarkUnchangedBlocks(const MediaBuffer& input, x264_picture_t& pic) const;
    // The key frame period, counted in frames handed in, made-up ones included, is up.
    bool KeyFrameDue() const;
    // True when `input` is the frame after the one encoded last and equal to it throughout.
    bool WhollyUnchanged(const MediaBuffer& input) const;
    // Sends a made-up picture when the picture is still and one may go out.
    bool SkipFrame(MediaBuffer& output);
    // Sets output from the encoder's access unit with its frames renumbered.
    bool TakeEncoded(const uint8_t* unit, size_t size, MediaBuffer& output);

    int32_t forcedKeyFrames = 0;
    uint32_t minFrameBytes = 0;
    int32_t paddingBalance = 0;
    uint32_t maxRate = 0; // bits/s

    std::unique_ptr<x264_t, EncoderCloser> encoder_;
    uint32_t interval_ = 0; // ms per frame the stream's timing signals
    uint32_t encWidth_ = 0;
    uint32_t encHeight_ = 0;
    uint32_t keptWidth_ = 0; // the picture size to keep; 0: from the frame size
    uint32_t keptHeight_ = 0;
    std::vector<uint8_t> scaled_; // the frame scaled to the encoder's size, I420
    int64_t frameIndex_ = 0;
    uint64_t lastSequence_ = 0; // the raw frame encoded last; 0: none or a failure
    // The screen's first frame after the placeholder is an IDR picture: a clean start for a
    // receiver that joined on the placeholder. Also set when an access unit could not be
    // renumbered, as the frames after it would not fit the count.
    bool keyFrameAfterPlaceholder_ = false;

    CAVCSkipPicture skip_;
    std::vector<uint8_t> unit_;   // the access unit being sent
    uint32_t framesSinceKey_ = 0; // frames sent since the last IDR picture
    uint32_t stillFrames_ = 0;    // frames in a row equal to the one before, since a key frame
    uint64_t skippedFrames_ = 0;

    std::string placeholderPath_;
    std::unique_ptr<CPlaceholderPicture> placeholderSource_; // decoded once per codec
    std::vector<uint8_t> placeholderPicture_;                // I420 at the encoder's size
    MediaBufferPtr placeholder;                              // its coded frame, handed out
    bool placeholderRun_ = false; // the frame sent last was the placeholder
};
