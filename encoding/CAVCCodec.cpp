#include "encoding/CAVCCodec.h"

#include "config/CConfig.h"
#include "encoding/I420Fit.h"
#include "media/I420.h"
#include "platform/DebugOutput.h"
#include "platform/fs/Paths.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
extern "C" {
#include <x264.h>
}

namespace {

// x264's diagnostics go to our one channel. A C callback: nothing may escape it.
void LogBridge(void* /*priv*/, int level, const char* format, va_list args) {
    try {
        char text[512];
        const char* name = level == X264_LOG_ERROR     ? "error"
                           : level == X264_LOG_WARNING ? "warning"
                                                       : "info";
        int n = std::snprintf(text, sizeof text, "x264 [%s]: ", name);
        if (n < 0) {
            return;
        }
        std::vsnprintf(text + n, sizeof text - n, format, args);
        DebugOutput(text); // x264's texts end in a newline already
    } catch (...) {
    }
}

} // namespace

void CAVCCodec::EncoderCloser::operator()(x264_t* encoder) const {
    x264_encoder_close(encoder);
}

std::string CAVCCodec::DefaultPlaceholderPath() {
    return DataFolder() + kPlaceholderFileName;
}

CAVCCodec::CAVCCodec() : placeholderPath_(DefaultPlaceholderPath()) {}

CAVCCodec::CAVCCodec(std::string placeholderPath) : placeholderPath_(std::move(placeholderPath)) {}

CAVCCodec::~CAVCCodec() = default;

void CAVCCodec::EncoderPictureSize(uint32_t width, uint32_t height, uint32_t maxWidth,
                                   uint32_t maxHeight, uint32_t& encWidth, uint32_t& encHeight) {
    encWidth = width;
    encHeight = height;
    while (encHeight > maxHeight || encWidth > maxWidth) {
        encWidth /= 2;
        encHeight /= 2;
    }
    // I420 needs even sides; a halving can leave an odd one.
    encWidth &= ~1u;
    encHeight &= ~1u;
}

uint32_t CAVCCodec::LevelInterval(uint32_t width, uint32_t height) {
    const uint64_t macroblocks = uint64_t((width + 15) / 16) * ((height + 15) / 16);
    return static_cast<uint32_t>((macroblocks * 1000 + kLevelMacroblockRate - 1) /
                                 kLevelMacroblockRate);
}

uint32_t CAVCCodec::StreamInterval(const DeviceProfile& profile, uint32_t width, uint32_t height) {
    if (profile.interval == 0) {
        return 0;
    }
    uint32_t maxW = 0;
    uint32_t maxH = 0;
    GetConfig()->GetMaxVideoSize(maxW, maxH);
    uint32_t encW = 0;
    uint32_t encH = 0;
    EncoderPictureSize(width, height, maxW, maxH, encW, encH);
    return PictureInterval(profile, encW, encH);
}

uint32_t CAVCCodec::PictureInterval(const DeviceProfile& profile, uint32_t width, uint32_t height) {
    return profile.interval == 0 ? 0 : std::max(profile.interval, LevelInterval(width, height));
}

bool CAVCCodec::FillEncoderParams(x264_param_t& p, uint32_t width, uint32_t height, uint32_t fps,
                                  uint32_t bitrate, uint32_t gop, const char* preset,
                                  uint32_t intervalMs) {
    // zerolatency: no lookahead, no B-frames, sliced threads, so that each call returns the
    // access unit of the frame it was given.
    if (x264_param_default_preset(&p, preset, "zerolatency") < 0) {
        return false;
    }
    p.i_csp = X264_CSP_I420;
    p.i_width = static_cast<int>(width);
    p.i_height = static_cast<int>(height);
    p.i_fps_num = fps != 0 ? fps : 1;
    p.i_fps_den = 1;
    p.i_timebase_num = 1;
    p.i_timebase_den = p.i_fps_num;
    if (intervalMs != 0) {
        p.i_fps_num = 1000;
        p.i_fps_den = intervalMs;
        p.i_timebase_num = intervalMs;
        p.i_timebase_den = 1000;
    }
    p.b_vfr_input = 0;

    p.i_level_idc = 41;
    p.i_bframe = 0;
    p.i_frame_reference = 1;
    p.b_sliced_threads = 1;
    p.i_threads = X264_THREADS_AUTO; // one slice thread per processor
    p.i_sync_lookahead = 0;
    p.rc.i_lookahead = 0;

    // A key frame exactly every `gop` frames, the first one included; never an extra one
    // at a scene cut, and every one an IDR picture.
    p.i_keyint_max = gop != 0 ? static_cast<int>(gop) : 1;
    p.i_keyint_min = p.i_keyint_max;
    p.i_scenecut_threshold = 0;
    p.b_open_gop = 0;
    p.b_intra_refresh = 0;

    // Constant bit rate: the target rate with a one-second VBV buffer at the same rate.
    const int kbps = static_cast<int>(bitrate / 1000 != 0 ? bitrate / 1000 : 1);
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = kbps;
    p.rc.i_vbv_max_bitrate = kbps;
    p.rc.i_vbv_buffer_size = kbps;
    p.rc.b_filler = 0; // the adapter pads with zero bytes itself

    // The capture says which macroblocks are unchanged; x264 codes those as skipped without
    // analysing them (as long as the reference was coded at least as finely).
    p.analyse.b_mb_info = 1;

    p.b_aud = 1;            // every access unit starts with a delimiter
    p.b_repeat_headers = 1; // SPS and PPS before every IDR: a receiver can join at any key frame
    p.b_annexb = 1;

    // What the capture produces: BT.601 (SMPTE 170M), studio range.
    p.vui.i_colorprim = 6;
    p.vui.i_transfer = 6;
    p.vui.i_colmatrix = 6;
    p.vui.b_fullrange = 0;

    p.pf_log = LogBridge;
    p.p_log_private = nullptr;
    p.i_log_level = X264_LOG_WARNING;

    return x264_param_apply_profile(&p, "baseline") == 0;
}

