/*
 * Tests CAVCSkipPicture and the CAVC bit reader and writer on Annex B access units built here.
 * ParameterSets writes an SPS and a PPS, AppendSlice writes a slice header followed by a fixed
 * payload, and Slices splits a buffer on start codes and reads back each slice's header fields and
 * payload. The first test mixes encoder pictures with made-up ones and checks that Renumber
 * rewrites frame_num so numbering runs on through made-up pictures, wraps at MaxFrameNum and
 * restarts at each IDR. The second test covers streams that get no made-up pictures, and the third
 * covers Exp-Golomb round trips and escaping.
 */
#include "encoding/CAVCSkipPicture.h"
#include "encoding/CAVCBitReader.h"
#include "encoding/CAVCBitWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Stream parameters as an encoder would write them (Baseline, frame pictures, CAVLC).
struct Params {
    // frame_num is written with this many bits, so MaxFrameNum is 1 << log2MaxFrameNum; for
    // example, 4 allows values 0 to 15.
    uint32_t log2MaxFrameNum;
    // Written as pic_order_cnt_type; when it is 0 the SPS carries one more field, and the second
    // test shows such streams get no made-up pictures.
    uint32_t pocType;
    // Frame size in macroblocks; the SPS stores each dimension minus one.
    uint32_t widthMbs;
    uint32_t heightMbs;
    // Goes into the PPS as deblocking_filter_control_present_flag.
    bool deblockingControl;
    uint32_t refFrames = 1; // max_num_ref_frames
};

// Writes a four-byte start code and the one-byte NAL header, then the RBSP with emulation
// prevention bytes inserted, so no start code can appear inside the payload.
void AppendNal(std::vector<uint8_t>& au, uint8_t header, const CAVCBitWriter& w) {
    static constexpr uint8_t kStart[] = {0, 0, 0, 1};
    au.insert(au.end(), std::begin(kStart), std::end(kStart));
    au.push_back(header);
    CAVCBitWriter::Escape(w.Bytes().data(), w.Bytes().size(), au);
}

std::vector<uint8_t> ParameterSets(const Params& p) {
    std::vector<uint8_t> au;
    CAVCBitWriter sps;
    // SPS fields in H.264 order: profile 66, constraint flags, level, then sps id 0, after which
    // only the fields listed in Params vary.
    sps.U(8, 66);
    sps.U(8, 0xC0);
    sps.U(8, 41);
    sps.Ue(0);
    sps.Ue(p.log2MaxFrameNum - 4);
    sps.Ue(p.pocType);
    if (p.pocType == 0) {
        sps.Ue(2);
    }
    sps.Ue(p.refFrames);
    sps.Flag(false);
    sps.Ue(p.widthMbs - 1);
    sps.Ue(p.heightMbs - 1);
    sps.Flag(true); // frame_mbs_only_flag
    sps.Flag(true);
    sps.Flag(false);
    sps.Flag(false);
    sps.TrailingBits();
    // The low five bits of the header give the NAL type: 0x67 is 7 (SPS), 0x68 is 8 (PPS), 0x65 is
    // 5 (IDR slice) and 0x41 is 1 (non-IDR slice).
    AppendNal(au, 0x67, sps);
    CAVCBitWriter pps;
    pps.Ue(0);
    pps.Ue(0);
    pps.Flag(false); // CAVLC
    pps.Flag(false);
    pps.Ue(0);
    pps.Ue(0);
    pps.Ue(0);
    pps.Flag(false);
    pps.U(2, 0);
    pps.Se(0);
    pps.Se(0);
    pps.Se(0);
    pps.Flag(p.deblockingControl);
    pps.Flag(false);
    pps.Flag(false);
    pps.TrailingBits();
    AppendNal(au, 0x68, pps);
    return au;
}

// A slice as the encoder numbers it; its payload after the header holds bytes that need
// emulation prevention, which must come through the renumbering intact.
void AppendSlice(std::vector<uint8_t>& au, const Params& p, bool idr, uint32_t firstMb,
                 uint32_t frameNum) {
    CAVCBitWriter w;
    w.Ue(firstMb);
    w.Ue(idr ? 7 : 5);
    w.Ue(0);
    w.U(static_cast<int>(p.log2MaxFrameNum), frameNum);
    if (idr) {
        w.Ue(0); // idr_pic_id
    }
    // This payload holds 00 00 01, 00 00 03 and 00 00 00, which Escape must protect and Renumber
    // must pass through intact.
    for (uint32_t b : {0u, 0u, 1u, 0u, 0u, 3u, 0u, 0u, 0u, 2u}) {
        w.U(8, b);
    }
    w.TrailingBits();
    AppendNal(au, idr ? 0x65 : 0x41, w);
}

struct Slice {
    int type;
    uint32_t firstMb;
    uint32_t frameNum;
    std::vector<uint8_t> tail; // the ten RBSP bytes after frame_num (and idr_pic_id)
};

