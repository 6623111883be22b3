/*
 * Produces response chunks into a buffer sized from the settings and, per source, steers the
 * shared netpercent by how often chunks had to be resent; every rate decision restarts the
 * counting window.
 */
#include "http/CHTTPBaseSource.h"

#include "config/CConfig.h"
#include "platform/DebugOutput.h"

#include <algorithm>

CHTTPBaseSource::CHTTPBaseSource() {
    // A 1920x1080 screenpixels of 2073600 gives that many bytes; zero gives 65536.
    const uint32_t size = std::max<uint32_t>(GetConfig()->screenpixels, kMinOutputBytes);
    output.capacity = size;
    output.data = std::make_unique_for_overwrite<uint8_t[]>(size);
}

void CHTTPBaseSource::GetNextBuffer(SendBuffer& out, bool resend) {
    if (!resend) {
        ReadChunk();
        ++chunkCount_;
    } else {
        ++resendCount_;
        DebugOutputAtF(DebugLevel::Detail, "Resending frame %u\n", output.length);
        // Right after an increase, a second stall takes it back at once.
        if (raised_ && resendCount_ > 1) {
            Decrease();
        }
    }
    // Resends do not advance chunkCount_; starting from 1, a decision comes after 100 reads, and
    // 21 resends there give 21/101 ≈ 0.21, above the limit.
    if (chunkCount_ > kRateWindow) {
        const double ratio = static_cast<double>(resendCount_) / chunkCount_;
        if (ratio > kResendRatioLimit) {
            Decrease();
        } else if (resendCount_ == 0) {
            Increase();
        }
    }
    out.length = output.length;
    out.data = output.data.get();
}

void CHTTPBaseSource::Decrease() {
    CConfig* config = GetConfig();
    // netpercent is shared by every connection's thread: change it only from the value read.
    uint32_t value = config->netpercent.load();
    bool changed = false;
    while (value > kNetPercentFloor) {
        // On failure compare_exchange_weak reloads value, so another thread's change is retried
        // against rather than overwritten.
        if (config->netpercent.compare_exchange_weak(value, value - 2)) {
            changed = true;
            break;
        }
    }
    if (changed) {
        raised_ = false;
        DebugOutputAt(DebugLevel::Detail, "decreasing datarate\n");
        config->NotifyChanged();
    }
    // The window restarts even when netpercent was already at its bound.
    chunkCount_ = 1;
    resendCount_ = 0;
}

void CHTTPBaseSource::Increase() {
    CConfig* config = GetConfig();
    uint32_t value = config->netpercent.load();
    bool changed = false;
    while (value < kNetPercentMax) {
        if (config->netpercent.compare_exchange_weak(value, value + 1)) {
            changed = true;
            break;
        }
    }
    if (changed) {
        raised_ = true;
        DebugOutputAt(DebugLevel::Detail, "increasing datarate\n");
        config->NotifyChanged();
    }
    chunkCount_ = 1;
    resendCount_ = 0;
}
