/*
 * Wraps a libFLAC stream encoder whose write callback routes bytes by state. During Init they
 * become the stream header, during Encode they go to the caller's vector, and otherwise they are
 * dropped. Init must succeed before Encode, which widens interleaved 16-bit PCM to the 32-bit
 * samples libFLAC takes.
 */
#include "encoding/CFlacEncoder.h"

#include <cstring>

// Runs whenever the unique_ptr lets go of an encoder, including when Init resets it for a new
// stream.
void CFlacEncoder::EncoderDeleter::operator()(FLAC__StreamEncoder* e) const {
    FLAC__stream_encoder_finish(e);
    FLAC__stream_encoder_delete(e);
}

CFlacEncoder::CFlacEncoder() = default;
// finish() flushes a last frame through Write, which drops it: nobody reads it any more.
CFlacEncoder::~CFlacEncoder() = default;

int CFlacEncoder::Write(const FLAC__StreamEncoder*, const unsigned char* buffer, size_t bytes,
                        uint32_t /*samples*/, uint32_t /*frame*/, void* self) {
    auto* me = static_cast<CFlacEncoder*>(self);
    // What Init makes it write is the stream header; later bytes belong to an Encode call.
    std::vector<uint8_t>* to = me->sink != nullptr ? me->sink
                               : me->headerDone    ? nullptr
                                                   : &me->header;
    // `to` is null only after Init when no Encode is running, so those bytes go nowhere.
    if (to != nullptr) {
        to->insert(to->end(), buffer, buffer + bytes);
    }
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

bool CFlacEncoder::Init(uint32_t rate) {
    header.clear();
    headerDone = false;
    encoder.reset(FLAC__stream_encoder_new());
    // A zero rate is refused after allocation, so the new encoder is still freed by the
    // unique_ptr.
    if (!encoder || rate == 0) {
        return false;
    }
    FLAC__StreamEncoder* e = encoder.get();
    FLAC__stream_encoder_set_channels(e, 2);
    FLAC__stream_encoder_set_bits_per_sample(e, 16);
    FLAC__stream_encoder_set_sample_rate(e, rate);
    FLAC__stream_encoder_set_compression_level(e, 2);
    FLAC__stream_encoder_set_blocksize(e, kBlockSize);
    FLAC__stream_encoder_set_streamable_subset(e, true);
    FLAC__stream_encoder_set_total_samples_estimate(e, 0);
    // A captureless lambda converts to the C function pointer libFLAC expects and only casts
    // Write's int back to the status enum.
    const auto write = [](const FLAC__StreamEncoder* enc, const FLAC__byte buffer[], size_t bytes,
                          uint32_t samples, uint32_t frame,
                          void* self) -> FLAC__StreamEncoderWriteStatus {
        return static_cast<FLAC__StreamEncoderWriteStatus>(
            Write(enc, buffer, bytes, samples, frame, self));
    };
    // No seek or tell: the encoder writes its header once and never goes back to it.
    const bool ok = FLAC__stream_encoder_init_stream(e, write, nullptr, nullptr, nullptr, this) ==
                    FLAC__STREAM_ENCODER_INIT_STATUS_OK;
    // Set even when init failed, so stray later writes never land in the header.
    headerDone = true;
    // An empty header means init produced nothing, which also counts as failure.
    return ok && !header.empty();
}

bool CFlacEncoder::Encode(const uint8_t* pcm, uint32_t bytes, std::vector<uint8_t>& out) {
    if (!encoder) {
        return false;
    }
    // Four bytes per stereo frame, and a trailing partial frame is dropped: 10 bytes give 2
    // frames, 4 samples.
    const uint32_t frames = bytes / 4;
    samples.resize(2 * static_cast<size_t>(frames));
    for (size_t i = 0; i < samples.size(); ++i) {
        int16_t s;
        std::memcpy(&s, pcm + 2 * i, 2);
        samples[i] = s;
    }
    // `sink` points at `out` only during this call, so frames emitted here reach the caller.
    sink = &out;
    const bool ok = FLAC__stream_encoder_process_interleaved(encoder.get(), samples.data(), frames);
    sink = nullptr;
    return ok;
}