std::vector<Slice> Slices(const std::vector<uint8_t>& au, const Params& p) {
    std::vector<Slice> slices;
    // A four-byte start code is matched one byte later, at its 00 00 01.
    for (size_t i = 0; i + 3 < au.size(); ++i) {
        if (au[i] != 0 || au[i + 1] != 0 || au[i + 2] != 1) {
            continue;
        }
        size_t end = i + 3;
        // A NAL ends where the next 00 00 00 or 00 00 01 begins.
        while (end + 2 < au.size() && !(au[end] == 0 && au[end + 1] == 0 && au[end + 2] <= 1)) {
            ++end;
        }
        // With no later start code, the NAL runs to the end of the buffer.
        if (end + 2 >= au.size()) {
            end = au.size();
        }
        const int type = au[i + 3] & 0x1F;
        // Only slice NALs are parsed; the delimiter, SPS and PPS are stepped over.
        if (type == 1 || type == 5) {
            const auto rbsp = CAVCBitReader::Unescape(au.data() + i + 4, end - i - 4);
            CAVCBitReader r(rbsp.data(), rbsp.size());
            Slice s{type, r.Ue(), 0, {}};
            // Skips slice_type and pps id.
            r.Ue();
            r.Ue();
            s.frameNum = r.U(static_cast<int>(p.log2MaxFrameNum));
            if (type == 5) {
                r.Ue();
            }
            EXPECT_FALSE(r.Failed());
            for (int b = 0; b < 10; ++b) {
                s.tail.push_back(static_cast<uint8_t>(r.U(8)));
            }
            slices.push_back(s);
        }
        // The loop's ++i then lands on the next start code.
        i = end - 1;
    }
    return slices;
}

// Pictures in order: 'I' an IDR picture, 'P' a P picture of the encoder, 's' a made-up one.
TEST(CAVCSkipPicture, FrameNumbersRunOnThroughMadeUpPicturesWrapsAndIdrs) {
    struct Case {
        const char* name;
        Params params;
        uint32_t slicesPerPicture;
        std::string pictures;
    };
    // In the first case MaxFrameNum is 16: the 37 pictures after the IDR at 0 bring frame_num to
    // 36 mod 16 = 4, wrapping at 16 and at 32.
    const Case cases[] = {
        {"max 16, wraps twice", {4, 2, 4, 3, true}, 1, "IPssPsssssssPPsssssssssssPssssssssPPP"},
        {"max 32, three slices per picture",
         {5, 2, 10, 6, false},
         3,
         "IPPsssPIsPssssssssssssssssssssssssssssssssPIPsP"},
        {"IDR right after made-up pictures", {4, 2, 2, 2, true}, 2, "IsssIsPIPPPPsIs"},
    };
    for (const Case& c : cases) {
        const uint32_t maxFrameNum = 1u << c.params.log2MaxFrameNum;
        CAVCSkipPicture skip;
        // A fresh instance has seen no picture to base a made-up picture on.
        EXPECT_FALSE(skip.CanSkip()) << c.name;
        uint32_t encoderCount = 0; // the encoder's own numbering: it sees no made-up picture
        uint32_t expected = 0;
        std::vector<uint8_t> out;
        for (size_t k = 0; k < c.pictures.size(); ++k) {
            const char kind = c.pictures[k];
            const std::string at = std::string(c.name) + ", picture " + std::to_string(k);
            // Every unit starts with an access unit delimiter (type 9); the check below expects
            // these six bytes to be copied unchanged.
            std::vector<uint8_t> au = {0, 0, 0, 1, 0x09, 0x30};
            if (kind == 's') {
                // Cleared so Slices sees only the made-up picture.
                out.clear();
                ASSERT_TRUE(skip.AppendSkip(out)) << at;
                // Each made-up picture takes the next frame_num; after 15 with MaxFrameNum 16 it
                // gets 0.
                expected = (expected + 1) % maxFrameNum;
                const auto slices = Slices(out, c.params);
                ASSERT_EQ(slices.size(), 1u) << at;
                EXPECT_EQ(slices[0].type, 1) << at;
                EXPECT_EQ(slices[0].frameNum, expected) << at;
                EXPECT_EQ(skip.FrameNum(), expected) << at;
                continue;
            }
            const bool idr = kind == 'I';
            // The encoder numbers only its own pictures. For "IPssP" it writes 0, 1, 2, but the
            // output must read 0, 1, 4 because the two made-up pictures took 2 and 3.
            encoderCount = idr ? 0 : (encoderCount + 1) % maxFrameNum;
            expected = idr ? 0 : (expected + 1) % maxFrameNum;
            if (idr) {
                const auto sets = ParameterSets(c.params);
                au.insert(au.end(), sets.begin(), sets.end());
            }
            const uint32_t mbs = c.params.widthMbs * c.params.heightMbs;
            for (uint32_t s = 0; s < c.slicesPerPicture; ++s) {
                // Spreads slices evenly: 60 macroblocks in 3 slices start at 0, 20 and 40.
                AppendSlice(au, c.params, idr, s * mbs / c.slicesPerPicture, encoderCount);
            }
            ASSERT_TRUE(skip.Renumber(au.data(), au.size(), out)) << at;
            EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 6),
                      std::vector<uint8_t>(au.begin(), au.begin() + 6))
                << at;
            const auto slices = Slices(out, c.params);
            ASSERT_EQ(slices.size(), c.slicesPerPicture) << at;
            for (uint32_t s = 0; s < c.slicesPerPicture; ++s) {
                EXPECT_EQ(slices[s].type, idr ? 5 : 1) << at;
                EXPECT_EQ(slices[s].firstMb, s * mbs / c.slicesPerPicture) << at;
                EXPECT_EQ(slices[s].frameNum, expected) << at << ", slice " << s;
                // The payload after the rewritten header must be unchanged.
                EXPECT_EQ(slices[s].tail, (std::vector<uint8_t>{0, 0, 1, 0, 0, 3, 0, 0, 0, 2}))
                    << at;
            }
            // Once a P-capable stream has been seen, a made-up picture may follow.
            EXPECT_TRUE(skip.CanSkip()) << at;
        }
    }
}

