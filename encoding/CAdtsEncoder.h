#pragma once

#include "encoding/CAACCodec.h"
#include "encoding/SoundForm.h"

// AAC-LC in ADTS frames (audio/vnd.dlna.adts) at kBitrate, on the transport stream's AAC
// adapter: PCM is gathered into its 1024-sample frames. Every ADTS frame starts with a
// sync word, so a listener may join at any frame.
class CAdtsEncoder : public ISoundEncoder {
public:
    static constexpr uint32_t kBitrate = 256000;
    bool Init(uint32_t rate) override;
    const std::vector<uint8_t>& Header() const override { return header; }
    bool Encode(const uint8_t* pcm, uint32_t bytes, std::vector<uint8_t>& out) override;

private:
    CAACCodec codec;
    std::vector<uint8_t> header;
    MediaBufferPtr input;
    MediaBufferPtr frame;
};
