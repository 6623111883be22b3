#pragma once

// A small transport-stream reader for tests: splits 188-byte packets, follows the
// adaptation field and reassembles PES packets per PID.

#include <cstdint>
#include <map>
#include <vector>

namespace tsparse {

struct Packet {
    const uint8_t* p;
    uint16_t pid;
    bool start;
    int cc;
    int afLength;       // -1: no adaptation field
    uint32_t payloadAt; // offset of the payload in the packet
};

inline Packet Parse(const uint8_t* p) {
    Packet k{
        p, static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]), (p[1] & 0x40) != 0, p[3] & 0x0F, -1,
        4};
    if ((p[3] & 0x20) != 0) {
        k.afLength = p[4];
        k.payloadAt = 5 + p[4];
    }
    return k;
}

inline uint32_t Pts(const uint8_t* p) {
    return static_cast<uint32_t>((uint64_t(p[0] & 0x0E) << 29) | (uint64_t(p[1]) << 22) |
                                 (uint64_t(p[2] & 0xFE) << 14) | (uint64_t(p[3]) << 7) |
                                 (uint64_t(p[4]) >> 1));
}

struct Pes {
    uint16_t pid;
    uint8_t streamId;
    uint16_t pesLength;
    uint8_t flags1;
    uint32_t pts;
    std::vector<uint8_t> payload;
};

// Every PES on the elementary PIDs, in stream order.
inline std::vector<Pes> Reassemble(const std::vector<uint8_t>& ts) {
    std::vector<Pes> out;
    std::map<uint16_t, size_t> open;
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
        const Packet k = Parse(ts.data() + at);
        if (k.pid == 0 || k.pid == 0x100 || k.pid == 0x1001) {
            continue;
        }
        const uint8_t* pl = k.p + k.payloadAt;
        uint32_t len = 188 - k.payloadAt;
        if (k.start) {
            Pes pes{k.pid, pl[3],       static_cast<uint16_t>((pl[4] << 8) | pl[5]),
                    pl[6], Pts(pl + 9), {}};
            pes.payload.assign(pl + 14, pl + len);
            open[k.pid] = out.size();
            out.push_back(std::move(pes));
        } else if (open.count(k.pid) != 0) {
            auto& pl2 = out[open[k.pid]].payload;
            pl2.insert(pl2.end(), pl, pl + len);
        }
    }
    return out;
}

// The packets of the elementary PIDs only: tables and clock packets left out.
inline std::vector<uint8_t> Elementary(const std::vector<uint8_t>& ts) {
    std::vector<uint8_t> out;
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
        const uint16_t pid = Parse(ts.data() + at).pid;
        if (pid != 0 && pid != 0x100 && pid != 0x1001) {
            out.insert(out.end(), ts.begin() + at, ts.begin() + at + 188);
        }
    }
    return out;
}

} // namespace tsparse
