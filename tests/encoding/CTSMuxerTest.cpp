/*
 * Unit tests of the transport stream muxer that inspect the bytes it writes. A Fixture owns a 1
 * MiB output buffer and a muxer that has usually already emitted its tables, so each test sees
 * only what its own writes add. The tests cover packet layout (adaptation field stuffing, PES
 * header position), PTS encoding, continuity counters per PID, table and clock repetition, and
 * behaviour on empty input and on output overflow. ResetOutput must be called before each chunk;
 * the tests rely on it clearing length and refilling the buffer with 0xFF.
 */
#include "encoding/CTSMuxer.h"
#include "TsParse.h"

#include "platform/DebugOutput.h"

extern "C" {
#include <libavutil/bswap.h>
#include <libavutil/crc.h>
}

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint8_t kPat[] = {0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x11, 0x00,
                            0x01, 0xC1, 0x00, 0x00, 0x00, 0x00, 0xE0, 0x1F, 0x00,
                            0x01, 0xE1, 0x00, 0x24, 0xAC, 0x48, 0x84};
constexpr uint8_t kPmt[] = {0x47, 0x41, 0x00, 0x10, 0x00, 0x02, 0xB0, 0x1D, 0x00, 0x01,
                            0xC1, 0x00, 0x00, 0xF0, 0x01, 0xF0, 0x00, 0x1B, 0xF0, 0x11,
                            0xF0, 0x06, 0x28, 0x04, 0x64, 0x00, 0x29, 0xBF, 0x0F, 0xF0,
                            0x12, 0xF0, 0x00, 0xD3, 0xCC, 0x71, 0x54};

// A zero-length sample still gets a one-byte buffer, since Create is never asked for zero bytes;
// its length stays 0. The seed makes the bytes differ between samples.
MediaBufferPtr Sample(uint32_t n, uint32_t time, uint8_t seed = 1) {
    auto b = MediaBuffer::Create(n == 0 ? 1 : n);
    for (uint32_t i = 0; i < n; ++i) {
        b->data[i] = static_cast<uint8_t>(seed + i * 7);
    }
    b->length = n;
    b->time = time;
    return b;
}

// A muxer over its own output buffer, already past the tables.
struct Fixture {
    MediaBufferPtr out = MediaBuffer::Create(1 << 20);
    CTSMuxer mux;
    DeviceProfile profile{};

    // With skipTables, one throwaway 10-byte picture at time 0 consumes the first tables and clock
    // packet and takes video counter 0, so later output starts with the tested sample.
    explicit Fixture(bool skipTables = true) {
        mux.output = out.get();
        mux.Init(profile, 1920, 1080);
        if (skipTables) {
            mux.ResetOutput();
            mux.WriteVideo(*Sample(10, 0));
        }
        mux.ResetOutput();
    }
    std::vector<uint8_t> Bytes() const { return {out->data.get(), out->data.get() + out->length}; }
    // Without the tables and clock packets.
    std::vector<uint8_t> Samples() const { return tsparse::Elementary(Bytes()); }
};

// The inverted and byte-swapped CRC-32 matches the MPEG section CRC as the table stores it in its
// last four bytes.
uint32_t MpegCrc(const uint8_t* p, size_t n) {
    return av_bswap32(av_crc(av_crc_get_table(AV_CRC_32_IEEE), UINT32_MAX, p, n));
}

} // namespace

TEST(CTSMuxer, TablesCarryTheirCrc) {
    // The CRC runs from offset 5 to just before the table's final four bytes, which must equal the
    // result.
    EXPECT_EQ(MpegCrc(kPat + 5, 16), 0x24AC4884u);
    EXPECT_EQ(MpegCrc(kPmt + 5, 28), 0xD3CC7154u);
}

