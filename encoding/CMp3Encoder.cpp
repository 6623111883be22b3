/*
 * Encodes interleaved 16-bit stereo PCM to MP3 with libmp3lame: Init creates and configures the
 * encoder handle, then each Encode call appends whatever MP3 bytes the library releases to the
 * caller's vector.
 */
#include "encoding/CMp3Encoder.h"

#include <lame/lame.h>

#include <cstring>

void CMp3Encoder::LameDeleter::operator()(lame_global_struct* l) const {
    lame_close(l);
}

bool CMp3Encoder::Init(uint32_t rate) {
    lame.reset(lame_init());
    if (!lame || rate == 0) {
        return false;
    }
    lame_set_in_samplerate(lame.get(), static_cast<int>(rate));
    lame_set_out_samplerate(lame.get(), static_cast<int>(rate));
    lame_set_num_channels(lame.get(), 2);
    lame_set_mode(lame.get(), STEREO);
    lame_set_brate(lame.get(), kBitrateKbps);
    lame_set_VBR(lame.get(), vbr_off);
    lame_set_disable_reservoir(lame.get(), 1);
    lame_set_bWriteVbrTag(lame.get(), 0); // a live stream has no length to put in a tag
    lame_set_quality(lame.get(), 5);
    return lame_init_params(lame.get()) >= 0;
}

bool CMp3Encoder::Encode(const uint8_t* pcm, uint32_t bytes, std::vector<uint8_t>& out) {
    if (!lame) {
        return false;
    }
    // Four bytes make one stereo frame, so a trailing partial frame is dropped: 4098 bytes give
    // 1024 frames.
    const uint32_t frames = bytes / 4;
    samples.resize(2 * static_cast<size_t>(frames));
    std::memcpy(samples.data(), pcm, 4 * static_cast<size_t>(frames));
    // The worst case the library documents: 1.25 × samples + 7200 bytes.
    const size_t room = frames * 5 / 4 + 7200;
    const size_t at = out.size();
    out.resize(at + room);
    const int n =
        lame_encode_buffer_interleaved(lame.get(), samples.data(), static_cast<int>(frames),
                                       out.data() + at, static_cast<int>(room));
    // A negative count is an error, and zero means the library kept the samples buffered; both
    // trim the output back to its old length.
    out.resize(at + (n > 0 ? static_cast<size_t>(n) : 0));
    return n >= 0;
}
