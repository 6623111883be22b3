#pragma once

#include "config/DeviceProfile.h"
#include "media/MediaBuffer.h"

#include <cstdint>

// A multiplexer writing into `output` (set by the owner before Init, not owned).
// Calls come from the owner's thread: Init once; per chunk ResetOutput, any number of
// WriteAudio, one WriteVideo; Close once at the end.
class CMuxer {
public:
    virtual ~CMuxer() = default;

    // `width` and `height` are the largest frame size, not the codec frame size.
    virtual bool Init(const DeviceProfile& /*profile*/, uint32_t /*width*/, uint32_t /*height*/) {
        return true;
    }
    virtual bool Close() { return true; }
    virtual void WriteVideo(const MediaBuffer& /*buffer*/) {}
    virtual void WriteAudio(const MediaBuffer& /*buffer*/) {}
    virtual void Reserved() {}
    virtual void ResetOutput() {}

    MediaBuffer* output = nullptr;
};

// Writes nothing: a stream that uses it receives no bytes.
class CEmptyMuxer : public CMuxer {
public:
    // Copies one buffer into output (nothing in the pipeline calls it).
    virtual void WriteSample(const MediaBuffer& buffer);
};