TEST(CTSMuxer, FirstChunkStartsWithPatPmtAndClockAClockOnlyChunkFollowsWithoutTables) {
    Fixture f(false);
    f.mux.WriteAudio(*Sample(100, 1920));
    f.mux.WriteVideo(*Sample(500, 3000));
    auto ts = f.Bytes();
    // PAT, PMT, PCR, audio, PCR (video 33 ms later), video in three.
    ASSERT_EQ(ts.size(), 188u * (3 + 1 + 1 + 3));
    EXPECT_EQ(0, std::memcmp(ts.data(), kPat, sizeof kPat));
    for (size_t i = sizeof kPat; i < 188; ++i) {
        ASSERT_EQ(ts[i], 0xFF) << i;
    }
    EXPECT_EQ(0, std::memcmp(ts.data() + 188, kPmt, sizeof kPmt));
    for (size_t i = 188 + sizeof kPmt; i < 376; ++i) {
        ASSERT_EQ(ts[i], 0xFF) << i;
    }
    // An adaptation-field-only packet on the PCR PID, PCR 0, nothing else in it.
    const uint8_t pcr[] = {0x47, 0x10, 0x01, 0x20, 183, 0x10, 0, 0, 0, 0, 0x7E, 0};
    EXPECT_EQ(0, std::memcmp(ts.data() + 376, pcr, sizeof pcr));
    for (size_t i = 376 + sizeof pcr; i < 564; ++i) {
        ASSERT_EQ(ts[i], 0xFF) << i;
    }
    EXPECT_EQ(tsparse::Parse(ts.data() + 564).pid, CTSMuxer::kAudioPid);
    EXPECT_EQ(tsparse::Parse(ts.data() + 752).pid, CTSMuxer::kPcrPid);
    EXPECT_EQ(tsparse::Parse(ts.data() + 940).pid, CTSMuxer::kVideoPid);

    // 20 ms later: no tables yet, and the PAT's counter moves when they come again.
    f.mux.ResetOutput();
    // Video at 4800 is 1800 ticks (20 ms) after the last picture, so no table repetition is due
    // yet.
    f.mux.WriteAudio(*Sample(100, 1920));
    f.mux.WriteVideo(*Sample(500, 4800));
    ts = f.Bytes();
    for (size_t at = 0; at < ts.size(); at += 188) {
        EXPECT_NE(tsparse::Parse(ts.data() + at).pid, 0);
        EXPECT_NE(tsparse::Parse(ts.data() + at).pid, 0x100);
    }
    // Once 50 ms of clock have passed, the tables come again with their counters moved on.
    f.mux.ResetOutput();
    f.mux.WriteAudio(*Sample(100, 1920));
    f.mux.WriteAudio(*Sample(100, 1920));
    // At 9000 ticks, 100 ms have passed since the first tables, more than the 50 ms repetition
    // interval; the first tables took counter 0 on each table PID, so the repeats carry 1.
    f.mux.WriteVideo(*Sample(500, 9000));
    ts = f.Bytes();
    std::vector<tsparse::Packet> tables;
    for (size_t at = 0; at < ts.size(); at += 188) {
        const auto k = tsparse::Parse(ts.data() + at);
        if (k.pid == 0 || k.pid == 0x100) {
            tables.push_back(k);
        }
    }
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables[0].pid, 0);
    EXPECT_EQ(tables[0].cc, 1);
    EXPECT_EQ(tables[1].pid, 0x100);
    EXPECT_EQ(tables[1].cc, 1);
}

struct LayoutCase {
    uint32_t n;
    bool audio;
    uint32_t packets;
    int firstAf;    // adaptation_field_length of the first packet, -1 none
    int lastAf;     // of the last packet (when more than one)
    uint32_t pesAt; // offset of the PES header in the first packet
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << (c.audio ? "audio " : "video ") << c.n << " bytes";
}

class CTSMuxerLayout : public ::testing::TestWithParam<LayoutCase> {};

