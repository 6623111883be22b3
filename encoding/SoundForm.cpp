#include "encoding/SoundForm.h"

#include "encoding/CAdtsEncoder.h"
#include "encoding/CFlacEncoder.h"
#include "encoding/CL16Encoder.h"
#include "encoding/CMp3Encoder.h"
#include "encoding/CWavEncoder.h"

#include <cstring>

namespace {
const SoundFormInfo kInfo[] = {
    {"pcm", ".pcm", "audio/L16", "LPCM"}, {"wav", ".wav", "audio/wav", ""},
    {"mp3", ".mp3", "audio/mpeg", "MP3"}, {"aac", ".aac", "audio/vnd.dlna.adts", "AAC_ADTS_320"},
    {"flac", ".flac", "audio/flac", ""},
};
} // namespace

const SoundFormInfo& InfoOf(SoundForm form) {
    return kInfo[static_cast<size_t>(form)];
}

bool SoundFormFromKey(const char* key, SoundForm& form) {
    for (SoundForm f : kSoundForms) {
        if (key != nullptr && std::strcmp(key, InfoOf(f).key) == 0) {
            form = f;
            return true;
        }
    }
    return false;
}

std::unique_ptr<ISoundEncoder> CreateSoundEncoder(SoundForm form) {
    switch (form) {
    case SoundForm::Lpcm:
        return std::make_unique<CL16Encoder>();
    case SoundForm::Wav:
        return std::make_unique<CWavEncoder>();
    case SoundForm::Mp3:
        return std::make_unique<CMp3Encoder>();
    case SoundForm::Aac:
        return std::make_unique<CAdtsEncoder>();
    case SoundForm::Flac:
        return std::make_unique<CFlacEncoder>();
    }
    return nullptr;
}