bool CAVCCodec::Init(const DeviceProfile& profile, uint32_t width, uint32_t height) {
    CVideoCodec::Init(profile, width, height);

    if (keptWidth_ != 0 && keptHeight_ != 0) {
        encWidth_ = keptWidth_;
        encHeight_ = keptHeight_;
    } else {
        uint32_t maxW = 0;
        uint32_t maxH = 0;
        GetConfig()->GetMaxVideoSize(maxW, maxH);
        EncoderPictureSize(width, height, maxW, maxH, encWidth_, encHeight_);
    }

    // Within the signalled level: a picture too large for the profile's rate gets a longer
    // period (the media manager captures at the same one).
    interval_ = PictureInterval(profile, encWidth_, encHeight_);
    if (interval_ != profile.interval && interval_ != 0) {
        fps = 1000 / interval_;
    }
    // A frame rate of 0 would divide by zero below; no profile yields one, but a file could.
    const uint32_t rate = fps != 0 ? fps : 1;
    maxRate = static_cast<uint32_t>(profile.maxbitrate * 0.9);
    minFrameBytes = (maxRate / rate) / 8;
    paddingBalance = 0;
    frameIndex_ = 0;
    lastSequence_ = 0;
    skip_.Reset();
    framesSinceKey_ = 0;
    stillFrames_ = 0;
    placeholderRun_ = false;
    keyFrameAfterPlaceholder_ = false;

    encoder_.reset();
    x264_param_t param;
    if (encWidth_ != 0 && encHeight_ != 0 &&
        FillEncoderParams(param, encWidth_, encHeight_, fps, bitrate, gop,
                          GetConfig()->IsVideoOptimized() ? kVideoPreset : kPreset, interval_)) {
        encoder_.reset(x264_encoder_open(&param));
    }
    if (!encoder_) {
        DebugOutput("H.264 encoder could not be opened\n");
    }

    const bool frameUsable = width != 0 && height != 0 && width % 2 == 0 && height % 2 == 0;
    if (frameUsable && (encWidth_ != width || encHeight_ != height)) {
        scaled_.resize(I420FrameBytes(encWidth_, encHeight_));
    }

    PreparePlaceholder();
    return frameUsable;
}

void CAVCCodec::KeepPictureSize(uint32_t width, uint32_t height) {
    // Only a size the encoder can take: even sides, within the largest frame.
    const bool usable = width != 0 && height != 0 && width % 2 == 0 && height % 2 == 0 &&
                        width <= kMaxFrameSide && height <= kMaxFrameSide;
    keptWidth_ = usable ? width : 0;
    keptHeight_ = usable ? height : 0;
}

void CAVCCodec::PreparePlaceholder() {
    placeholderPicture_.clear();
    placeholder.reset();
    if (encWidth_ == 0 || encHeight_ == 0) {
        return;
    }
    if (!placeholderSource_) {
        placeholderSource_ = std::make_unique<CPlaceholderPicture>(placeholderPath_);
    }
    placeholderSource_->Render(encWidth_, encHeight_, placeholderPicture_);
    // Room for a key frame of the picture (never larger than the raw picture by more than
    // its headers) and for the padding floor.
    const uint64_t room =
        std::max<uint64_t>(I420FrameBytes(encWidth_, encHeight_) + 65536, 2ull * minFrameBytes);
    placeholder = MediaBuffer::Create(static_cast<uint32_t>(room));
}