// For the first packet, 184 payload bytes minus the 14-byte PES header minus the sample size gives
// the stuffing; an audio sample of 100 bytes leaves 70, so the adaptation field length is 69 and
// the PES header starts at 4 + 1 + 69 = 74.
TEST_P(CTSMuxerLayout, PacketsHoldTheSampleAsTheLayoutSays) {
    const LayoutCase c = GetParam();
    Fixture f;
    auto s = Sample(c.n, c.audio ? 1920 : 123456, 5);
    c.audio ? f.mux.WriteAudio(*s) : f.mux.WriteVideo(*s);
    const auto ts = f.Samples();
    ASSERT_EQ(ts.size(), 188u * c.packets);

    const auto first = tsparse::Parse(ts.data());
    EXPECT_EQ(ts[0], 0x47);
    EXPECT_EQ(ts[1], 0x50);
    // Byte 1 carries the start flag and the high PID bits, so packets on PIDs 0x1011 and 0x1012
    // start with 0x50.
    EXPECT_EQ(ts[2], c.audio ? 0x12 : 0x11);
    EXPECT_EQ(first.afLength, c.firstAf);
    if (c.firstAf > 0) {
        EXPECT_EQ(ts[5], 0x00); // flags
    }
    const uint8_t* pes = ts.data() + c.pesAt;
    const uint8_t video[] = {0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 0x05};
    uint8_t audio[] = {
        0,    0,    1,   0xC0, static_cast<uint8_t>((c.n + 8) >> 8), static_cast<uint8_t>(c.n + 8),
        0x84, 0x80, 0x05};
    EXPECT_EQ(0, std::memcmp(pes, c.audio ? audio : video, 9));
    EXPECT_EQ(pes[9] & 0xF1, 0x21); // '0010' prefix and marker

    if (c.packets > 1) {
        const auto last = tsparse::Parse(ts.data() + 188 * (c.packets - 1));
        // Only the first packet of a PES has the start flag, so later packets have byte 1 equal to
        // 0x10.
        EXPECT_EQ(ts[188 * (c.packets - 1) + 1], 0x10);
        EXPECT_EQ(last.afLength, c.lastAf);
    }
    // Stuffing is all 0xFF, and the payload reassembles to the sample.
    for (uint32_t k = 0; k < c.packets; ++k) {
        const auto pk = tsparse::Parse(ts.data() + 188 * k);
        const uint32_t stuffFrom = pk.afLength > 0 ? 6 : 5;
        const uint32_t stuffTo = k == 0 ? c.pesAt : pk.payloadAt;
        // Stuffing runs from after the flags byte to the payload; a packet with no adaptation
        // field, or with length 0, has no stuffing to check.
        for (uint32_t i = stuffFrom; pk.afLength > 0 && i < stuffTo; ++i) {
            ASSERT_EQ(pk.p[i], 0xFF) << "packet " << k << " byte " << i;
        }
    }
    const auto pesList = tsparse::Reassemble(ts);
    ASSERT_EQ(pesList.size(), 1u);
    EXPECT_EQ(pesList[0].payload, std::vector<uint8_t>(s->data.get(), s->data.get() + c.n));
    EXPECT_EQ(pesList[0].pts, (c.audio ? 0u : 123456u) + CTSMuxer::kPcrLead);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, CTSMuxerLayout,
    ::testing::Values(LayoutCase{100, true, 1, 69, 0, 74}, LayoutCase{169, true, 1, 0, 0, 5},
                      LayoutCase{168, false, 1, 1, 0, 6}, LayoutCase{170, false, 1, -1, 0, 4},
                      LayoutCase{354, false, 2, -1, -1, 4}, LayoutCase{355, true, 3, -1, 182, 4},
                      LayoutCase{353, false, 2, -1, 0, 4}, LayoutCase{1, true, 1, 168, 0, 173},
                      LayoutCase{5000, false, 28, -1, 137, 4}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) {
        return std::string(info.param.audio ? "audio" : "video") + std::to_string(info.param.n);
    });

TEST(CTSMuxer, PtsBitsFollowTheTimeStamp) {
    Fixture f;
    // Subtracting the lead makes the PTS 0xFEDCBA98, which uses bit 31, so the top-bit handling is
    // exercised.
    const uint32_t t = 0xFEDCBA98 - CTSMuxer::kPcrLead; // written with all 32 bits in use
    f.mux.WriteVideo(*Sample(400, t));
    const auto ts = f.Samples();
    const auto pes = tsparse::Reassemble(ts);
    ASSERT_EQ(pes.size(), 1u);
    EXPECT_EQ(pes[0].pts, 0xFEDCBA98);
    // 400 bytes span several packets, so the first has no adaptation field: 4 header bytes, then 9
    // PES bytes reach the PTS.
    const uint8_t* p = ts.data() + 4 + 9;
    EXPECT_EQ(p[0] & 0xF0, 0x20);
    // PTS bit 32 of this 32-bit stamp must be 0, and bytes 2 and 4 of the PTS end with the marker
    // bits.
    EXPECT_EQ(p[0] & 0x08, 0x00); // PTS bit 32
    EXPECT_EQ(p[2] & 1, 1);
    EXPECT_EQ(p[4] & 1, 1);
}

TEST(CTSMuxer, ContinuityCounterWrapsPerPid) {
    Fixture f;
    std::vector<int> video;
    std::vector<int> audio;
    uint32_t time = 0;
    for (int chunk = 0; chunk < 12; ++chunk) {
        f.mux.ResetOutput();
        // 400 + 14 = 414 bytes take three packets and 200 + 14 = 214 take two, so the counts reach
        // 36 and 24 and each 4-bit counter wraps past 15.
        f.mux.WriteAudio(*Sample(400, 1920));         // 3 packets
        f.mux.WriteVideo(*Sample(200, time += 3000)); // 2 packets
        const auto ts = f.Samples();
        for (size_t at = 0; at < ts.size(); at += 188) {
            const auto k = tsparse::Parse(ts.data() + at);
            (k.pid == CTSMuxer::kVideoPid ? video : audio).push_back(k.cc);
        }
    }
    ASSERT_EQ(audio.size(), 36u);
    ASSERT_EQ(video.size(), 24u);
    // The fixture's table-skipping video sample took counter 0.
    for (size_t i = 0; i < video.size(); ++i) {
        // Video counters start at 1 and wrap at 16, so the 16th packet carries 0.
        EXPECT_EQ(video[i], int((i + 1) % 16)) << i;
    }
    for (size_t i = 0; i < audio.size(); ++i) {
        EXPECT_EQ(audio[i], int(i % 16)) << i;
    }
}

