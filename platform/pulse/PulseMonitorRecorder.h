#pragma once

#include <cstdint>
#include <functional>
#include <memory>

// The PulseAudio side of loop-back capture (PipeWire's pulse server works the same).
// Nothing here spawns a server: with none running, every call fails fast.

// True when a server accepts a connection within `timeoutMs`.
bool PulseServerAnswers(int timeoutMs = 1000);

// The default sink's sample rate in Hz; 0 when no server answers within `timeoutMs`.
uint32_t PulseDefaultSinkRate(int timeoutMs = 1000);

// A record stream on the default sink's monitor (looked up by name), S16LE stereo. It has no
// thread of its own: the owner polls it, and all work happens inside Poll.
class IPulseMonitorRecorder {
public:
    enum class State { Connecting, Recording, Failed };
    // A piece of recorded sound in capture order; data null means `bytes` of silence (a
    // hole in the server's stream). Pieces may be large; the owner splits them.
    using Deliver = std::function<void(const uint8_t* data, uint32_t bytes)>;

    virtual ~IPulseMonitorRecorder() = default;
    // Does the client's pending work without blocking, then hands every piece that has
    // arrived to `deliver`. Failed is final.
    virtual State Poll(const Deliver& deliver) = 0;
};

// Starts connecting; the stream asks for fragments of `fragmentBytes` so that data arrives
// in small steps instead of seconds-long bursts. Null when no client can be made.
std::unique_ptr<IPulseMonitorRecorder> CreatePulseMonitorRecorder(uint32_t rate,
                                                                  uint32_t fragmentBytes);
