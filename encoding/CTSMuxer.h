#pragma once

#include "media/CMuxer.h"

#include <cstdint>

// Packs H.264 access units and ADTS AAC frames into an MPEG-2 transport stream of plain
// 188-byte packets, appended to `output`. A pure core: no threads, clocks or I/O, so tests
// call it directly.
//
// The program clock is derived from the time stamps: before a PES the muxer sends, on the
// PCR PID the PMT names, an adaptation-field-only packet whose PCR is the lowest time stamp
// that may still follow; every PTS is written kPcrLead later than the time it is given, so
// the stream's first PCR is near zero and each PTS is at least kPcrLead ahead of the clock. PCR
// values are never more than kPcrMaxGap apart (gaps between samples are filled with intermediate
// PCRs) and never go back; a jump of more than kPcrJumpLimit is flagged as a discontinuity. PAT and
// PMT go out at the start and again whenever kTablesInterval of program clock has passed, so never
// more than 100 ms apart.
//
// Two options come from the profile at Init. `packetsize` 192 puts a 4-byte arrival time
// stamp before each packet (the time-stamped form of DLNA and Blu-ray: 2 copy-permission
// bits 0, then 30 bits of a 27 MHz clock). The stamp is the program clock the packet goes
// out under (the last PCR, times 300) but never less than the previous stamp plus one
// packet's time at kAtsRate, so stamps always increase and a burst (a large picture)
// spreads out at that rate, to be caught up by the clock after it. `audiocodec` AC-3
// carries the sound as ATSC does: stream type 0x81 with the "AC-3" registration descriptor
// and the AC-3 audio descriptor, PES stream_id 0xBD.
class CTSMuxer : public CMuxer {
public:
    static constexpr uint32_t kPacketSize = 188;
    static constexpr uint32_t kTimeStampSize = 4;
    static constexpr uint32_t kAtsRate = 40000000; // bits/s a burst is stamped at
    static constexpr uint32_t kAtsStep =           // 27 MHz ticks per packet at kAtsRate
        static_cast<uint32_t>(27000000ull * kPacketSize * 8 / kAtsRate);
    static constexpr uint32_t kAtsMask = 0x3FFFFFFF;
    static constexpr uint16_t kVideoPid = 0x1011;
    static constexpr uint16_t kAudioPid = 0x1012;
    static constexpr uint16_t kPcrPid = 0x1001;
    // How far the clock runs behind the time stamps (90 kHz ticks). A decoder locked to the
    // PCR presents a frame this long after it arrives: it must cover the longest burst of
    // time stamps sent at once (the sound of one frame period, 200 ms at 5 fps, goes out
    // with its frame) plus the time a large IDR frame takes over a slow link (~50 ms).
    static constexpr uint32_t kPcrLead = 250 * 90;
    static constexpr uint32_t kPcrMaxGap = 36 * 90;      // fill step: under the 40 ms limit
    static constexpr uint32_t kPcrMinStep = 10 * 90;     // no PCR for smaller advances
    static constexpr uint32_t kPcrJumpLimit = 90000;     // beyond this: discontinuity, no fill
    static constexpr uint32_t kTablesInterval = 50 * 90; // plus one PCR gap: at most 86 ms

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
    void WriteSample(const Stream& stream, const MediaBuffer& sample, uint8_t& cc, uint32_t pts,
                     uint32_t lowest);
    bool HasRoom(uint32_t bytes) const;
    // Packets the clock and tables need before a sample whose lowest pending time is `target`;
    // WriteClock writes them (only after HasRoom said yes).
    uint32_t ClockPackets(uint32_t target) const;
    void WriteClock(uint32_t target);
    void PutPcr(uint32_t pcr, bool discontinuity);
    // PAT and PMT, timed as at program clock `at`.
    void PutTables(uint32_t at);
    // Claims the next packet of output (already 0xFF from the reset), writes its time
    // stamp in the 192-byte form, and returns its 188 bytes.
    uint8_t* NextPacket();
    void BuildPmt();
    // Each returns the payload bytes it took.
    uint32_t PutFirstPacket(const Stream& stream, const MediaBuffer& sample, uint8_t cc,
                            uint32_t pts);
    uint32_t PutContinuationPacket(const Stream& stream, const MediaBuffer& sample, uint32_t done,
                                   uint8_t cc);

    uint8_t videoCC = 0;       // 4-bit continuity counter of the video PID
    uint8_t audioCC = 0;       // 4-bit continuity counter of the audio PID
    uint32_t audioTime = 0;    // PTS of the next audio frame, 90 kHz ticks, wraps at 2^32
    bool tablesPending = true; // PAT and PMT not written yet
    uint8_t patCC = 0;
    uint8_t pmtCC = 0;
    bool pcrStarted = false;
    uint32_t lastPcr = 0;
    uint32_t lastTables = 0; // program clock when PAT and PMT last went out
    bool audioSeen = false;

    uint32_t stride = kPacketSize; // 188, or 192 with the time stamp
    bool ac3 = false;              // the sound is AC-3 rather than ADTS AAC
    uint8_t pmt[kPacketSize] = {}; // the PMT packet's bytes that are not stuffing
    uint32_t pmtBytes = 0;
    bool atsStarted = false;
    uint32_t lastAts = 0;   // 27 MHz, 30 bits
    bool atsResync = false; // the next stamp follows a clock discontinuity

    // What the last full fill covered, and how far packets have reached since the last reset.
    const uint8_t* filledData = nullptr;
    uint32_t filledCapacity = 0;
    uint32_t dirtyEnd = 0;
};
