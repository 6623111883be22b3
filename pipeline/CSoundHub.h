#pragma once

#include "encoding/SoundForm.h"
#include "pipeline/CAudioSource.h"
#include "pipeline/IOVAudioSink.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The computer's sound for listeners that want sound alone (speakers, receivers). The sound
// is captured once, on one thread, while anyone listens; each form has one encoder, made
// with that form's first listener and shared by all its listeners. Each listener has a
// bounded queue: a listener that does not keep up loses the newest chunks (counted), and
// never holds up the capture or the other listeners. While the computer is quiet, or when
// no capture can be opened at all, silence flows at the real-time rate.
//
// The hub outlives its listeners. Open and a listener's destruction may run on any thread.
class CSoundHub : private IOVAudioSink {
public:
    using SourceFactory = std::function<std::unique_ptr<CAudioSource>()>;
    static constexpr uint32_t kRate = 48000;       // asked of the source; it may differ
    static constexpr size_t kQueueChunks = 96;     // per listener, about 2 s of capture
    static constexpr uint32_t kSilenceStepMs = 20; // silence without any capture

    class Listener {
    public:
        ~Listener(); // leaves the hub; the last one of a form ends its encoder
        Listener(const Listener&) = delete;
        Listener& operator=(const Listener&) = delete;

        SoundForm Form() const { return form; }
        // Appends what is ready (first the form's header) to `out`, waiting up to
        // `timeoutMs` for something; whether anything was appended.
        bool Read(std::vector<uint8_t>& out, uint32_t timeoutMs);
        uint64_t DroppedChunks() const { return dropped; }

    private:
        friend class CSoundHub;
        Listener(CSoundHub& hub, SoundForm form) : hub(hub), form(form) {}
        // Hub side, under the hub's lock: the chunk is dropped (and counted) when the queue
        // is full.
        void Offer(std::shared_ptr<const std::vector<uint8_t>> chunk);

        CSoundHub& hub;
        const SoundForm form;
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::shared_ptr<const std::vector<uint8_t>>> chunks;
        std::atomic<uint64_t> dropped{0};
    };

    // The default source: PulseAudio's monitor of the default sink when a server answers,
    // else the ALSA capture device.
    explicit CSoundHub(SourceFactory factory = {});
    ~CSoundHub();
    CSoundHub(const CSoundHub&) = delete;
    CSoundHub& operator=(const CSoundHub&) = delete;

    // A new listener of `form`; starts the capture and the form's encoder when needed.
    // Null when the form's encoder cannot be made for the capture's rate.
    std::unique_ptr<Listener> Open(SoundForm form);
    // While muted, every form encodes silence in place of the captured sound, at the same
    // pace; the streams under way go on.
    void SetMuted(bool muted) { this->muted = muted; }
    bool Muted() const { return muted; }
    // The sound's rate (Hz) while anyone listens, else the rate asked for.
    uint32_t Rate() const { return rate; }
    // The form's full content type, e.g. "audio/L16;rate=48000;channels=2".
    std::string ContentType(SoundForm form) const;

    // For tests and the diagnostics: captures started and encoders made since construction,
    // listeners and encoders now.
    uint32_t CapturesStarted() const { return capturesStarted; }
    uint32_t EncodersMade() const { return encodersMade; }
    size_t EncodersRunning();
    size_t Listeners();

private:
    struct FormState {
        std::unique_ptr<ISoundEncoder> encoder;
        std::vector<Listener*> listeners;
    };

    void Close(Listener* listener);
    void StartCapture();
    void StopCapture();
    void CaptureThread();
    void OnAudioData(const uint8_t* data, uint32_t bytes, int32_t* stop, int32_t reserved) override;
    bool IsStopped() override { return stopping; }

    SourceFactory factory;
    std::mutex lifeMutex; // orders starts and stops of the capture; taken before `mutex`
    std::mutex mutex;     // guards `forms`
    std::map<SoundForm, FormState> forms;
    std::unique_ptr<CAudioSource> source;
    std::thread captureThread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> muted{false};
    std::atomic<uint32_t> rate{kRate};
    std::atomic<uint32_t> capturesStarted{0};
    std::atomic<uint32_t> encodersMade{0};
    std::vector<uint8_t> silence;
    std::vector<uint8_t> encoded; // capture thread's scratch
};
