#pragma once

#include "media/CMuxer.h"

#include <cstdint>

// Packs H.264 access units and ADTS AAC frames into an MPEG-2 transport stream of plain
// 188-byte packets, appended to `output`. A pure core: no threads, clocks or I/O, so tests
// call it directly. PAT and PMT go out once, at the start of the stream; no PCR is sent.
class CTSMuxer : public CMuxer {
public:
    static constexpr uint32_t kPacketSize = 188;
    static constexpr uint16_t kVideoPid = 0x1011;
    static constexpr uint16_t kAudioPid = 0x1012;

    bool Init(const DeviceProfile& profile, uint32_t width, uint32_t height) override;
    bool Close() override { return true; }
    // One access unit; its time is the PTS. Empty samples are ignored.
    void WriteVideo(const MediaBuffer& sample) override;
    // One audio frame; its time is its duration, added up into the audio PTS.
    void WriteAudio(const MediaBuffer& sample) override;
    // length := 0 and every byte of the buffer set to 0xFF: the stuffing of every packet
    // comes from this fill, so a packer must only write into a freshly reset buffer.
    // Only the bytes this muxer wrote since the last reset are filled again (the rest still
    // hold 0xFF), so between resets nobody else may write into the buffer; a different
    // buffer or capacity gets a full fill.
    void ResetOutput() override;

private:
    struct Stream {
        uint16_t pid;
        uint8_t streamId;
        uint8_t pesFlags1;  // 0x80 video; 0x84 audio (data_alignment_indicator)
        bool boundedLength; // PES_packet_length n + 8 (audio) or 0 (video)
    };
    void WriteSample(const Stream& stream, const MediaBuffer& sample, uint8_t& cc, uint32_t pts);
    bool HasRoom(uint32_t bytes) const;
    // Claims the next 188 bytes of output (already 0xFF from the reset).
    uint8_t* NextPacket();
    // Each returns the payload bytes it took.
    uint32_t PutFirstPacket(const Stream& stream, const MediaBuffer& sample, uint8_t cc,
                            uint32_t pts);
    uint32_t PutContinuationPacket(const Stream& stream, const MediaBuffer& sample, uint32_t done,
                                   uint8_t cc);

    uint8_t videoCC = 0;       // 4-bit continuity counter of the video PID
    uint8_t audioCC = 0;       // 4-bit continuity counter of the audio PID
    uint32_t audioTime = 0;    // PTS of the next audio frame, 90 kHz ticks, wraps at 2^32
    bool tablesPending = true; // PAT and PMT not written yet

    // What the last full fill covered, and how far packets have reached since the last reset.
    const uint8_t* filledData = nullptr;
    uint32_t filledCapacity = 0;
    uint32_t dirtyEnd = 0;
};
