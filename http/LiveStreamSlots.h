#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// Admission for live streams. Each one is a whole capture-and-encode pipeline, so their
// number is bounded on its own (well below the connection bound), and one peer address
// may hold only a few, so that a neighbour cannot take every slot from a renderer.
// Thread-safe; slots are taken and released on connection threads. The owner outlives
// every slot it handed out.
class LiveStreamSlots {
public:
    // Releases its place on destruction.
    class Slot {
    public:
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

    private:
        friend class LiveStreamSlots;
        Slot(LiveStreamSlots& owner, std::string peer) : owner_(owner), peer_(std::move(peer)) {}
        LiveStreamSlots& owner_;
        std::string peer_;
    };

    // Sets the bounds for slots taken from now on (at least 1 each).
    void SetLimits(size_t total, size_t perPeer);
    // A place for one live stream of `peer`; null when the total or the peer's share is taken.
    std::unique_ptr<Slot> TryAcquire(const std::string& peer);
    size_t InUse() const;

private:
    void Release(const std::string& peer);

    mutable std::mutex mutex_;
    size_t total_ = 1;
    size_t perPeer_ = 1;
    size_t inUse_ = 0;
    std::map<std::string, size_t> byPeer_;
};
