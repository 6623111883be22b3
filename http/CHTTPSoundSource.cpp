/*
 * Turns the sound hub's encoded output into the base source's chunks: OpenSound joins the hub as a
 * listener, each ReadChunk copies what that listener delivered, and Close leaves the hub.
 */
#include "http/CHTTPSoundSource.h"

#include "config/CConfig.h"

#include <cstring>

bool CHTTPSoundSource::OpenSound(SoundForm form) {
    listener_ = hub_.Open(form);
    return listener_ != nullptr;
}

void CHTTPSoundSource::Close() {
    listener_.reset();
}

void CHTTPSoundSource::ReadChunk() {
    // Cleared first, so a closed source still yields an empty chunk.
    output.length = 0;
    if (!listener_) {
        return;
    }
    // "Use Audio" is read on every chunk: switching it off quietens the streams under way.
    hub_.SetMuted(!GetConfig()->audio);
    pending_.clear();
    listener_->Read(pending_, kReadWaitMs);
    // The buffer only grows, to the largest chunk seen so far; smaller chunks reuse it.
    if (pending_.size() > output.capacity) {
        output.data = std::make_unique_for_overwrite<uint8_t[]>(pending_.size());
        output.capacity = static_cast<uint32_t>(pending_.size());
    }
    if (!pending_.empty()) {
        std::memcpy(output.data.get(), pending_.data(), pending_.size());
    }
    output.length = static_cast<uint32_t>(pending_.size());
}
