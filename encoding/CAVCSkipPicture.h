#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Lets the live encoder leave out frames of a screen that has not changed. In their place
// goes a made-up P picture in which every macroblock is skipped: the decoder shows its last
// picture again, exactly, at the cost of a few bytes and no encoding.
//
// The encoder does not know about these pictures, so the frame_num of every slice it codes
// afterwards is rewritten here to continue the count (each made-up picture is a reference
// picture and takes one number). With one reference frame the encoder's next P picture then
// predicts from the made-up one, which holds the very pixels of the encoder's last picture.
//
// Learns the stream's parameters from the SPS and PPS in the encoder's own output; made-up
// pictures are possible only for streams this class can describe: frame pictures, picture
// order count type 2, one reference frame (with more, the encoder's next picture may predict
// from an older one, which the made-up pictures have pushed out of the window), CAVLC, one slice
// group, no weighted prediction. A pure core: no threads, no clock.
class CAVCSkipPicture {
public:
    // Copies one Annex B access unit of the encoder into `out` (replacing its contents),
    // with frame_num renumbered in every slice. False, with `out` a plain copy, when a slice
    // cannot be read against the parameter sets seen so far.
    bool Renumber(const uint8_t* unit, size_t size, std::vector<uint8_t>& out);

    // True when a made-up picture can follow the last access unit passed through.
    bool CanSkip() const;
    // Appends one access unit (delimiter and an all-skip P slice) to `out`; false, adding
    // nothing, when CanSkip() is false.
    bool AppendSkip(std::vector<uint8_t>& out);

    // Forgets the parameter sets and the count (a new encoder).
    void Reset() { *this = CAVCSkipPicture(); }

    // The frame_num of the last picture passed through or made.
    uint32_t FrameNum() const { return frameNum_; }
    bool LastWasIdr() const { return lastWasIdr_; }

private:
    struct Sps {
        bool valid = false;
        uint32_t id = 0;
        int log2MaxFrameNum = 0;
        uint32_t pocType = 0;
        uint32_t refFrames = 0; // max_num_ref_frames
        bool separateColourPlanes = false;
        bool frameMbsOnly = true;
        uint32_t macroblocks = 0; // per picture
    };
    struct Pps {
        bool valid = false;
        uint32_t id = 0;
        uint32_t spsId = 0;
        bool cabac = false;
        uint32_t sliceGroups = 1;
        uint32_t refIdxL0Default = 1; // num_ref_idx_l0_default_active
        bool weightedPred = false;
        bool deblockingControl = false;
        bool redundantPicCount = false;
    };

    bool ParseSps(const std::vector<uint8_t>& rbsp);
    bool ParsePps(const std::vector<uint8_t>& rbsp);
    // Appends the slice NAL (payload after its start code) with frame_num set to frameNum_.
    bool PatchSlice(const uint8_t* nal, size_t size, std::vector<uint8_t>& out);

    Sps sps_;
    Pps pps_;
    uint32_t frameNum_ = 0;    // of the last picture
    uint32_t refFrameNum_ = 0; // of the last reference picture
    bool lastWasIdr_ = false;
    bool havePicture_ = false;   // a picture since the last IDR (inclusive) passed through
    std::vector<uint8_t> rbsp_;  // the head of the slice being rewritten
    std::vector<size_t> headAt_; // where each of its bytes sits in the NAL unit
};