int CAVCCodec::DelayedFrames() const {
    return encoder_ ? x264_encoder_delayed_frames(encoder_.get()) : 0;
}

MediaBuffer* CAVCCodec::GetPlaceholderFrame() {
    if (!encoder_ || !placeholder || placeholderPicture_.empty()) {
        return nullptr;
    }
    const bool continuing = placeholderRun_;
    placeholderRun_ = true;
    lastSequence_ = 0; // the screen's next frame is compared with nothing
    // The placeholder is a still picture like any other: refined, then made-up pictures.
    stillFrames_ = continuing ? stillFrames_ + 1 : 0;
    if (continuing && SkipFrame(*placeholder)) {
        return placeholder.get();
    }
    uint8_t* y = placeholderPicture_.data();
    uint8_t* u = y + static_cast<size_t>(encWidth_) * encHeight_;
    uint8_t* v = u + static_cast<size_t>(encWidth_ / 2) * (encHeight_ / 2);
    if (!EncodePicture(y, u, v, static_cast<int>(encWidth_), !continuing, nullptr, *placeholder)) {
        placeholderRun_ = false; // the next one starts afresh, with a key frame
        return nullptr;
    }
    return placeholder.get();
}

void CAVCCodec::SetMaxBitrate(uint32_t bitsPerSecond) {
    if (bitsPerSecond == 0) {
        return;
    }
    maxRate = bitsPerSecond;
    minFrameBytes = (bitsPerSecond / (fps != 0 ? fps : 1)) / 8;
}

bool CAVCCodec::EncodeFrame(MediaBuffer& input, MediaBuffer& output) {
    if (!encoder_ || input.data == nullptr || output.data == nullptr || width % 2 != 0 ||
        height % 2 != 0 || input.length < I420FrameBytes(width, height)) {
        return false;
    }
    if (placeholderRun_) {
        placeholderRun_ = false;
        keyFrameAfterPlaceholder_ = true;
    }
    // Before any work on the picture: a made-up picture needs none.
    stillFrames_ = WhollyUnchanged(input) ? stillFrames_ + 1 : 0;
    if (SkipFrame(output)) {
        output.time = input.time;
        lastSequence_ = input.sequence;
        return true;
    }
    uint8_t* y = input.data.get();
    uint8_t* u = y + static_cast<size_t>(width) * height;
    uint8_t* v = u + static_cast<size_t>(width / 2) * (height / 2);
    int stride = static_cast<int>(width);
    if (encWidth_ != width || encHeight_ != height) {
        // Black bars (studio range) where the frame's shape differs from the picture's.
        FitI420(y, width, height, scaled_.data(), encWidth_, encHeight_, 16, 128, 128);
        y = scaled_.data();
        u = y + static_cast<size_t>(encWidth_) * encHeight_;
        v = u + static_cast<size_t>(encWidth_ / 2) * (encHeight_ / 2);
        stride = static_cast<int>(encWidth_);
    }
    if (!EncodePicture(y, u, v, stride, false, &input, output)) {
        // No access unit for this frame (or no room for it): the placeholder goes instead.
        lastSequence_ = 0;
        return false;
    }
    lastSequence_ = input.sequence;
    output.time = input.time;
    return true;
}

bool CAVCCodec::EncodePicture(uint8_t* y, uint8_t* u, uint8_t* v, int stride, bool key,
                              const MediaBuffer* marks, MediaBuffer& output) {
    x264_picture_t pic;
    x264_picture_init(&pic);
    pic.img.i_csp = X264_CSP_I420;
    pic.img.i_plane = 3;
    pic.img.plane[0] = y;
    pic.img.plane[1] = u;
    pic.img.plane[2] = v;
    pic.img.i_stride[0] = stride;
    pic.img.i_stride[1] = pic.img.i_stride[2] = stride / 2;
    pic.i_pts = frameIndex_++;
    // The encoder counts only the frames it sees: the key frame period is kept here.
    if (key || forcedKeyFrames > 0 || keyFrameAfterPlaceholder_ || KeyFrameDue()) {
        pic.i_type = X264_TYPE_IDR;
        if (forcedKeyFrames > 0) {
            --forcedKeyFrames;
        }
        keyFrameAfterPlaceholder_ = false;
    }
    if (marks != nullptr) {
        MarkUnchangedBlocks(*marks, pic);
    }

    x264_nal_t* nals = nullptr;
    int nalCount = 0;
    x264_picture_t out;
    const int size = x264_encoder_encode(encoder_.get(), &nals, &nalCount, &pic, &out);
    if (size <= 0 || static_cast<uint32_t>(size) > output.capacity) {
        return false;
    }
    // x264 lays the frame's NAL units out back to back.
    return TakeEncoded(nals[0].p_payload, static_cast<size_t>(size), output);
}

