#include "http/LiveStreamSlots.h"

#include <algorithm>
#include <set>

LiveStreamSlots::Slot::~Slot() {
    owner_.Release(this);
}

void LiveStreamSlots::SetLimits(size_t streams, size_t perPeer) {
    std::lock_guard lock(mutex_);
    streams_ = std::max<size_t>(streams, 1);
    perPeer_ = std::max<size_t>(perPeer, 1);
}

size_t LiveStreamSlots::StreamsLocked() const {
    std::set<std::string> distinct;
    for (const Slot* s : slots_) {
        distinct.insert(s->stream_);
    }
    return distinct.size();
}

std::unique_ptr<LiveStreamSlots::Slot> LiveStreamSlots::TryAcquire(const std::string& peer,
                                                                   const std::string& stream) {
    std::lock_guard lock(mutex_);
    size_t mine = 0;
    bool streamKnown = false;
    Slot* oldestSame = nullptr; // this peer's oldest live connection to the same stream
    for (Slot* s : slots_) {
        streamKnown = streamKnown || s->stream_ == stream;
        if (s->peer_ != peer || s->replaced_) {
            continue;
        }
        ++mine;
        if (s->stream_ == stream && oldestSame == nullptr) {
            oldestSame = s;
        }
    }
    if (!streamKnown && StreamsLocked() >= streams_) {
        return nullptr;
    }
    if (mine >= perPeer_) {
        if (oldestSame == nullptr) {
            return nullptr;
        }
        oldestSame->replaced_ = true;
    }
    auto slot = std::unique_ptr<Slot>(new Slot(*this, peer, stream));
    slots_.push_back(slot.get());
    return slot;
}

size_t LiveStreamSlots::InUse() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
}

size_t LiveStreamSlots::StreamsInUse() const {
    std::lock_guard lock(mutex_);
    return StreamsLocked();
}

void LiveStreamSlots::Release(Slot* slot) {
    std::lock_guard lock(mutex_);
    slots_.remove(slot);
}
