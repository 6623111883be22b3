#pragma once

#include "http/CHTTPBaseSource.h"
#include "pipeline/CSoundHub.h"

#include <memory>
#include <vector>

// The live sound in one form: a listener of the server's sound hub. Each chunk is what the
// form's encoder made since the last one (the form's header first); while the settings'
// `audio` is off, the hub encodes silence, so a stream already playing keeps its pace.
// Never ends by itself.
class CHTTPSoundSource : public CHTTPBaseSource {
public:
    // The longest a chunk waits for encoded sound; the hub delivers every few milliseconds.
    static constexpr uint32_t kReadWaitMs = 200;

    explicit CHTTPSoundSource(CSoundHub& hub) : hub_(hub) {}
    // Joins the hub as a listener of `form`; false when its encoder cannot be made.
    bool OpenSound(SoundForm form);
    void Close() override;

protected:
    void ReadChunk() override;

private:
    CSoundHub& hub_;
    std::unique_ptr<CSoundHub::Listener> listener_;
    std::vector<uint8_t> pending_;
};