uint32_t CAVCCodec::RefineFrames() const {
    const uint32_t period = interval_ != 0 ? interval_ : 1000 / (fps != 0 ? fps : 1);
    return std::max(kMinRefineFrames, (kRefineMs + period - 1) / std::max(period, 1u));
}

bool CAVCCodec::KeyFrameDue() const {
    return gop != 0 && framesSinceKey_ + 1 >= gop;
}

bool CAVCCodec::WhollyUnchanged(const MediaBuffer& input) const {
    const size_t blocks = static_cast<size_t>((width + 15) / 16) * ((height + 15) / 16);
    return input.sequence != 0 && input.sequence == lastSequence_ + 1 &&
           input.sameBlocks.size() == blocks &&
           std::find(input.sameBlocks.begin(), input.sameBlocks.end(), 0) == input.sameBlocks.end();
}

bool CAVCCodec::SkipFrame(MediaBuffer& output) {
    if (stillFrames_ <= RefineFrames() || forcedKeyFrames > 0 || keyFrameAfterPlaceholder_ ||
        KeyFrameDue() || !skip_.CanSkip()) {
        return false;
    }
    unit_.clear();
    if (!skip_.AppendSkip(unit_) || unit_.size() > output.capacity) {
        return false;
    }
    std::memcpy(output.data.get(), unit_.data(), unit_.size());
    output.length = static_cast<uint32_t>(unit_.size());
    Pad(output);
    ++frameIndex_;
    ++framesSinceKey_;
    ++skippedFrames_;
    return true;
}

bool CAVCCodec::TakeEncoded(const uint8_t* unit, size_t size, MediaBuffer& output) {
    if (!skip_.Renumber(unit, size, unit_)) {
        DebugOutput("H.264 access unit could not be renumbered\n");
        keyFrameAfterPlaceholder_ = true;
    }
    if (unit_.size() > output.capacity) {
        return false;
    }
    std::memcpy(output.data.get(), unit_.data(), unit_.size());
    output.length = static_cast<uint32_t>(unit_.size());
    Pad(output);
    if (skip_.LastWasIdr()) {
        framesSinceKey_ = 0;
        // A key frame of a picture that was still before it codes the picture afresh at the
        // rate control's current quality: a few frames more let it catch up, not the whole
        // refinement of a changed picture (that cost comes back every key frame period).
        const uint32_t refine = RefineFrames();
        stillFrames_ = std::min(stillFrames_, refine - std::min(refine, kMinRefineFrames));
    } else {
        ++framesSinceKey_;
    }
    return true;
}

void CAVCCodec::MarkUnchangedBlocks(const MediaBuffer& input, x264_picture_t& pic) const {
    // Only when the encoder's reference is the frame the marks compare with, and the picture
    // reaches the encoder unscaled (the blocks are the frame's own).
    const size_t blocks = static_cast<size_t>((width + 15) / 16) * ((height + 15) / 16);
    if (input.sequence == 0 || input.sequence != lastSequence_ + 1 || encWidth_ != width ||
        encHeight_ != height || input.sameBlocks.size() != blocks) {
        return;
    }
    // x264 frees the array with the picture's own copy, whenever it is done with it.
    auto* info = static_cast<uint8_t*>(std::malloc(blocks));
    if (info == nullptr) {
        return;
    }
    for (size_t i = 0; i < blocks; ++i) {
        info[i] = input.sameBlocks[i] != 0 ? X264_MBINFO_CONSTANT : 0;
    }
    pic.prop.mb_info = info;
    pic.prop.mb_info_free = std::free;
}

uint32_t CAVCCodec::PaddedLength(uint32_t length, uint32_t capacity, uint32_t minFrameBytes,
                                 int32_t& balance) {
    if (length < minFrameBytes && balance >= 0) {
        return std::max(length, std::min(minFrameBytes, capacity));
    }
    // A frame above the floor lowers the balance; the short frames after it go out unpadded
    // until their shortfall has paid it back.
    balance += static_cast<int32_t>(minFrameBytes - length);
    return length;
}

void CAVCCodec::Pad(MediaBuffer& output) {
    const uint32_t padded =
        PaddedLength(output.length, output.capacity, minFrameBytes, paddingBalance);
    // trailing_zero_8bits of the byte stream.
    std::memset(output.data.get() + output.length, 0, padded - output.length);
    output.length = padded;
}
