#pragma once

// A small transport-stream checker after ETSI TR 101 290, for tests: the measurable checks
// of priority 1 and 2 that a stream without a network layer can fail (sync, PAT and PMT
// presence, intervals and CRC, continuity, PCR repetition and discontinuity, PTS repetition)
// plus the lead of every PTS over the clock. Time is the program clock: each packet is
// timed by the last PCR before it, so intervals are measured in the stream's own time
// (a file or a socket capture gives no arrival times worth trusting on a loaded machine).

#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tr101290 {

struct Report {
    uint64_t packets = 0;
    uint32_t syncErrors = 0;       // 1.2 sync byte
    uint32_t patErrors = 0;        // 1.3 wrong table id or scrambled on PID 0
    uint32_t pmtErrors = 0;        // 1.5 wrong table id on the PMT PID
    uint32_t crcErrors = 0;        // 2.2
    uint32_t ccErrors = 0;         // 1.4 continuity (one duplicate allowed)
    uint32_t pcrDiscontinuity = 0; // 2.3a step over 100 ms or backwards, not flagged
    uint32_t pcrCount = 0;
    uint32_t pesCount = 0;
    uint32_t ptsBeforeClock = 0;            // a PTS not ahead of the clock when it arrived
    double maxPatGapMs = 0;                 // 1.3a (limit 500 ms; ours 100 ms)
    double maxPmtGapMs = 0;                 // 1.5a
    double maxPcrGapMs = 0;                 // 2.3a repetition (limit 40 ms)
    std::map<uint16_t, double> maxPtsGapMs; // 2.5 per elementary PID (limit 700 ms)
    double minPtsLeadMs = 1e9;              // smallest PTS - clock seen
    std::set<uint16_t> pids;

    std::string Text() const {
        std::ostringstream o;
        o << "packets " << packets << " sync " << syncErrors << " pat " << patErrors << " pmt "
          << pmtErrors << " crc " << crcErrors << " cc " << ccErrors << " pcrDisc "
          << pcrDiscontinuity << " pcrs " << pcrCount << " pes " << pesCount << " ptsBefore "
          << ptsBeforeClock << " maxPat " << maxPatGapMs << " maxPmt " << maxPmtGapMs << " maxPcr "
          << maxPcrGapMs << " minLead " << minPtsLeadMs;
        for (const auto& [pid, gap] : maxPtsGapMs) {
            o << " maxPts[" << pid << "] " << gap;
        }
        return o.str();
    }
};

inline uint32_t Crc32(const uint8_t* p, size_t n) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= uint32_t(p[i]) << 24;
        for (int b = 0; b < 8; ++b) {
            crc = (crc & 0x80000000) != 0 ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
        }
    }
    return crc;
}

// Feed packets in stream order, in any slicing; read the report at the end.
class Checker {
public:
    explicit Checker(uint16_t pmtPid = 0x100) : pmtPid_(pmtPid) {}

    void Feed(const uint8_t* data, size_t n) {
        pending_.insert(pending_.end(), data, data + n);
        size_t at = 0;
        for (; at + 188 <= pending_.size(); at += 188) {
            Packet(pending_.data() + at);
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(at));
    }
    void Feed(const std::vector<uint8_t>& ts) { Feed(ts.data(), ts.size()); }

    const Report& Result() const { return r_; }

private:
    static double Ms(int64_t ticks) { return static_cast<double>(ticks) / 90.0; }

    void Packet(const uint8_t* p) {
        ++r_.packets;
        if (p[0] != 0x47) {
            ++r_.syncErrors;
            return;
        }
        const uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
        const bool start = (p[1] & 0x40) != 0;
        const int afc = (p[3] >> 4) & 3;
        const int cc = p[3] & 0x0F;
        r_.pids.insert(pid);
        size_t payload = 4;
        bool discontinuity = false;
        if (afc & 2) {
            const int afLength = p[4];
            payload = 5 + static_cast<size_t>(afLength);
            if (afLength > 0) {
                discontinuity = (p[5] & 0x80) != 0;
                if ((p[5] & 0x10) != 0 && afLength >= 7) {
                    Pcr(p + 6, discontinuity);
                }
            }
        }
        if (afc & 1) {
            Continuity(pid, cc, discontinuity);
        }
        if (!(afc & 1) || payload >= 188) {
            return;
        }
        if (pid == 0 || pid == pmtPid_) {
            Table(pid, p + payload, 188 - payload, start);
        } else if (start) {
            Pes(pid, p + payload, 188 - payload);
        }
    }