TEST(CAVCSkipPicture, StreamsItCannotDescribeGetNoMadeUpPictures) {
    const Params pocType0{4, 0, 4, 3, true};
    CAVCSkipPicture skip;
    std::vector<uint8_t> au = ParameterSets(pocType0);
    AppendSlice(au, pocType0, true, 0, 0);
    std::vector<uint8_t> out;
    // The picture is still passed on; only skipping is refused.
    EXPECT_TRUE(skip.Renumber(au.data(), au.size(), out));
    EXPECT_FALSE(skip.CanSkip());
    EXPECT_FALSE(skip.AppendSkip(out));

    // With more than one reference frame the encoder's next P picture may predict from an
    // older picture than the made-up one, whose frame_num the count no longer matches.
    for (uint32_t refs : {2u, 3u, 16u}) {
        const Params moreRefs{4, 2, 4, 3, true, refs};
        CAVCSkipPicture s;
        std::vector<uint8_t> unit = ParameterSets(moreRefs);
        AppendSlice(unit, moreRefs, true, 0, 0);
        EXPECT_TRUE(s.Renumber(unit.data(), unit.size(), out)) << refs;
        EXPECT_FALSE(s.CanSkip()) << refs;
        EXPECT_FALSE(s.AppendSkip(out)) << refs;
    }

    // A P picture before any parameter set cannot be numbered: it goes out as it came.
    CAVCSkipPicture fresh;
    std::vector<uint8_t> p = {0, 0, 0, 1, 0x09, 0x30};
    AppendSlice(p, pocType0, false, 0, 1);
    // Without a parameter set, Renumber returns false and copies the unit through unchanged.
    EXPECT_FALSE(fresh.Renumber(p.data(), p.size(), out));
    EXPECT_EQ(out, p);
    EXPECT_FALSE(fresh.CanSkip());
}

TEST(CAVCBitCodes, ExpGolombRoundTripsAndEscapingRemovesStartCodes) {
    CAVCBitWriter w;
    // The values cover Exp-Golomb codes of many lengths, up to 2^20.
    const uint32_t values[] = {0, 1, 2, 3, 7, 8, 255, 8159, 65535, 1u << 20};
    const int32_t signedValues[] = {0, 1, -1, 2, -2, 1000, -1000};
    for (uint32_t v : values) {
        w.Ue(v);
    }
    for (int32_t v : signedValues) {
        w.Se(v);
    }
    w.U(24, 0); // three zero bytes in a row must be escaped
    w.U(8, 1);
    w.TrailingBits();
    std::vector<uint8_t> escaped;
    CAVCBitWriter::Escape(w.Bytes().data(), w.Bytes().size(), escaped);
    // After escaping, no 00 00 followed by 00, 01 or 02 may remain.
    for (size_t i = 0; i + 2 < escaped.size(); ++i) {
        EXPECT_FALSE(escaped[i] == 0 && escaped[i + 1] == 0 && escaped[i + 2] <= 2) << i;
    }
    const auto rbsp = CAVCBitReader::Unescape(escaped.data(), escaped.size());
    EXPECT_EQ(rbsp, w.Bytes());
    CAVCBitReader r(rbsp.data(), rbsp.size());
    for (uint32_t v : values) {
        EXPECT_EQ(r.Ue(), v);
    }
    for (int32_t v : signedValues) {
        EXPECT_EQ(r.Se(), v);
    }
    EXPECT_EQ(r.U(24), 0u);
    EXPECT_EQ(r.U(8), 1u);
    EXPECT_FALSE(r.Failed());
    // Only the stop bit and alignment bits remain, fewer than 16, so this read runs past the end
    // and sets Failed.
    r.U(16);
    EXPECT_TRUE(r.Failed());
}

} // namespace
