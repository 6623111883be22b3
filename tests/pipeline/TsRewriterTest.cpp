/*
 * Checks TsRewriter, which renumbers the continuity counters of transport stream packets per PID
 * and sets the discontinuity indicator on the first PCR after MarkDiscontinuity. It also checks
 * the static scans for a key frame, a leading PAT and the PAT and PMT packets. Packets are built
 * by hand and rewritten in place. One rewriter keeps its counters across calls to Rewrite, so
 * chunks must be passed in stream order. Each scan runs on plain 188-byte packets and on 192-byte
 * packets that carry a 4-byte prefix.
 */
#include "pipeline/TsRewriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// One 188-byte packet: PID, payload or not, a PCR in an adaptation field or not, and the
// counter the shared stream gave it.
std::vector<uint8_t> Packet(uint16_t pid, bool payload, bool pcr, uint8_t cc,
                            const std::vector<uint8_t>& bytes = {}, bool start = false) {
    // The 0xFF fill stands in for payload bytes that were not given, so a test can tell untouched
    // bytes from written ones.
    std::vector<uint8_t> p(188, 0xFF);
    p[0] = 0x47;
    // Byte 1 holds the payload unit start bit 0x40 and the high bits of the PID.
    p[1] = static_cast<uint8_t>((start ? 0x40 : 0) | (pid >> 8));
    p[2] = static_cast<uint8_t>(pid & 0xFF);
    size_t at = 4;
    uint8_t afc = payload ? 0x10 : 0;
    // A PCR needs an adaptation field, and so does a packet without payload, whose field must fill
    // the packet. Length 7 leaves room for the flags byte and six PCR bytes, and 183 is 188 minus
    // the 4-byte header and the length byte.
    if (pcr || !payload) {
        afc |= 0x20;
        p[4] = payload ? 7 : 183;
        // 0x10 in the flags byte is the PCR flag; the PCR bytes themselves stay 0xFF.
        p[5] = pcr ? 0x10 : 0x00;
        // The payload starts after the length byte and the field: 5 + 7 = 12 when there is a PCR.
        at = 5 + p[4];
    }
    p[3] = static_cast<uint8_t>(afc | (cc & 0x0F));
    if (payload) {
        // Copies only what fits, so a long sample is cut short rather than running past the
        // packet.
        std::memcpy(p.data() + at, bytes.data(), std::min(bytes.size(), 188 - at));
    }
    return p;
}

void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& p) {
    to.insert(to.end(), p.begin(), p.end());
}

TEST(TsRewriter, EachReaderCountsFromZeroPerPidAndOnlyPacketsWithPayloadCount) {
    // The shared stream's counters are wherever its start left them.
    std::vector<uint8_t> ts;
    Append(ts, Packet(0x0000, true, false, 9));
    Append(ts, Packet(0x1011, true, false, 4));
    Append(ts, Packet(0x1001, false, true, 4)); // PCR only: no payload, counter stays
    Append(ts, Packet(0x1011, true, false, 5));
    Append(ts, Packet(0x1012, true, false, 15));
    Append(ts, Packet(0x1001, false, true, 4));
    TsRewriter rewriter;
    rewriter.Rewrite(ts.data(), ts.size());
    // Trace: PID 0 and PID 0x1011 start at 0. The PCR-only 0x1001 packet has no payload and gets
    // 0. The second 0x1011 packet gets 1. PID 0x1012 starts at 0 although its input counter was
    // 15.
    const int expected[] = {0, 0, 0, 1, 0, 0};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(ts[i * 188 + 3] & 0x0F, expected[i]) << i;
    }
    // The next chunk goes on from there, and wraps at 16.
    std::vector<uint8_t> next;
    for (int i = 0; i < 16; ++i) {
        Append(next, Packet(0x1011, true, false, 0));
    }
    rewriter.Rewrite(next.data(), next.size());
    // PID 0x1011 has already used 0 and 1, so this chunk starts at 2, and the sixteenth packet
    // gets (2 + 15) mod 16 = 1.
    EXPECT_EQ(next[3] & 0x0F, 2);
    EXPECT_EQ(next[15 * 188 + 3] & 0x0F, 1);
}

