/*
 * Shares one sound capture among listeners, each of which wants one encoded form. The first Open
 * starts the capture thread. Each form gets its own encoder when its first listener arrives and
 * loses it with its last. The thread runs the source, which calls back into OnAudioData; once the
 * source ends or was never there, silence takes its place. Each block is encoded once per form,
 * and one shared chunk goes into every listener's bounded queue for Read to drain. lifeMutex
 * orders starting and stopping against Open and Close, while mutex guards forms.
 */
#include "pipeline/CSoundHub.h"

#include "pipeline/CWaveAudioSource.h"
#include "platform/DebugOutput.h"
#include "platform/sync/ThreadEntry.h"

#include <chrono>

namespace {
using Clock = std::chrono::steady_clock;
constexpr uint32_t kFrameBytes = 4; // one stereo 16-bit sample frame
constexpr uint32_t kMaxPiece = 4096;
} // namespace

CSoundHub::Listener::~Listener() {
    // Unregisters the listener from its hub, so a listener must not outlive the hub.
    hub.Close(this);
}

void CSoundHub::Listener::Offer(std::shared_ptr<const std::vector<uint8_t>> chunk) {
    {
        std::lock_guard lock(mutex);
        // When a queue is full, the chunk is dropped and counted, so a slow reader never holds up
        // the capture thread.
        if (chunks.size() >= kQueueChunks) {
            ++dropped;
            return;
        }
        chunks.push_back(std::move(chunk));
    }
    ready.notify_one();
}

bool CSoundHub::Listener::Read(std::vector<uint8_t>& out, uint32_t timeoutMs) {
    std::unique_lock lock(mutex);
    // Waits up to timeoutMs, then appends every queued chunk to out without clearing it. Returns
    // false only when nothing had arrived.
    ready.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !chunks.empty(); });
    const bool any = !chunks.empty();
    while (!chunks.empty()) {
        out.insert(out.end(), chunks.front()->begin(), chunks.front()->end());
        chunks.pop_front();
    }
    return any;
}

CSoundHub::CSoundHub(SourceFactory f) : factory(std::move(f)) {
    if (!factory) {
        // A real source when a sound server answers, otherwise CWaveAudioSource.
        factory = []() -> std::unique_ptr<CAudioSource> {
            if (CAudioSource::ServerAnswers()) {
                return std::make_unique<CAudioSource>();
            }
            return std::make_unique<CWaveAudioSource>();
        };
    }
}

CSoundHub::~CSoundHub() {
    std::lock_guard life(lifeMutex);
    StopCapture();
}

std::string CSoundHub::ContentType(SoundForm form) const {
    std::string type = InfoOf(form).contentType;
    if (form == SoundForm::Lpcm) {
        // For example, at 48000 Hz this adds ";rate=48000;channels=2".
        type += ";rate=" + std::to_string(rate.load()) + ";channels=2";
    }
    return type;
}

std::unique_ptr<CSoundHub::Listener> CSoundHub::Open(SoundForm form) {
    std::lock_guard life(lifeMutex);
    if (!captureThread.joinable()) {
        // The capture starts first so that rate is set before the encoder's Init(rate).
        StartCapture();
    }
    std::unique_ptr<Listener> listener(new Listener(*this, form));
    bool empty = false;
    {
        std::lock_guard lock(mutex);
        FormState& state = forms[form];
        if (!state.encoder) {
            state.encoder = CreateSoundEncoder(form);
            if (!state.encoder || !state.encoder->Init(rate)) {
                DebugOutputF("Sound form %s cannot be made at %u Hz\n", InfoOf(form).key,
                             static_cast<unsigned>(rate.load()));
                // The failed form is removed. If it was the only form, the capture just started is
                // stopped again and null is returned.
                forms.erase(form);
                empty = forms.empty();
                listener.reset();
            } else {
                ++encodersMade;
            }
        }
        if (listener) {
            if (!state.encoder->Header().empty()) {
                // This is offered under mutex, so the header reaches the queue ahead of any chunk
                // from OnAudioData.
                listener->Offer(
                    std::make_shared<const std::vector<uint8_t>>(state.encoder->Header()));
            }
            state.listeners.push_back(listener.get());
        }
    }
    if (empty) {
        // This runs outside mutex, because the join waits for a thread that takes mutex in
        // OnAudioData.
        StopCapture();
    }
    return listener;
}

