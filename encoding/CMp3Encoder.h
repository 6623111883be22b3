#pragma once

#include "encoding/SoundForm.h"

#include <memory>

struct lame_global_struct;

// MP3 on libmp3lame: 320 kbit/s constant rate, bit reservoir off, so that every frame
// decodes on its own and a listener may join at any frame.
class CMp3Encoder : public ISoundEncoder {
public:
    static constexpr int kBitrateKbps = 320;
    bool Init(uint32_t rate) override;
    const std::vector<uint8_t>& Header() const override { return header; }
    bool Encode(const uint8_t* pcm, uint32_t bytes, std::vector<uint8_t>& out) override;

private:
    struct LameDeleter {
        void operator()(lame_global_struct* l) const;
    };
    std::unique_ptr<lame_global_struct, LameDeleter> lame;
    std::vector<uint8_t> header;
    std::vector<short> samples;
};
