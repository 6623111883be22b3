#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// One connection's view of a shared transport stream: the pipeline's packets are the same
// for every reader, but each reader starts somewhere else and may skip, so each numbers its
// packets itself. A pure core: no threads, clocks or I/O.
//
// Packets are 188 bytes, or 192 with a 4-byte arrival time stamp before each.
class TsRewriter {
public:
    explicit TsRewriter(uint32_t packetSize = 188) : packetSize_(packetSize) {}

    // Rewrites the continuity counters of the whole packets in `data` in place: each PID
    // counts from 0 at this reader's first packet of it, up by one for every packet with a
    // payload. After MarkDiscontinuity, the next packet that carries a PCR also carries the
    // discontinuity indicator.
    void Rewrite(uint8_t* data, size_t size);
    // The reader skipped: the clock it sees next jumps.
    void MarkDiscontinuity() { discontinuityDue_ = true; }
    bool DiscontinuityDue() const { return discontinuityDue_; }

    // The chunk holds the start of an IDR access unit on any PID.
    static bool HasKeyFrame(const uint8_t* data, size_t size, uint32_t packetSize);
    // The chunk's first packet is the PAT.
    static bool StartsWithPat(const uint8_t* data, size_t size, uint32_t packetSize);
    // Appends to `pat` / `pmt` (replacing what they held) the chunk's last PAT packet and last
    // PMT packet, when it has them.
    static void FindTables(const uint8_t* data, size_t size, uint32_t packetSize, std::string& pat,
                           std::string& pmt);

private:
    uint32_t packetSize_;
    std::array<int8_t, 8192> counters_ = Unset(); // last counter per PID; -1: none yet
    bool discontinuityDue_ = false;

    static std::array<int8_t, 8192> Unset() {
        std::array<int8_t, 8192> a{};
        a.fill(-1);
        return a;
    }
};
