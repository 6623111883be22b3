/*
 * Admits live-stream connections from a list of slot pointers guarded by one mutex. TryAcquire
 * works out each held slot's stream key anew from the registry, counts the distinct keys against
 * the stream bound and the peer's unreplaced slots against its share, and may mark an older slot
 * replaced instead of refusing. A Slot's destructor calls Release, which drops it from the list.
 */
#include "http/LiveStreamSlots.h"

#include "pipeline/CLivePipelineRegistry.h"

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

std::vector<std::string> LiveStreamSlots::KeysLocked() const {
    std::vector<std::string> keys;
    keys.reserve(slots_.size());
    for (const Slot* s : slots_) {
        keys.push_back(CLivePipelineRegistry::OutputKey(s->profile_, s->packetSize_));
    }
    return keys;
}

size_t LiveStreamSlots::StreamsLocked() const {
    const std::vector<std::string> keys = KeysLocked();
    return std::set<std::string>(keys.begin(), keys.end()).size();
}

std::unique_ptr<LiveStreamSlots::Slot> LiveStreamSlots::TryAcquire(const std::string& peer,
                                                                   const std::string& profileName,
                                                                   uint32_t packetSize) {
    const std::string stream = CLivePipelineRegistry::OutputKey(profileName, packetSize);
    std::lock_guard lock(mutex_);
    const std::vector<std::string> keys = KeysLocked();
    size_t mine = 0;
    bool streamKnown = false;
    Slot* oldestSame = nullptr; // this peer's oldest live connection to the same stream
    size_t i = 0;
    for (Slot* s : slots_) {
        const std::string& key = keys[i++];
        streamKnown = streamKnown || key == stream;
        // Replaced slots still count towards the distinct streams, but no longer towards the
        // peer's share.
        if (s->peer_ != peer || s->replaced_) {
            continue;
        }
        ++mine;
        if (key == stream && oldestSame == nullptr) {
            oldestSame = s;
        }
    }
    // Joining a stream that is already running is always allowed, even when every stream place is
    // taken.
    if (!streamKnown && std::set<std::string>(keys.begin(), keys.end()).size() >= streams_) {
        return nullptr;
    }
    // With perPeer 2 and a peer holding A and B, a new A marks the old A replaced and is admitted;
    // a new C is refused.
    if (mine >= perPeer_) {
        if (oldestSame == nullptr) {
            return nullptr;
        }
        oldestSame->replaced_ = true;
    }
    auto slot = std::unique_ptr<Slot>(new Slot(*this, peer, profileName, packetSize));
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
