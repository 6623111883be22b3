#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// The forms the sound item is offered in, one URL each. The PCM the encoders take is always
// interleaved stereo, 16-bit signed little-endian, at the rate Init names.
enum class SoundForm : uint8_t { Lpcm, Wav, Mp3, Aac, Flac };

constexpr SoundForm kSoundForms[] = {SoundForm::Lpcm, SoundForm::Wav, SoundForm::Mp3,
                                     SoundForm::Aac, SoundForm::Flac};

// The order a control point's browse lists the forms in when its profile names no first
// form. Uncompressed sound starts soonest on renderers that buffer a fixed number of bytes
// (four to seven times the bytes per second of MP3 or AAC); WAV is the uncompressed form
// most renderers outside strict DLNA take, L16 the one every DLNA audio renderer must;
// then MP3, the most widely taken compressed form; FLAC and ADTS AAC last.
constexpr SoundForm kDefaultSoundOrder[] = {SoundForm::Wav, SoundForm::Lpcm, SoundForm::Mp3,
                                            SoundForm::Flac, SoundForm::Aac};

struct SoundFormInfo {
    const char* key;         // the settings' name for it ("pcm", "wav", "mp3", "aac", "flac")
    const char* extension;   // of its URL, with the dot
    const char* contentType; // without parameters; LPCM adds ";rate=R;channels=2"
    const char* dlnaProfile; // DLNA.ORG_PN; "" where DLNA names none
};

const SoundFormInfo& InfoOf(SoundForm form);
// The form named `key` (as InfoOf gives it); false for any other text.
bool SoundFormFromKey(const char* key, SoundForm& form);

// One form's encoder. Not thread-safe: one owner calls it.
class ISoundEncoder {
public:
    virtual ~ISoundEncoder() = default;
    // For two channels at `rate` Hz; false when the form cannot take that rate.
    virtual bool Init(uint32_t rate) = 0;
    // What every listener gets first, before any encoded sound (WAV's header, FLAC's stream
    // header); empty for forms that start anywhere. Valid after Init.
    virtual const std::vector<uint8_t>& Header() const = 0;
    // Encodes `bytes` of PCM (whole sample frames) and appends what comes out to `out`.
    // Frame-based forms keep the rest of a frame for the next call, so `out` ends on a
    // frame boundary: a listener may join between two calls.
    virtual bool Encode(const uint8_t* pcm, uint32_t bytes, std::vector<uint8_t>& out) = 0;
};

// Null only when the form's encoder is missing.
std::unique_ptr<ISoundEncoder> CreateSoundEncoder(SoundForm form);
