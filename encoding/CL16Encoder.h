#pragma once

#include "encoding/SoundForm.h"

// audio/L16: the PCM as it is, but big-endian, as the type requires. No header.
class CL16Encoder : public ISoundEncoder {
public:
    bool Init(uint32_t rate) override { return rate != 0; }
    const std::vector<uint8_t>& Header() const override { return header; }
    bool Encode(const uint8_t* pcm, uint32_t bytes, std::vector<uint8_t>& out) override;

private:
    std::vector<uint8_t> header;
};
