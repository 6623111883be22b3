#include "encoding/CTSMuxer.h"

#include "platform/DebugOutput.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kTsHeader = 4;
constexpr uint32_t kPesHeader = 14;
// Payload of a first packet without adaptation field: 188 - 4 - 14.
constexpr uint32_t kFirstPayload = CTSMuxer::kPacketSize - kTsHeader - kPesHeader;
constexpr uint32_t kContinuationPayload = CTSMuxer::kPacketSize - kTsHeader;

// PAT: program 0 -> network PID 0x001F, program 1 -> PMT PID 0x0100. CRC_32 over bytes 5..20.
// Bytes 25..187 are section stuffing from the 0xFF fill.
constexpr uint8_t kPat[] = {0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x11, 0x00,
                            0x01, 0xC1, 0x00, 0x00, 0x00, 0x00, 0xE0, 0x1F, 0x00,
                            0x01, 0xE1, 0x00, 0x24, 0xAC, 0x48, 0x84};

// PMT of program 1 up to its sound entry: PCR_PID 0x1001; H.264 on 0x1011 with an AVC
// video descriptor (High profile, level 4.1, still pictures present). Section length and
// CRC_32 are filled in for the sound that follows.
constexpr uint8_t kPmtHead[] = {0x47, 0x41, 0x00, 0x10, 0x00, 0x02, 0xB0, 0x00, 0x00, 0x01,
                                0xC1, 0x00, 0x00, 0xF0, 0x01, 0xF0, 0x00, 0x1B, 0xF0, 0x11,
                                0xF0, 0x06, 0x28, 0x04, 0x64, 0x00, 0x29, 0xBF};
// ADTS AAC on 0x1012 (ISO/IEC 13818-7), no descriptor.
constexpr uint8_t kAacEntry[] = {0x0F, 0xF0, 0x12, 0xF0, 0x00};
// AC-3 on 0x1012 as ATSC A/52 carries it: stream type 0x81; registration descriptor
// "AC-3"; AC-3 audio descriptor: sample_rate_code 0 (48 kHz) | bsid 8, bit_rate_code 10
// (exactly 192 kbit/s) | surround_mode 0, bsmod 0 | num_channels 2 (2/0) | full_svc 1.
constexpr uint8_t kAc3Entry[] = {0x81, 0xF0, 0x12, 0xF0, 0x0B, 0x05, 0x04, 'A',
                                 'C',  '-',  '3',  0x81, 0x03, 0x08, 0x28, 0x05};

// MPEG-2 CRC_32 (ISO/IEC 13818-1 Annex A).
uint32_t Crc32(const uint8_t* p, size_t n) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint32_t>(p[i]) << 24;
        for (int b = 0; b < 8; ++b) {
            crc = (crc & 0x80000000) != 0 ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
        }
    }
    return crc;
}

// PTS field with prefix '0010': 4 bits prefix | PTS[32..30] | marker | PTS[29..15] | marker |
// PTS[14..0] | marker. The PTS is 32 bits wide here, so bit 32 is always 0.
void PutPts(uint8_t* p, uint32_t pts) {
    const uint64_t v = pts;
    p[0] = static_cast<uint8_t>(0x20 | ((v >> 29) & 0x0E) | 0x01);
    p[1] = static_cast<uint8_t>(v >> 22);
    p[2] = static_cast<uint8_t>(((v >> 14) & 0xFE) | 0x01);
    p[3] = static_cast<uint8_t>(v >> 7);
    p[4] = static_cast<uint8_t>(((v << 1) & 0xFE) | 0x01);
}

// Signed distance from a to b on the wrapping 32-bit clock.
int32_t Ahead(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(b - a);
}

} // namespace

bool CTSMuxer::Init(const DeviceProfile& profile, uint32_t /*width*/, uint32_t /*height*/) {
    stride = profile.packetsize == kPacketSize192 ? kPacketSize + kTimeStampSize : kPacketSize;
    ac3 = profile.audiocodec == kAudioCodecAc3;
    BuildPmt();
    atsStarted = false;
    atsResync = false;
    lastAts = 0;
    videoCC = 0;
    audioCC = 0;
    audioTime = 0;
    tablesPending = true;
    audioSeen = false;
    patCC = 0;
    pmtCC = 0;
    pcrStarted = false;
    lastPcr = 0;
    lastTables = 0;
    return true;
}

