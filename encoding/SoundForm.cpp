/*
 * Builds the per-form label table from the shared sound labels, looks forms up by settings key and
 * creates each form's encoder. kInfo is indexed by the enum's value, so its order must follow both
 * kSoundLabels and the enum; the static_asserts check only the counts.
 */
#include "encoding/SoundForm.h"

#include "config/DlnaLabels.h"
#include "encoding/CAdtsEncoder.h"
#include "encoding/CFlacEncoder.h"
#include "encoding/CL16Encoder.h"
#include "encoding/CMp3Encoder.h"
#include "encoding/CWavEncoder.h"

#include <cstring>

namespace {
// The wire labels come from the one table the ContentDirectory and the HTTP answers read.
constexpr SoundFormInfo Info(size_t i) {
    return {kSoundLabels[i].key, kSoundLabels[i].extension, kSoundLabels[i].mime,
            kSoundLabels[i].pn};
}
const SoundFormInfo kInfo[] = {Info(0), Info(1), Info(2), Info(3), Info(4)};
static_assert(sizeof kInfo / sizeof kInfo[0] == kSoundLabelCount);
static_assert(sizeof kSoundForms / sizeof kSoundForms[0] == kSoundLabelCount);
} // namespace

const SoundFormInfo& InfoOf(SoundForm form) {
    return kInfo[static_cast<size_t>(form)];
}

bool SoundFormFromKey(const char* key, SoundForm& form) {
    for (SoundForm f : kSoundForms) {
        // A null key never matches, so the loop runs through and returns false with form
        // untouched.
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
    // Reached only for a value outside the enumerators, since every named form has a case.
    return nullptr;
}
