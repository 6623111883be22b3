#pragma once

#include "config/DeviceProfile.h"
#include "pipeline/IOVAudioSink.h"

#include <cstdint>

// Captures the sound the machine plays (the default sink's monitor on the PulseAudio
// server, PipeWire's pulse server too) and delivers it to a sink at real-time pace.
// Base class of the audio sources.
class CAudioSource {
public:
    virtual ~CAudioSource() = default;

    // Writes the default sink's rate into the profile's samplerate; always true (with no
    // server the profile keeps its rate and Run ends at once).
    virtual bool Init(DeviceProfile& profile);
    // Nothing calls it.
    virtual uint32_t Reserved() { return 0; }
    // Captures until sink.IsStopped(), on the caller's thread. Every system object it uses
    // is made and released inside the call. The result is a status nobody reads: 0 after a
    // stop, negative when the stream could not be set up or broke.
    virtual int32_t Run(IOVAudioSink& sink);

    // Cheap check for the media manager: does a PulseAudio server answer? When not, it
    // records with CWaveAudioSource instead.
    static bool ServerAnswers();

    static constexpr uint32_t kPollMs = 10;     // between two looks at the server
    static constexpr uint32_t kFragmentMs = 10; // fragment size asked of the server

private:
    uint32_t sampleRate = 0; // Hz, what Init found (or the profile's rate)
};