void CTSMuxer::BuildPmt() {
    const uint8_t* entry = ac3 ? kAc3Entry : kAacEntry;
    const size_t entryBytes = ac3 ? sizeof kAc3Entry : sizeof kAacEntry;
    std::memset(pmt, 0xFF, sizeof pmt);
    std::memcpy(pmt, kPmtHead, sizeof kPmtHead);
    std::memcpy(pmt + sizeof kPmtHead, entry, entryBytes);
    const size_t crcAt = sizeof kPmtHead + entryBytes;
    // section_length: from after its own field (byte 8) to the CRC's end.
    pmt[7] = static_cast<uint8_t>(crcAt + 4 - 8);
    const uint32_t crc = Crc32(pmt + 5, crcAt - 5);
    pmt[crcAt] = static_cast<uint8_t>(crc >> 24);
    pmt[crcAt + 1] = static_cast<uint8_t>(crc >> 16);
    pmt[crcAt + 2] = static_cast<uint8_t>(crc >> 8);
    pmt[crcAt + 3] = static_cast<uint8_t>(crc);
    pmtBytes = static_cast<uint32_t>(crcAt + 4);
}

void CTSMuxer::ResetOutput() {
    if (output == nullptr) {
        return;
    }
    const bool sameBuffer = output->data.get() == filledData && output->capacity == filledCapacity;
    const uint32_t end = sameBuffer ? std::max(dirtyEnd, output->length) : output->capacity;
    std::memset(output->data.get(), 0xFF, std::min(end, output->capacity));
    filledData = output->data.get();
    filledCapacity = output->capacity;
    dirtyEnd = 0;
    output->length = 0;
}

void CTSMuxer::WriteVideo(const MediaBuffer& sample) {
    static constexpr Stream kVideo{kVideoPid, 0xE0, 0x80, false};
    if (sample.length == 0) {
        return;
    }
    // Sound that comes after this frame may still carry an earlier time (a late audio
    // queue): the clock must stay behind it too, unless it has fallen hopelessly behind.
    uint32_t lowest = sample.time;
    const int32_t audioBehind = Ahead(audioTime, sample.time);
    if (audioSeen && audioBehind > 0 && audioBehind < static_cast<int32_t>(kPcrJumpLimit)) {
        lowest = audioTime;
    }
    WriteSample(kVideo, sample, videoCC, sample.time, lowest);
}

void CTSMuxer::WriteAudio(const MediaBuffer& sample) {
    static constexpr Stream kAacAudio{kAudioPid, 0xC0, 0x84, true};
    static constexpr Stream kAc3Audio{kAudioPid, 0xBD, 0x84, true}; // private_stream_1
    const Stream& kAudio = ac3 ? kAc3Audio : kAacAudio;
    if (sample.length == 0) {
        return;
    }
    const uint32_t pts = audioTime;
    // Advanced even when the frame is cut, so later frames keep their place in time.
    audioTime += sample.time;
    audioSeen = true;
    // Sound is written only up to the time of the frame that follows it, so its own time
    // is the lowest still to come.
    WriteSample(kAudio, sample, audioCC, pts, pts);
}

bool CTSMuxer::HasRoom(uint32_t bytes) const {
    return output->length <= output->capacity && bytes <= output->capacity - output->length;
}

uint32_t CTSMuxer::ClockPackets(uint32_t target) const {
    if (!pcrStarted) {
        return 3;
    }
    const int32_t advance = Ahead(lastPcr, target);
    if (advance < static_cast<int32_t>(kPcrMinStep)) {
        return tablesPending ? 2 : 0;
    }
    if (advance > static_cast<int32_t>(kPcrJumpLimit)) {
        return 3;
    }
    // The same steps WriteClock takes, counted.
    uint32_t packets = 0;
    uint32_t pcr = lastPcr;
    uint32_t tables = lastTables;
    bool pending = tablesPending;
    for (;;) {
        const bool last = Ahead(pcr, target) <= static_cast<int32_t>(kPcrMaxGap);
        const uint32_t next = last ? target : pcr + kPcrMaxGap;
        if (pending || Ahead(tables, next) >= static_cast<int32_t>(kTablesInterval)) {
            packets += 2;
            tables = next;
            pending = false;
        }
        ++packets;
        pcr = next;
        if (last) {
            return packets;
        }
    }
}

