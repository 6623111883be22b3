#pragma once

#include "encoding/SoundForm.h"

#include <FLAC/stream_encoder.h>

#include <memory>

// FLAC on libFLAC, streamable subset, 16-bit stereo, kBlockSize samples a frame (short, for
// a short start-up). The stream header ("fLaC" and STREAMINFO, no length) is what every
// listener gets first; frames follow, each one decodable after that header.
class CFlacEncoder : public ISoundEncoder {
public:
    static constexpr uint32_t kBlockSize = 1152;
    CFlacEncoder();
    ~CFlacEncoder() override;
    CFlacEncoder(const CFlacEncoder&) = delete;
    CFlacEncoder& operator=(const CFlacEncoder&) = delete;

    bool Init(uint32_t rate) override;
    const std::vector<uint8_t>& Header() const override { return header; }
    bool Encode(const uint8_t* pcm, uint32_t bytes, std::vector<uint8_t>& out) override;

private:
    struct EncoderDeleter {
        void operator()(FLAC__StreamEncoder* e) const;
    };
    static int Write(const FLAC__StreamEncoder*, const unsigned char* buffer, size_t bytes,
                     uint32_t samples, uint32_t frame, void* self);

    std::unique_ptr<FLAC__StreamEncoder, EncoderDeleter> encoder;
    std::vector<uint8_t> header;
    std::vector<uint8_t>* sink = nullptr; // where Write appends during Encode
    bool headerDone = false;
    std::vector<int32_t> samples;
};