TEST(TsRewriter, AfterASkipTheNextPcrCarriesTheDiscontinuityIndicator) {
    std::vector<uint8_t> ts;
    Append(ts, Packet(0x1011, true, false, 0));
    Append(ts, Packet(0x1001, false, true, 0));
    Append(ts, Packet(0x1001, false, true, 0));
    TsRewriter rewriter;
    rewriter.MarkDiscontinuity();
    rewriter.Rewrite(ts.data(), ts.size());
    // Byte 5 of a payload-only packet is payload, so the flag may be set only where an adaptation
    // field exists.
    EXPECT_EQ(ts[5], 0xFF); // no adaptation field there: its payload is left alone
    // 0x80 in the adaptation field flags is the discontinuity indicator.
    EXPECT_EQ(ts[1 * 188 + 5] & 0x80, 0x80);
    EXPECT_EQ(ts[2 * 188 + 5] & 0x80, 0); // only the first PCR after the skip
    EXPECT_FALSE(rewriter.DiscontinuityDue());
}

TEST(TsRewriter, KeyFramesAndTablesAreFoundInBothPacketForms) {
    const std::vector<uint8_t> idr = {0,    0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1,    0x67,
                                      0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88};
    const std::vector<uint8_t> pslice = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x41, 0x9A};
    const std::vector<uint8_t> pat = {0x00, 0x00, 0xB0, 0x0D};
    const std::vector<uint8_t> pmt = {0x00, 0x02, 0xB0, 0x17};
    for (const uint32_t size : {188u, 192u}) {
        SCOPED_TRACE(size);
        const auto form = [&](const std::vector<uint8_t>& p) {
            std::vector<uint8_t> out(size - 188, 0x11); // the arrival time stamp
            Append(out, p);
            return out;
        };
        std::vector<uint8_t> key;
        Append(key, form(Packet(0x0000, true, false, 0, pat, true)));
        Append(key, form(Packet(0x1000, true, false, 0, pmt, true)));
        Append(key, form(Packet(0x1011, true, false, 0, idr, true)));
        std::vector<uint8_t> delta;
        Append(delta, form(Packet(0x1011, true, false, 0, pslice, true)));
        EXPECT_TRUE(TsRewriter::HasKeyFrame(key.data(), key.size(), size));
        EXPECT_FALSE(TsRewriter::HasKeyFrame(delta.data(), delta.size(), size));
        EXPECT_TRUE(TsRewriter::StartsWithPat(key.data(), key.size(), size));
        EXPECT_FALSE(TsRewriter::StartsWithPat(delta.data(), delta.size(), size));
        std::string foundPat;
        std::string foundPmt;
        TsRewriter::FindTables(key.data(), key.size(), size, foundPat, foundPmt);
        EXPECT_EQ(foundPat.size(), size);
        EXPECT_EQ(foundPmt.size(), size);
        // Byte 2 after the prefix is the PID's low byte, and 0x00 tells the 0x1000 packet apart
        // from the 0x1011 one.
        EXPECT_EQ(static_cast<uint8_t>(foundPmt[size - 188 + 2]), 0x00); // PID 0x1000
        // The time stamps stay; the counters are rewritten behind them.
        TsRewriter rewriter(size);
        // Gives the PAT packet a nonzero counter, so a reset to 0 shows that the rewrite looked
        // past the prefix.
        key[size - 188 + 3] |= 0x07;
        rewriter.Rewrite(key.data(), key.size());
        // The first byte is the prefix in the 192-byte form and the sync byte otherwise; the
        // rewrite touches neither.
        EXPECT_EQ(key[0], size == 192 ? 0x11 : 0x47);
        EXPECT_EQ(key[size - 188 + 3] & 0x0F, 0);
    }
}

} // namespace