void CTSMuxer::WriteClock(uint32_t target) {
    if (!pcrStarted) {
        lastPcr = target; // the first tables go out under the first clock
        PutTables(target);
        PutPcr(target, false);
        pcrStarted = true;
        return;
    }
    const int32_t advance = Ahead(lastPcr, target);
    if (advance < static_cast<int32_t>(kPcrMinStep)) {
        // Never back: the clock holds while time stamps catch up.
        if (tablesPending) {
            PutTables(lastPcr);
        }
        return;
    }
    if (advance > static_cast<int32_t>(kPcrJumpLimit)) {
        // A stall too long to bridge: tell the decoder to take the new clock as it is.
        PutTables(target);
        PutPcr(target, true);
        return;
    }
    // Each PCR is preceded by the tables when they are due at its time.
    for (;;) {
        const bool last = Ahead(lastPcr, target) <= static_cast<int32_t>(kPcrMaxGap);
        const uint32_t next = last ? target : lastPcr + kPcrMaxGap;
        if (tablesPending || Ahead(lastTables, next) >= static_cast<int32_t>(kTablesInterval)) {
            PutTables(next);
        }
        PutPcr(next, false);
        if (last) {
            return;
        }
    }
}

void CTSMuxer::PutTables(uint32_t at) {
    uint8_t* p = NextPacket();
    std::memcpy(p, kPat, sizeof kPat);
    p[3] = static_cast<uint8_t>(0x10 | patCC);
    patCC = (patCC + 1) & 0x0F;
    p = NextPacket();
    std::memcpy(p, pmt, pmtBytes);
    p[3] = static_cast<uint8_t>(0x10 | pmtCC);
    pmtCC = (pmtCC + 1) & 0x0F;
    tablesPending = false;
    lastTables = at;
}

void CTSMuxer::PutPcr(uint32_t pcr, bool discontinuity) {
    // The clock moves before the packet that carries it is stamped.
    lastPcr = pcr;
    atsResync = atsResync || discontinuity;
    uint8_t* p = NextPacket();
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>(kPcrPid >> 8);
    p[2] = static_cast<uint8_t>(kPcrPid);
    p[3] = 0x20; // adaptation field only; the counter does not move without payload
    p[4] = 183;
    p[5] = static_cast<uint8_t>((discontinuity ? 0x80 : 0x00) | 0x10);
    // program_clock_reference_base (33 bits, bit 32 always 0 here, as in the PTS),
    // six reserved bits, a zero extension.
    const uint64_t base = pcr;
    p[6] = static_cast<uint8_t>(base >> 25);
    p[7] = static_cast<uint8_t>(base >> 17);
    p[8] = static_cast<uint8_t>(base >> 9);
    p[9] = static_cast<uint8_t>(base >> 1);
    p[10] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E);
    p[11] = 0x00;
    std::memset(p + 12, 0xFF, kPacketSize - 12);
}

void CTSMuxer::WriteSample(const Stream& stream, const MediaBuffer& sample, uint8_t& cc,
                           uint32_t pts, uint32_t lowest) {
    if (output == nullptr || sample.length == 0 || sample.data == nullptr) {
        return;
    }
    // Time stamps go out kPcrLead ahead of the clock, which starts at the first one.
    const uint32_t target = lowest;
    // A sample whose first packet (and the clock and tables before it) does not fit is
    // dropped whole; its counter still moves on, so a receiver sees the gap.
    if (!HasRoom((ClockPackets(target) + 1) * stride)) {
        DebugOutput("OVERFLOW\n");
        cc = (cc + 1) & 0x0F;
        return;
    }
    WriteClock(target);
    uint32_t done = PutFirstPacket(stream, sample, cc, pts + kPcrLead);
    cc = (cc + 1) & 0x0F;
    while (done < sample.length) {
        if (!HasRoom(stride)) {
            DebugOutput("OVERFLOW\n");
            cc = (cc + 1) & 0x0F;
            return;
        }
        done += PutContinuationPacket(stream, sample, done, cc);
        cc = (cc + 1) & 0x0F;
    }
}