    void Pcr(const uint8_t* f, bool discontinuity) {
        const int64_t base = (int64_t(f[0]) << 25) | (int64_t(f[1]) << 17) | (int64_t(f[2]) << 9) |
                             (int64_t(f[3]) << 1) | (f[4] >> 7);
        ++r_.pcrCount;
        if (havePcr_ && !discontinuity) {
            const int64_t step = base - pcr_;
            if (step < 0 || step > 100 * 90) {
                ++r_.pcrDiscontinuity;
            } else if (Ms(step) > r_.maxPcrGapMs) {
                r_.maxPcrGapMs = Ms(step);
            }
        }
        havePcr_ = true;
        pcr_ = base;
    }

    void Continuity(uint16_t pid, int cc, bool discontinuity) {
        auto it = cc_.find(pid);
        if (it != cc_.end() && !discontinuity) {
            const int expected = (it->second.first + 1) & 0x0F;
            if (cc == it->second.first && !it->second.second) {
                it->second.second = true; // one duplicate is allowed
                return;
            }
            if (cc != expected) {
                ++r_.ccErrors;
            }
        }
        cc_[pid] = {cc, false};
    }

    void Gap(std::map<uint16_t, int64_t>& last, uint16_t pid, double& max) {
        if (!havePcr_) {
            return;
        }
        auto it = last.find(pid);
        if (it != last.end() && Ms(pcr_ - it->second) > max) {
            max = Ms(pcr_ - it->second);
        }
        last[pid] = pcr_;
    }

    void Table(uint16_t pid, const uint8_t* s, size_t n, bool start) {
        if (!start || n < 1 + size_t(s[0]) + 3) {
            return;
        }
        const size_t skip = 1 + size_t(s[0]); // pointer_field
        s += skip;
        n -= skip;
        const uint8_t tableId = s[0];
        const size_t sectionLength = ((s[1] & 0x0F) << 8) | s[2];
        if ((pid == 0 && tableId != 0x00) || (pid == pmtPid_ && tableId != 0x02)) {
            ++(pid == 0 ? r_.patErrors : r_.pmtErrors);
            return;
        }
        if (3 + sectionLength <= n && Crc32(s, 3 + sectionLength) != 0) {
            ++r_.crcErrors;
        }
        std::map<uint16_t, int64_t>& last = tableTimes_;
        Gap(last, pid, pid == 0 ? r_.maxPatGapMs : r_.maxPmtGapMs);
    }

    void Pes(uint16_t pid, const uint8_t* s, size_t n) {
        if (n < 14 || s[0] != 0 || s[1] != 0 || s[2] != 1 || (s[7] & 0x80) == 0) {
            return;
        }
        ++r_.pesCount;
        const int64_t pts = (int64_t(s[9] & 0x0E) << 29) | (int64_t(s[10]) << 22) |
                            (int64_t(s[11] & 0xFE) << 14) | (int64_t(s[12]) << 7) | (s[13] >> 1);
        if (havePcr_) {
            const double lead = Ms(pts - pcr_);
            if (lead < 0) {
                ++r_.ptsBeforeClock;
            }
            if (lead < r_.minPtsLeadMs) {
                r_.minPtsLeadMs = lead;
            }
        }
        Gap(ptsTimes_, pid, r_.maxPtsGapMs[pid]);
    }

    uint16_t pmtPid_;
    Report r_;
    std::vector<uint8_t> pending_;
    bool havePcr_ = false;
    int64_t pcr_ = 0;
    std::map<uint16_t, std::pair<int, bool>> cc_;
    std::map<uint16_t, int64_t> tableTimes_;
    std::map<uint16_t, int64_t> ptsTimes_;
};

} // namespace tr101290
