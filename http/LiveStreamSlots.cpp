#include "http/LiveStreamSlots.h"

#include <algorithm>

LiveStreamSlots::Slot::~Slot() {
    owner_.Release(peer_);
}

void LiveStreamSlots::SetLimits(size_t total, size_t perPeer) {
    std::lock_guard lock(mutex_);
    total_ = std::max<size_t>(total, 1);
    perPeer_ = std::max<size_t>(perPeer, 1);
}

std::unique_ptr<LiveStreamSlots::Slot> LiveStreamSlots::TryAcquire(const std::string& peer) {
    std::lock_guard lock(mutex_);
    size_t& mine = byPeer_[peer];
    if (inUse_ >= total_ || mine >= perPeer_) {
        if (mine == 0) {
            byPeer_.erase(peer);
        }
        return nullptr;
    }
    ++mine;
    ++inUse_;
    return std::unique_ptr<Slot>(new Slot(*this, peer));
}

size_t LiveStreamSlots::InUse() const {
    std::lock_guard lock(mutex_);
    return inUse_;
}

void LiveStreamSlots::Release(const std::string& peer) {
    std::lock_guard lock(mutex_);
    const auto it = byPeer_.find(peer);
    if (it != byPeer_.end() && --it->second == 0) {
        byPeer_.erase(it);
    }
    --inUse_;
}
