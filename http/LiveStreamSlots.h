#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Admission for live streams. What costs is a pipeline, and connections that produce the
// same bytes share one: the total bound counts distinct streams (pipelines in use), and one
// peer address may hold only a few streaming connections, so that a neighbour cannot take
// every place from a renderer. A renderer's new connection to a stream it already reads
// replaces its oldest such connection rather than being refused (TVs reconnect before they
// let go). Thread-safe; slots are taken and released on connection threads. The owner
// outlives every slot it handed out.
class LiveStreamSlots {
public:
    // Releases its place on destruction.
    class Slot {
    public:
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        // A newer connection of the same peer to the same stream took this one's place: the
        // connection ends.
        bool Replaced() const { return replaced_; }

    private:
        friend class LiveStreamSlots;
        Slot(LiveStreamSlots& owner, std::string peer, std::string profile, uint32_t packetSize)
            : owner_(owner), peer_(std::move(peer)), profile_(std::move(profile)),
              packetSize_(packetSize) {}
        LiveStreamSlots& owner_;
        std::string peer_;
        std::string profile_; // the stream it reads: profile and packet form
        uint32_t packetSize_;
        std::atomic<bool> replaced_{false};
    };

    // Sets the bounds for slots taken from now on (at least 1 each).
    void SetLimits(size_t streams, size_t perPeer);
    // A place for a connection of `peer` reading the stream of profile `profileName` in
    // `packetSize` form; null when the stream is new and every stream place is taken, or the
    // peer's share is taken by other streams. Streams are told apart by what their bytes are
    // now (CLivePipelineRegistry::OutputKey), read anew at each call: a settings change moves
    // every running pipeline's output, and the places taken before it with them.
    std::unique_ptr<Slot> TryAcquire(const std::string& peer, const std::string& profileName,
                                     uint32_t packetSize);
    // Connections holding a place.
    size_t InUse() const;
    // Distinct streams in use.
    size_t StreamsInUse() const;

private:
    void Release(Slot* slot);
    // Each slot's stream as it is now, in slots_ order.
    std::vector<std::string> KeysLocked() const;
    size_t StreamsLocked() const;

    mutable std::mutex mutex_;
    size_t streams_ = 1;
    size_t perPeer_ = 1;
    std::list<Slot*> slots_; // oldest first; replaced ones stay until released
};
