#pragma once

#include "media/MediaBuffer.h"

#include <memory>

class AccessTicket;

#include <cstdint>
#include <string>

// What the send loop transmits next: a view into the source's output buffer.
struct SendBuffer {
    uint32_t length = 0;
    const uint8_t* data = nullptr;
};

// The body of one HTTP response, produced chunk by chunk into `output`, plus the flow
// control rule: a source counts how often a chunk had to be offered again because the
// socket was full, and moves the program-wide `netpercent` (the share of the link every
// live stream may use) down when that happens often and up when it never happens.
// Used only by its connection's thread.
class CHTTPBaseSource {
public:
    // Chunks per rate decision, and the resend ratio above which the share falls.
    static constexpr uint32_t kRateWindow = 100;
    static constexpr double kResendRatioLimit = 0.2;
    static constexpr uint32_t kNetPercentMax = 12;
    static constexpr uint32_t kNetPercentFloor = 2; // lowered only while above this
    // The output is `screenpixels` bytes, but never smaller than this (no display measured).
    static constexpr uint32_t kMinOutputBytes = 64 * 1024;

    CHTTPBaseSource();
    virtual ~CHTTPBaseSource() = default;
    CHTTPBaseSource(const CHTTPBaseSource&) = delete;
    CHTTPBaseSource& operator=(const CHTTPBaseSource&) = delete;

    // `text` is a file path (file source) or the User-Agent (live source).
    virtual bool Open(const char* /*text*/, uint32_t /*start*/, uint32_t /*length*/) {
        return false;
    }
    // A live source: `agent` is the User-Agent, `profile` the device profile the answer's
    // header was labelled for (empty: the agent's), `packetSize` the packet form the URL asks
    // for (188 or 192). By default the plain Open with the agent.
    virtual bool OpenLive(const std::string& agent, const std::string& /*profile*/,
                          uint32_t /*packetSize*/) {
        return Open(agent.c_str(), 0, 0);
    }
    virtual void Close() {}
    virtual uint32_t GetLength() { return output.length; }
    // With `resend` false reads the next chunk; with `resend` true offers the same bytes
    // again and counts the resend. Applies the rate rule either way.
    void GetNextBuffer(SendBuffer& out, bool resend);
    virtual bool HasMore() { return true; }
    // The body ended before the bytes its header announced (the file shrank meanwhile);
    // the connection cannot carry another response after it.
    virtual bool EndedEarly() const { return false; }
    // A live source whose Open failed because every live place was taken.
    virtual bool Busy() const { return false; }
    // A live source: how far behind the stream's live edge it reads (ms), and how often it
    // fell so far behind that it skipped to a key frame.
    virtual int64_t LagMs() const { return 0; }
    virtual uint64_t Skips() const { return 0; }
    // The user has not yet let the peer watch: a live source sends the placeholder picture
    // and silence while `ticket` is pending and ends if it is refused. Before Open.
    virtual void Withhold(std::shared_ptr<const AccessTicket> /*ticket*/) {}

    MediaBuffer output;

protected:
    // Produces the next chunk into `output` (possibly empty).
    virtual void ReadChunk() = 0;

private:
    void Decrease();
    void Increase();

    uint32_t chunkCount_ = 1;  // chunks read since the last rate decision, from 1
    uint32_t resendCount_ = 0; // resends since the last rate decision
    bool raised_ = false;      // this source's last decision was an increase
};
