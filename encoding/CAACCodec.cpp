#include "encoding/CAACCodec.h"

#include "platform/DebugOutput.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace {

// MPEG-4 sampling_frequency_index, the position in this table.
constexpr std::array<uint32_t, 13> kAdtsRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                 22050, 16000, 12000, 11025, 8000,  7350};
constexpr uint32_t kSamplesPerFrame = 1024;
constexpr uint32_t kChannels = CLavAudioEncoder::kChannels;

// ADTS header, MPEG-4, no CRC: syncword 0xFFF | ID 0 | layer 00 | protection_absent 1 |
// profile (object type - 1) | sampling_frequency_index | private 0 | channel_configuration |
// original/home/copyright bits 0 | aac_frame_length (13 bits, header included) |
// adts_buffer_fullness 0x7FF (VBR) | one raw data block.
void PutAdtsHeader(uint8_t* p, uint8_t rateIndex, uint32_t frameLength) {
    constexpr uint8_t kProfileLc = 1;
    p[0] = 0xFF;
    p[1] = 0xF1;
    p[2] = static_cast<uint8_t>((kProfileLc << 6) | (rateIndex << 2) | (kChannels >> 2));
    p[3] = static_cast<uint8_t>(((kChannels & 3) << 6) | (frameLength >> 11));
    p[4] = static_cast<uint8_t>(frameLength >> 3);
    p[5] = static_cast<uint8_t>(((frameLength & 7) << 5) | 0x1F);
    p[6] = 0xFC;
}

} // namespace

CAACCodec::CAACCodec() = default;
CAACCodec::~CAACCodec() = default;

bool CAACCodec::Init(const DeviceProfile& profile) {
    // The sources always deliver 16-bit stereo, whatever the profile's samplesize says.
    inputFrameBytes = kSamplesPerFrame * kChannels * 2;
    const uint32_t rate = profile.samplerate;
    frameDuration = rate == 0 ? 0 : (kSamplesPerFrame * 90000 + rate / 2) / rate;
    maxFrameBytes = kMaxStereoFrameBytes;

    silenceFrame = MediaBuffer::Create(std::max(inputFrameBytes, maxFrameBytes));
    silenceInput = MediaBuffer::Create(inputFrameBytes);
    std::memset(silenceInput->data.get(), 0, inputFrameBytes);
    silenceInput->length = inputFrameBytes;

    const auto* rateAt = std::find(kAdtsRates.begin(), kAdtsRates.end(), rate);
    if (rateAt == kAdtsRates.end() ||
        !encoder.Open("aac", rate, profile.audiobitrate, kSamplesPerFrame, FF_PROFILE_AAC_LOW)) {
        encoder.Close();
        return false;
    }
    adtsRateIndex = static_cast<uint8_t>(rateAt - kAdtsRates.begin());
    delay = frameDuration +
            static_cast<uint32_t>(static_cast<uint64_t>(encoder.InitialPadding()) * 90000 / rate);

    // Prime the encoder's one-frame delay with silence, then make the silence frame.
    if (!encoder.Send(silenceInput->data.get())) {
        encoder.Close();
        return false;
    }
    Encode(*silenceInput, *silenceFrame);
    return encoder.IsOpen() && silenceFrame->length > 0;
}

bool CAACCodec::EncodeOne(const uint8_t* pcm, MediaBuffer& output) {
    std::vector<uint8_t> payload;
    if (!encoder.Send(pcm) || !encoder.Take(payload)) {
        return false;
    }
    if (!FrameAdts(payload.data(), payload.size(), adtsRateIndex, output)) {
        return false;
    }
    output.time = frameDuration;
    return true;
}

bool CAACCodec::FrameAdts(const uint8_t* payload, size_t size, uint8_t rateIndex,
                          MediaBuffer& output) {
    // The frame length field has 13 bits, header included; a frame that does not fit it
    // (or the output) is refused rather than announced with a wrapped length.
    constexpr size_t kMaxAdtsFrame = 0x1FFF;
    if (size > kMaxAdtsFrame - kAdtsHeaderBytes || kAdtsHeaderBytes + size > output.capacity ||
        output.data == nullptr || rateIndex >= kAdtsRates.size()) {
        return false;
    }
    const auto frameLength = static_cast<uint32_t>(kAdtsHeaderBytes + size);
    PutAdtsHeader(output.data.get(), rateIndex, frameLength);
    if (size != 0) {
        std::memcpy(output.data.get() + kAdtsHeaderBytes, payload, size);
    }
    output.length = frameLength;
    return true;
}

bool CAACCodec::Encode(MediaBuffer& input, MediaBuffer& output) {
    try {
        output.length = 0;
        output.time = 0;
        if (output.data != nullptr) {
            std::memset(output.data.get(), 0, output.capacity);
        }
        const bool whole =
            input.data != nullptr && input.length >= inputFrameBytes && output.data != nullptr;
        if (!whole || !EncodeOne(input.data.get(), output)) {
            output.length = 0;
            output.time = 0;
            DebugOutput("FAILED TO ENCODE AUDIO PACKET\n");
        }
        return true;
    } catch (...) {
        return false;
    }
}