uint8_t* CTSMuxer::NextPacket() {
    uint8_t* p = output->data.get() + output->length;
    output->length += stride;
    dirtyEnd = std::max(dirtyEnd, output->length);
    if (stride == kPacketSize) {
        return p;
    }
    // The clock in 27 MHz ticks, 30 bits; after a discontinuity the stamps follow the new
    // clock as they would follow a real pause.
    const auto clock = static_cast<uint32_t>((static_cast<uint64_t>(lastPcr) * 300) & kAtsMask);
    uint32_t ats = clock;
    if (atsStarted && !atsResync) {
        const uint32_t next = (lastAts + kAtsStep) & kAtsMask;
        // Signed distance on the 30-bit circle: the clock never runs 2^29 ticks (20 s)
        // ahead of the stamps between two packets.
        const uint32_t ahead = (clock - next) & kAtsMask;
        ats = ahead != 0 && ahead < (1u << 29) ? clock : next;
    }
    atsStarted = true;
    atsResync = false;
    lastAts = ats;
    p[0] = static_cast<uint8_t>(ats >> 24); // copy_permission_indicator 00 in the top bits
    p[1] = static_cast<uint8_t>(ats >> 16);
    p[2] = static_cast<uint8_t>(ats >> 8);
    p[3] = static_cast<uint8_t>(ats);
    return p + kTimeStampSize;
}

uint32_t CTSMuxer::PutFirstPacket(const Stream& stream, const MediaBuffer& sample, uint8_t cc,
                                  uint32_t pts) {
    const uint32_t n = sample.length;
    uint8_t* p = NextPacket();
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>(0x40 | (stream.pid >> 8)); // payload_unit_start_indicator
    p[2] = static_cast<uint8_t>(stream.pid);
    uint32_t pesAt = kTsHeader;
    uint32_t first = kFirstPayload;
    if (n < kFirstPayload) {
        // The whole sample fits: an adaptation field pads it to the packet's end. Its flags
        // byte exists only when the field is longer than its length byte.
        const uint32_t afLength = kFirstPayload - 1 - n;
        p[3] = static_cast<uint8_t>(0x30 | cc);
        p[4] = static_cast<uint8_t>(afLength);
        if (afLength > 0) {
            p[5] = 0x00;
        }
        pesAt = kPacketSize - kPesHeader - n;
        first = n;
    } else {
        p[3] = static_cast<uint8_t>(0x10 | cc);
    }
    // PES header: start code, stream_id, PES_packet_length (0: unbounded), flags, PTS.
    uint8_t* pes = p + pesAt;
    const uint32_t pesLength = stream.boundedLength && n + 8 <= 0xFFFF ? n + 8 : 0;
    pes[0] = 0x00;
    pes[1] = 0x00;
    pes[2] = 0x01;
    pes[3] = stream.streamId;
    pes[4] = static_cast<uint8_t>(pesLength >> 8);
    pes[5] = static_cast<uint8_t>(pesLength);
    pes[6] = stream.pesFlags1;
    pes[7] = 0x80; // PTS only
    pes[8] = 0x05; // PES_header_data_length
    PutPts(pes + 9, pts);
    std::memcpy(p + kPacketSize - first, sample.data.get(), first);
    return first;
}

uint32_t CTSMuxer::PutContinuationPacket(const Stream& stream, const MediaBuffer& sample,
                                         uint32_t done, uint8_t cc) {
    const uint32_t m = std::min(kContinuationPayload, sample.length - done);
    uint8_t* p = NextPacket();
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>(stream.pid >> 8);
    p[2] = static_cast<uint8_t>(stream.pid);
    if (m < kContinuationPayload) {
        // A short last packet: the adaptation field takes up the slack.
        const uint32_t afLength = kContinuationPayload - 1 - m;
        p[3] = static_cast<uint8_t>(0x30 | cc);
        p[4] = static_cast<uint8_t>(afLength);
        if (afLength > 0) {
            p[5] = 0x00;
        }
    } else {
        p[3] = static_cast<uint8_t>(0x10 | cc);
    }
    std::memcpy(p + kPacketSize - m, sample.data.get() + done, m);
    return m;
}
