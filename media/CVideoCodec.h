#pragma once

#include "config/DeviceProfile.h"
#include "media/MediaBuffer.h"

#include <cstdint>

// A video encoder as the media manager sees it. Called only from the owner's thread.
class CVideoCodec {
public:
    virtual ~CVideoCodec() = default;

    // Stores the profile's targetbitrate, fps and gop and the frame size; true when frames
    // of that size can be encoded.
    virtual bool Init(const DeviceProfile& profile, uint32_t width, uint32_t height) {
        bitrate = profile.targetbitrate;
        fps = profile.fps;
        gop = profile.gop;
        this->width = width;
        this->height = height;
        return true;
    }
    // One raw I420 frame (its length is the buffer's capacity) into `output`; on success
    // sets output's length, copies the input's time, and returns true.
    virtual bool EncodeFrame(MediaBuffer& /*input*/, MediaBuffer& /*output*/) { return false; }
    virtual void ForceKeyFrames(uint32_t /*count*/) {}
    // A complete encoded frame to send in place of one not encoded (the screen not available,
    // or a frame that failed); the caller sets its time and never frees it, and it stays
    // valid until the next call. None in the base.
    virtual MediaBuffer* GetPlaceholderFrame() { return nullptr; }
    // The picture size a stream had so far, for a codec that takes over in the same stream:
    // frames of another size are then fitted into it, so that a decoder (a TV's above all)
    // never meets a second size. Set before Init; 0 × 0 (the default) takes the frame's.
    virtual void KeepPictureSize(uint32_t /*width*/, uint32_t /*height*/) {}
    // The picture size the stream carries; after Init.
    virtual uint32_t PictureWidth() const { return width; }
    virtual uint32_t PictureHeight() const { return height; }
    virtual void SetMaxBitrate(uint32_t /*bitsPerSecond*/) {}

    uint32_t bitrate = 0; // bits/s
    uint32_t fps = 0;
    uint32_t gop = 0; // frames from one key frame to the next
    uint32_t width = 0;
    uint32_t height = 0;
};

// Pass-through: the raw frame is the "encoded" frame.
class CEmptyCodec : public CVideoCodec {
public:
    bool EncodeFrame(MediaBuffer& input, MediaBuffer& output) override;
};
