#pragma once

#include "encoding/SoundForm.h"

// audio/wav for players that insist on a header: a RIFF/WAVE header for 16-bit stereo PCM
// that announces the largest length common readers take (2 GiB, over three hours: the stream
// never ends), then the PCM as it is (little-endian).
class CWavEncoder : public ISoundEncoder {
public:
    static constexpr uint32_t kHeaderBytes = 44;
    bool Init(uint32_t rate) override;
    const std::vector<uint8_t>& Header() const override { return header; }
    bool Encode(const uint8_t* pcm, uint32_t bytes, std::vector<uint8_t>& out) override;

private:
    std::vector<uint8_t> header;
};
