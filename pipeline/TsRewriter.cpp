#include "pipeline/TsRewriter.h"

namespace {

constexpr uint8_t kSync = 0x47;
constexpr uint32_t kTsPacket = 188;

// The 188-byte packet inside a packet of `packetSize` (the time stamp comes first).
inline size_t Prefix(uint32_t packetSize) {
    return packetSize > kTsPacket ? packetSize - kTsPacket : 0;
}

inline uint16_t Pid(const uint8_t* p) {
    return static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
}

// Offset of the payload in a 188-byte packet; kTsPacket when it has none.
inline size_t PayloadOffset(const uint8_t* p) {
    if ((p[3] & 0x10) == 0) {
        return kTsPacket;
    }
    size_t at = 4;
    if ((p[3] & 0x20) != 0) {
        at += 1 + p[4];
    }
    return at < kTsPacket ? at : kTsPacket;
}

// A PSI section's table id, for a packet that starts one.
inline int TableId(const uint8_t* p) {
    const size_t at = PayloadOffset(p);
    if ((p[1] & 0x40) == 0 || at >= kTsPacket) {
        return -1;
    }
    const size_t table = at + 1 + p[at]; // after the pointer field
    return table < kTsPacket ? p[table] : -1;
}

} // namespace

void TsRewriter::Rewrite(uint8_t* data, size_t size) {
    const size_t prefix = Prefix(packetSize_);
    for (size_t at = 0; at + packetSize_ <= size; at += packetSize_) {
        uint8_t* p = data + at + prefix;
        if (p[0] != kSync) {
            continue;
        }
        const uint16_t pid = Pid(p);
        if (pid == 0x1FFF) {
            continue;
        }
        int8_t& last = counters_[pid];
        if ((p[3] & 0x10) != 0) {
            last = static_cast<int8_t>((last + 1) & 0x0F);
        } else if (last < 0) {
            last = 0;
        }
        // byte 3: 2 bits scrambling | 2 bits adaptation field control | 4 bits counter
        p[3] = static_cast<uint8_t>((p[3] & 0xF0) | static_cast<uint8_t>(last));
        // byte 5 of an adaptation field: discontinuity (0x80) ... PCR flag (0x10)
        if (discontinuityDue_ && (p[3] & 0x20) != 0 && p[4] > 0 && (p[5] & 0x10) != 0) {
            p[5] |= 0x80;
            discontinuityDue_ = false;
        }
    }
}

bool TsRewriter::HasKeyFrame(const uint8_t* data, size_t size, uint32_t packetSize) {
    const size_t prefix = Prefix(packetSize);
    for (size_t at = 0; at + packetSize <= size; at += packetSize) {
        const uint8_t* p = data + at + prefix;
        if (p[0] != kSync || Pid(p) < 0x20 || Pid(p) == 0x1FFF) {
            continue;
        }
        // A start code followed by NAL unit type 5 (an IDR slice) in the payload. Audio
        // frames (ADTS, AC-3) carry no start codes. A start code cut by a packet boundary
        // is not seen; the access unit's parameter sets keep the IDR slice in its first
        // packets in practice.
        const size_t from = PayloadOffset(p);
        for (size_t i = from; i + 3 < kTsPacket; ++i) {
            if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && (p[i + 3] & 0x1F) == 5) {
                return true;
            }
        }
    }
    return false;
}

bool TsRewriter::StartsWithPat(const uint8_t* data, size_t size, uint32_t packetSize) {
    const size_t prefix = Prefix(packetSize);
    return size >= packetSize && data[prefix] == kSync && Pid(data + prefix) == 0 &&
           TableId(data + prefix) == 0;
}

void TsRewriter::FindTables(const uint8_t* data, size_t size, uint32_t packetSize, std::string& pat,
                            std::string& pmt) {
    const size_t prefix = Prefix(packetSize);
    for (size_t at = 0; at + packetSize <= size; at += packetSize) {
        const uint8_t* p = data + at + prefix;
        if (p[0] != kSync) {
            continue;
        }
        const int table = TableId(p);
        if (table == 0 && Pid(p) == 0) {
            pat.assign(reinterpret_cast<const char*>(data + at), packetSize);
        } else if (table == 2) {
            pmt.assign(reinterpret_cast<const char*>(data + at), packetSize);
        }
    }
}