void CSoundHub::Close(Listener* listener) {
    std::lock_guard life(lifeMutex);
    bool empty = false;
    {
        std::lock_guard lock(mutex);
        auto it = forms.find(listener->form);
        if (it != forms.end()) {
            auto& list = it->second.listeners;
            std::erase(list, listener);
            if (list.empty()) {
                forms.erase(it); // the form's encoder ends with its last listener
            }
        }
        empty = forms.empty();
    }
    if (empty) {
        StopCapture();
    }
}

size_t CSoundHub::EncodersRunning() {
    std::lock_guard lock(mutex);
    return forms.size();
}

size_t CSoundHub::Listeners() {
    std::lock_guard lock(mutex);
    size_t n = 0;
    for (const auto& [form, state] : forms) {
        n += state.listeners.size();
    }
    return n;
}

void CSoundHub::StartCapture() {
    stopping = false;
    // With no factory, or when Init fails, there is no source and the thread goes straight to
    // silence.
    source = factory ? factory() : nullptr;
    DeviceProfile profile{};
    profile.audiotype = 1;
    profile.samplerate = kRate;
    profile.samplesize = 16;
    if (source && !source->Init(profile)) {
        source.reset();
    }
    // The source's Init may have rewritten the rate; 0 falls back to kRate.
    rate = profile.samplerate != 0 ? profile.samplerate : kRate;
    ++capturesStarted;
    captureThread = std::thread([this] { RunThread("ov-sound", [this] { CaptureThread(); }); });
}

void CSoundHub::StopCapture() {
    if (!captureThread.joinable()) {
        return;
    }
    // OnAudioData reports stopping through *stop, and the silence loop checks it too.
    stopping = true;
    captureThread.join();
    // The source is released only after the join, once no thread still uses it.
    source.reset();
}

void CSoundHub::CaptureThread() {
    if (source) {
        try {
            source->Run(*this);
        } catch (...) {
            DebugOutput("Sound capture failed\n");
        }
    }
    // No capture (none could be opened, or it broke): silence at the real-time pace, so
    // that every listener's stream keeps flowing.
    const uint32_t perStep = rate * kSilenceStepMs / 1000 * kFrameBytes;
    auto next = Clock::now();
    while (!stopping) {
        for (uint32_t done = 0; done < perStep;) {
            // Bytes go out in pieces of at most kMaxPiece (1024 frames).
            const uint32_t n = std::min(kMaxPiece, perStep - done);
            OnAudioData(nullptr, n, nullptr, 0);
            done += n;
        }
        next += std::chrono::milliseconds(kSilenceStepMs);
        const auto now = Clock::now();
        if (next < now) {
            // When behind schedule, it restarts from now instead of sending a burst to catch up.
            next = now;
        }
        std::this_thread::sleep_until(next);
    }
}

void CSoundHub::OnAudioData(const uint8_t* data, uint32_t bytes, int32_t* stop,
                            int32_t /*reserved*/) {
    if (stop != nullptr) {
        *stop = stopping ? 1 : 0;
    }
    // A partial trailing frame is dropped, so 4098 bytes become 4096.
    bytes -= bytes % kFrameBytes;
    if (data == nullptr || muted) {
        // The silence buffer only ever grows and is reused between calls.
        if (silence.size() < bytes) {
            silence.assign(bytes, 0);
        }
        data = silence.data();
    }
    std::lock_guard lock(mutex);
    for (auto& [form, state] : forms) {
        encoded.clear();
        if (!state.encoder->Encode(data, bytes, encoded)) {
            DebugOutputF("Sound form %s failed to encode\n", InfoOf(form).key);
            // A failed encode skips this block for that form only.
            continue;
        }
        if (encoded.empty()) {
            continue;
        }
        // One copy shared by the form's listeners; each queue only holds a reference.
        auto chunk = std::make_shared<const std::vector<uint8_t>>(encoded);
        for (Listener* l : state.listeners) {
            l->Offer(chunk);
        }
    }
}
