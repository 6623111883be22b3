#include "encoding/CAVCSkipPicture.h"

#include "encoding/CAVCBitReader.h"
#include "encoding/CAVCBitWriter.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

constexpr int kNalSlice = 1;
constexpr int kNalIdr = 5;
constexpr int kNalSps = 7;
constexpr int kNalPps = 8;
constexpr uint32_t kPSlice = 0;

// The index of the next 00 00 01 at or after `from`, or `size`.
size_t FindStartCode(const uint8_t* p, size_t from, size_t size) {
    size_t i = from;
    while (i + 2 < size) {
        const void* z = std::memchr(p + i, 0, size - i - 2);
        if (z == nullptr) {
            break;
        }
        i = static_cast<size_t>(static_cast<const uint8_t*>(z) - p);
        if (p[i + 1] == 0 && p[i + 2] == 1) {
            return i;
        }
        ++i;
    }
    return size;
}

// Profiles whose SPS carries the chroma format, bit depths and scaling lists.
bool HasChromaFields(uint32_t profileIdc) {
    for (uint32_t p : {100u, 110u, 122u, 244u, 44u, 83u, 86u, 118u, 128u, 138u, 139u, 134u, 135u}) {
        if (p == profileIdc) {
            return true;
        }
    }
    return false;
}

void SkipScalingList(CAVCBitReader& r, int size) {
    int32_t last = 8;
    int32_t next = 8;
    for (int j = 0; j < size && !r.Failed(); ++j) {
        if (next != 0) {
            // delta_scale is -128..127 in a valid stream; any value must not overflow here.
            const int64_t delta = r.Se();
            next = static_cast<int32_t>(((last + delta) % 256 + 256) % 256);
        }
        last = next == 0 ? last : next;
    }
}

// Sets `bits` bits at bit `pos` of `data` (MSB first) to `value`.
void PutBits(std::vector<uint8_t>& data, size_t pos, int bits, uint32_t value) {
    for (int i = 0; i < bits; ++i, ++pos) {
        const uint8_t mask = static_cast<uint8_t>(0x80u >> (pos % 8));
        if (((value >> (bits - 1 - i)) & 1u) != 0) {
            data[pos / 8] |= mask;
        } else {
            data[pos / 8] &= static_cast<uint8_t>(~mask);
        }
    }
}

} // namespace

bool CAVCSkipPicture::ParseSps(const std::vector<uint8_t>& rbsp) {
    CAVCBitReader r(rbsp.data(), rbsp.size());
    Sps s;
    const uint32_t profile = r.U(8);
    r.Skip(16); // constraint flags, level_idc
    s.id = r.Ue();
    if (HasChromaFields(profile)) {
        const uint32_t chromaFormat = r.Ue();
        if (chromaFormat == 3) {
            s.separateColourPlanes = r.Flag();
        }
        r.Ue(); // bit_depth_luma_minus8
        r.Ue(); // bit_depth_chroma_minus8
        r.Skip(1);
        if (r.Flag()) { // seq_scaling_matrix_present_flag
            const int lists = chromaFormat != 3 ? 8 : 12;
            for (int i = 0; i < lists; ++i) {
                if (r.Flag()) {
                    SkipScalingList(r, i < 6 ? 16 : 64);
                }
            }
        }
    }
    const uint32_t log2MaxFrameNumMinus4 = r.Ue();
    s.pocType = r.Ue();
    if (s.pocType == 0) {
        r.Ue();
    } else if (s.pocType == 1) {
        r.Skip(1);
        r.Se();
        r.Se();
        const uint32_t cycle = r.Ue();
        for (uint32_t i = 0; i < cycle && !r.Failed(); ++i) {
            r.Se();
        }
    }
    s.refFrames = r.Ue(); // max_num_ref_frames
    r.Skip(1);
    const uint32_t widthMbs = r.Ue() + 1;
    const uint32_t heightMapUnits = r.Ue() + 1;
    s.frameMbsOnly = r.Flag();
    if (r.Failed() || log2MaxFrameNumMinus4 > 12 || s.id > 31) {
        return false;
    }
    s.log2MaxFrameNum = static_cast<int>(log2MaxFrameNumMinus4) + 4;
    s.macroblocks = widthMbs * heightMapUnits * (s.frameMbsOnly ? 1 : 2);
    s.valid = true;
    sps_ = s;
    return true;
}