TEST(CTSMuxer, AudioPtsAddsUpFrameDurations) {
    Fixture f;
    for (int i = 0; i < 5; ++i) {
        f.mux.WriteAudio(*Sample(300, 1920));
    }
    // An empty sample neither writes a PES nor advances the summed audio time, so six stamps stay
    // consecutive.
    f.mux.WriteAudio(*Sample(0, 1920)); // empty: ignored, time does not move
    f.mux.WriteAudio(*Sample(300, 1920));
    const auto pes = tsparse::Reassemble(f.Bytes());
    ASSERT_EQ(pes.size(), 6u);
    for (size_t i = 0; i < pes.size(); ++i) {
        EXPECT_EQ(pes[i].pts, 1920u * i + CTSMuxer::kPcrLead);
        EXPECT_EQ(pes[i].streamId, 0xC0);
    }
}

TEST(CTSMuxer, EmptySamplesWriteNothing) {
    Fixture f;
    f.mux.WriteVideo(*Sample(0, 3000));
    f.mux.WriteAudio(*Sample(0, 1920));
    // Empty samples produce no PES and no clock packet: the output stays at length 0.
    EXPECT_EQ(f.out->length, 0u);
}

TEST(CTSMuxer, OverflowCutsTheSampleAndNeverWritesPastCapacity) {
    std::vector<std::string> said;
    SetDebugCapture([&](const std::string& s) { said.push_back(s); });
    struct Row {
        uint32_t capacity;
        bool tables;
        uint32_t expectLength;
    };
    // Room for: tables, clock and one packet; not even the tables; tables and clock but not
    // the first packet; after the tables, the clock and one packet.
    for (const Row r : {Row{188 * 4 + 100, true, 188 * 4}, Row{300, true, 0},
                        Row{188 * 3 + 100, true, 0}, Row{188 * 2 + 50, false, 188 * 2}}) {
        said.clear();
        constexpr uint32_t kRoom = 4096;
        auto out = MediaBuffer::Create(kRoom);
        CTSMuxer mux;
        mux.output = out.get();
        DeviceProfile profile{};
        mux.Init(profile, 0, 0);
        if (!r.tables) {
            mux.ResetOutput();
            mux.WriteVideo(*Sample(1, 0));
        }
        // A guard zone right after the capacity catches any write past it.
        out->capacity = r.capacity;
        std::memset(out->data.get() + r.capacity, 0xAB, kRoom - r.capacity);
        mux.ResetOutput();
        mux.WriteVideo(*Sample(2000, 3000));
        EXPECT_EQ(out->length, r.expectLength) << r.capacity;
        // Each overflow reports OVERFLOW exactly once through the debug output.
        EXPECT_EQ(said, std::vector<std::string>{"OVERFLOW\n"}) << r.capacity;
        for (uint32_t i = r.capacity; i < kRoom; ++i) {
            ASSERT_EQ(out->data[i], 0xAB) << "written past capacity at " << i;
        }
        // The next sample starts normally in a new chunk.
        out->capacity = kRoom;
        mux.ResetOutput();
        mux.WriteVideo(*Sample(100, 6000));
        ASSERT_GE(out->length, 188u);
        // A 100-byte sample fits in one packet, so a start flag on the last packet shows the cut
        // sample did not continue into this chunk.
        EXPECT_TRUE(tsparse::Parse(out->data.get() + out->length - 188).start);
    }
    SetDebugCapture({});
}

TEST(CTSMuxer, ResetLeavesTheWholeBufferFilledWithFF) {
    Fixture f;
    const auto allFF = [&] {
        for (uint32_t i = 0; i < f.out->capacity; ++i) {
            if (f.out->data[i] != 0xFF) {
                return false;
            }
        }
        return true;
    };
    // 50000 bytes fill far more of the buffer than the later 100-byte audio, so a refill covering
    // only the last chunk would leave old bytes behind.
    f.mux.WriteVideo(*Sample(50000, 3000, 9)); // a large chunk, then a small one
    f.mux.ResetOutput();
    EXPECT_EQ(f.out->length, 0u);
    EXPECT_TRUE(allFF());
    f.mux.WriteAudio(*Sample(100, 1920));
    f.mux.ResetOutput();
    EXPECT_TRUE(allFF());
    // Another buffer (or capacity) gets a fill of its own.
    auto other = MediaBuffer::Create(4096);
    std::memset(other->data.get(), 0, 4096);
    f.out->capacity = 1000;
    f.mux.output = other.get();
    // Switching output to a buffer that is zero-filled must refill that whole buffer, not just the
    // 1000 bytes set as the old buffer's capacity.
    f.mux.ResetOutput();
    for (uint32_t i = 0; i < 4096; ++i) {
        ASSERT_EQ(other->data[i], 0xFF) << i;
    }
}
