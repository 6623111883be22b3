/*
 * Opens libavcodec's "ac3" encoder at the fixed rate and bit rate, and takes its start padding as
 * the delay in 90 kHz ticks. Init then builds the silence frame by running one frame of zeros
 * through Encode. Encode sends one whole PCM frame, takes back one packet and copies it into
 * `output`.
 */
#include "encoding/CAC3Codec.h"

#include "platform/DebugOutput.h"

#include <cstring>
#include <vector>

bool CAC3Codec::Init(const DeviceProfile& profile) {
    const uint32_t inputBytes = GetInputFrameBytes();
    silenceFrame = MediaBuffer::Create(kMaxFrameBytes);
    if (profile.samplerate != kRate || !encoder.Open("ac3", kRate, kBitrate, kSamplesPerFrame)) {
        encoder.Close();
        return false;
    }
    // The padding libavcodec reports, in ticks; AC-3's block of 256 samples when it does not.
    const uint32_t padding = encoder.InitialPadding() != 0 ? encoder.InitialPadding() : 256;
    // With the 256-sample fallback: 256 × 90000 / 48000 = 480 ticks.
    delay = padding * 90000 / kRate;
    MediaBufferPtr zeros = MediaBuffer::Create(inputBytes);
    std::memset(zeros->data.get(), 0, inputBytes);
    zeros->length = inputBytes;
    // Encode's result is ignored here; the return below judges the silence frame by its length.
    Encode(*zeros, *silenceFrame);
    return encoder.IsOpen() && silenceFrame->length > 0;
}

bool CAC3Codec::Encode(MediaBuffer& input, MediaBuffer& output) {
    try {
        // Cleared first, so that every failing path leaves `output` empty.
        output.length = 0;
        output.time = 0;
        std::vector<uint8_t> packet;
        const bool whole =
            input.data != nullptr && input.length >= GetInputFrameBytes() && output.data != nullptr;
        // A packet larger than `output` is dropped rather than cut short.
        if (whole && encoder.Send(input.data.get()) && encoder.Take(packet) && !packet.empty() &&
            packet.size() <= output.capacity) {
            std::memcpy(output.data.get(), packet.data(), packet.size());
            output.length = static_cast<uint32_t>(packet.size());
            // Each frame lasts 1536 × 90000 / 48000 = 2880 ticks.
            output.time = GetFrameDuration();
        } else {
            DebugOutput("FAILED TO ENCODE AUDIO PACKET\n");
        }
        return true;
    } catch (...) {
        return false;
    }
}