bool CAVCSkipPicture::ParsePps(const std::vector<uint8_t>& rbsp) {
    CAVCBitReader r(rbsp.data(), rbsp.size());
    Pps p;
    p.id = r.Ue();
    p.spsId = r.Ue();
    p.cabac = r.Flag();
    r.Skip(1); // bottom_field_pic_order_in_frame_present_flag
    p.sliceGroups = r.Ue() + 1;
    if (p.sliceGroups != 1) {
        // The slice group map is not read: such a stream is passed through as it is.
        pps_ = Pps{};
        return false;
    }
    p.refIdxL0Default = r.Ue() + 1;
    r.Ue(); // num_ref_idx_l1_default_active_minus1
    p.weightedPred = r.Flag();
    r.Skip(2);
    r.Se(); // pic_init_qp_minus26
    r.Se(); // pic_init_qs_minus26
    r.Se(); // chroma_qp_index_offset
    p.deblockingControl = r.Flag();
    r.Skip(1); // constrained_intra_pred_flag
    p.redundantPicCount = r.Flag();
    if (r.Failed() || p.id > 255) {
        pps_ = Pps{};
        return false;
    }
    p.valid = true;
    pps_ = p;
    return true;
}

bool CAVCSkipPicture::PatchSlice(const uint8_t* nal, size_t size, std::vector<uint8_t>& out) {
    // Only the head of the slice is read and rewritten: the fields up to frame_num take
    // fewer than 16 bytes. `at[k]`: where RBSP byte k sits in the payload.
    constexpr size_t kHead = 48;
    rbsp_.clear();
    headAt_.clear();
    int zeros = 0;
    size_t i = 1;
    for (; i < size && rbsp_.size() < kHead; ++i) {
        if (zeros >= 2 && nal[i] == 0x03) {
            zeros = 0;
            continue;
        }
        rbsp_.push_back(nal[i]);
        headAt_.push_back(i);
        zeros = nal[i] == 0 ? zeros + 1 : 0;
    }
    const bool whole = i >= size;
    CAVCBitReader r(rbsp_.data(), rbsp_.size());
    r.Ue(); // first_mb_in_slice
    r.Ue(); // slice_type
    const uint32_t ppsId = r.Ue();
    if (!sps_.valid || !pps_.valid || ppsId != pps_.id || pps_.spsId != sps_.id) {
        return false;
    }
    if (sps_.separateColourPlanes) {
        r.Skip(2);
    }
    const size_t pos = r.BitPosition();
    const uint32_t coded = r.U(sps_.log2MaxFrameNum);
    if (r.Failed()) {
        return false;
    }
    if (coded == frameNum_) {
        out.insert(out.end(), nal, nal + size);
        return true;
    }
    const size_t patchEnd = (pos + sps_.log2MaxFrameNum + 7) / 8; // past the last byte touched
    const uint8_t lastBefore = rbsp_[patchEnd - 1];
    PutBits(rbsp_, pos, sps_.log2MaxFrameNum, frameNum_);
    // The rewritten head ends after a byte that is nonzero both before and after the change:
    // there the escaping of the rest is as it was (no zeros pending), so the rest of the
    // payload is copied unchanged.
    size_t cut = patchEnd;
    const auto pending = [&](size_t c) {
        return rbsp_[c - 1] == 0 || (c == patchEnd && lastBefore == 0);
    };
    while (cut < rbsp_.size() && pending(cut)) {
        ++cut;
    }
    if (cut >= rbsp_.size() || pending(cut)) {
        if (!whole) {
            // A head of zeros (not from an encoder): the whole payload is escaped anew.
            std::vector<uint8_t> all = CAVCBitReader::Unescape(nal + 1, size - 1);
            PutBits(all, pos, sps_.log2MaxFrameNum, frameNum_);
            out.push_back(nal[0]);
            CAVCBitWriter::Escape(all.data(), all.size(), out);
            return true;
        }
        cut = rbsp_.size();
    }
    out.push_back(nal[0]);
    CAVCBitWriter::Escape(rbsp_.data(), cut, out);
    if (cut < rbsp_.size()) {
        out.insert(out.end(), nal + headAt_[cut], nal + size);
    }
    return true;
}

bool CAVCSkipPicture::Renumber(const uint8_t* unit, size_t size, std::vector<uint8_t>& out) {
    out.clear();
    out.reserve(size + 16);
    size_t sc = FindStartCode(unit, 0, size);
    out.insert(out.end(), unit, unit + std::min(sc + 3, size));
    bool ok = true;
    bool pictureSeen = false;
    while (sc < size) {
        const size_t start = sc + 3;
        const size_t next = FindStartCode(unit, start, size);
        size_t end = next;
        while (end > start && unit[end - 1] == 0) {
            --end; // trailing_zero_8bits, or the zero_byte of a four-byte start code
        }
        const uint8_t* nal = unit + start;
        const size_t nalSize = end - start;
        const int type = nalSize != 0 ? nal[0] & 0x1F : 0;
        bool copied = false;
        if (nalSize > 1 && type == kNalSps) {
            ParseSps(CAVCBitReader::Unescape(nal + 1, nalSize - 1));
        } else if (nalSize > 1 && type == kNalPps) {
            ParsePps(CAVCBitReader::Unescape(nal + 1, nalSize - 1));
        } else if (nalSize > 1 && (type == kNalSlice || type == kNalIdr)) {
            if (!pictureSeen) {
                // The picture's number: 0 for an IDR picture, else one past the last
                // reference picture; a reference picture becomes the last one.
                pictureSeen = true;
                const bool reference = (nal[0] & 0x60) != 0;
                if (type == kNalIdr) {
                    refFrameNum_ = 0;
                    frameNum_ = 0;
                    havePicture_ = true;
                } else if (havePicture_ && sps_.valid) {
                    frameNum_ = (refFrameNum_ + 1) % (1u << sps_.log2MaxFrameNum);
                    if (reference) {
                        refFrameNum_ = frameNum_;
                    }
                } else {
                    ok = false;
                }
                lastWasIdr_ = type == kNalIdr;
            }
            if (ok && type == kNalSlice) {
                const size_t mark = out.size();
                if (!PatchSlice(nal, nalSize, out)) {
                    out.resize(mark);
                    ok = false;
                } else {
                    copied = true;
                }
            }
        }
        if (!copied) {
            out.insert(out.end(), nal, nal + nalSize);
        }
        // The bytes up to and including the next start code, as they were.
        out.insert(out.end(), unit + end, unit + std::min(next + 3, size));
        sc = next;
    }
    if (!ok) {
        // Nothing after this is known to fit the count: only an IDR picture starts it anew.
        havePicture_ = false;
        out.assign(unit, unit + size);
    }
    return ok;
}

bool CAVCSkipPicture::CanSkip() const {
    return havePicture_ && sps_.valid && pps_.valid && pps_.spsId == sps_.id && sps_.pocType == 2 &&
           sps_.refFrames == 1 && sps_.frameMbsOnly && !sps_.separateColourPlanes && !pps_.cabac &&
           pps_.sliceGroups == 1 && !pps_.weightedPred && sps_.macroblocks != 0;
}

bool CAVCSkipPicture::AppendSkip(std::vector<uint8_t>& out) {
    if (!CanSkip()) {
        return false;
    }
    refFrameNum_ = (refFrameNum_ + 1) % (1u << sps_.log2MaxFrameNum);
    frameNum_ = refFrameNum_;
    lastWasIdr_ = false;

    CAVCBitWriter w;
    w.Ue(0);       // first_mb_in_slice
    w.Ue(kPSlice); // slice_type
    w.Ue(pps_.id);
    w.U(sps_.log2MaxFrameNum, frameNum_);
    // Picture order count type 2: nothing; not an IDR picture: no idr_pic_id.
    if (pps_.redundantPicCount) {
        w.Ue(0);
    }
    // One reference index in list 0 (no index is coded for a skipped macroblock anyway).
    w.Flag(pps_.refIdxL0Default != 1); // num_ref_idx_active_override_flag
    if (pps_.refIdxL0Default != 1) {
        w.Ue(0);
    }
    w.Flag(false); // ref_pic_list_modification_flag_l0
    w.Flag(false); // adaptive_ref_pic_marking_mode_flag: sliding window
    w.Se(0);       // slice_qp_delta
    if (pps_.deblockingControl) {
        w.Ue(1); // disable_deblocking_filter_idc: nothing to filter in a copied picture
    }
    // slice_data: every macroblock skipped. Without neighbours' motion each skipped block
    // predicts motion 0 from reference 0, so the picture is the reference picture.
    w.Ue(sps_.macroblocks);
    w.TrailingBits();

    // Access unit delimiter, primary_pic_type 1 (I and P slices), then the slice with
    // nal_ref_idc 2: a reference picture, as picture order count type 2 requires.
    static constexpr uint8_t kHead[] = {0, 0, 0, 1, 0x09, 0x30, 0, 0, 0, 1, 0x41};
    out.insert(out.end(), std::begin(kHead), std::end(kHead));
    CAVCBitWriter::Escape(w.Bytes().data(), w.Bytes().size(), out);
    return true;
}
