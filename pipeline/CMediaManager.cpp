#include "pipeline/CMediaManager.h"

#include "config/CConfig.h"
#include "encoding/CodecFactory.h"
#include "media/I420.h"
#include "pipeline/CSilentAudioSource.h"
#include "pipeline/CWaveAudioSource.h"
#include "platform/DebugOutput.h"
#include "platform/UserNotice.h"
#include "platform/capture/CaptureBackend.h"
#include "platform/sync/ThreadEntry.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<uint32_t> g_managerCount{0};

// Fills `b` with the codec's silence frame, cut to the buffer if it were ever larger.
void CopySilence(const MediaBuffer& silence, MediaBuffer& b) {
    const uint32_t n = std::min(silence.length, b.capacity);
    std::memcpy(b.data.get(), silence.data.get(), n);
    b.length = n;
    b.time = silence.time;
}

// Said once per run of the program: every later stream is the same.
void TellNoSound() {
    static std::atomic<bool> told{false};
    DebugOutput("No sound source: streaming silence\n");
    if (!told.exchange(true)) {
        ReportUserNotice("No sound server answers: the TVs get the picture without sound.");
    }
}

} // namespace

CMediaManager::CMediaManager() : config_(GetConfig()) {
    useWaveSource_ = !CAudioSource::ServerAnswers();
    // Unique per manager: two pipelines built on one thread must not share a key.
    char name[48];
    std::snprintf(name, sizeof name, "CMediaManager%d", static_cast<int>(++g_managerCount));
    listenerName_ = name;
    config_->AddListener(listenerName_, this);
}

CMediaManager::~CMediaManager() {
    // No lock is held here that OnConfigChanged could need.
    config_->RemoveListener(listenerName_);
    Stop();
}

bool CMediaManager::CodecFrameSize(const DeviceProfile& profile, const Rect& r, uint32_t& w,
                                   uint32_t& h) const {
    // 64 bits: bars of any 32-bit size must not wrap into a small frame.
    const uint64_t wide = static_cast<uint64_t>(std::max(r.Width(), 0)) + 2ull * profile.sidebar;
    const uint64_t high = static_cast<uint64_t>(std::max(r.Height(), 0)) + 2ull * profile.topbar;
    if (wide > kMaxFrameSide || high > kMaxFrameSide) {
        w = 0;
        h = 0;
        return false;
    }
    w = static_cast<uint32_t>(wide);
    h = static_cast<uint32_t>(high);
    return true;
}

uint32_t CMediaManager::CaptureInterval(const DeviceProfile& profile, uint32_t w,
                                        uint32_t h) const {
    // The encoder signals one frame per this period and may lengthen it for its level,
    // which the picture's size sets, not the frame's.
    if (pictureWidth_ != 0 && pictureHeight_ != 0) {
        return VideoPictureInterval(profile, pictureWidth_, pictureHeight_);
    }
    return VideoFrameInterval(profile, w, h);
}

uint32_t CMediaManager::AudioQueueCapacity(uint32_t queuesize) const {
    const uint32_t d = audioCodec_ ? audioCodec_->GetFrameDuration() : 0;
    if (d == 0) {
        return queuesize;
    }
    // The audio queue spans the same time as the video queue.
    return static_cast<uint32_t>(static_cast<uint64_t>(queuesize) * interval_ * 90 / d);
}

void CMediaManager::ResetRunState() {
    // Whatever a previous run left (threads, components, queued frames, counts of frames
    // never taken) is ended and cleared, so a second Init starts like the first.
    Stop();
    captureStop_ = false;
    stopRequested_ = false;
    audioEnded_.ResetEvent();
    while (frameSemaphore_.Acquire(0)) {
    }
    videoQueue_.Flush(true);
    audioQueue_.Flush(true);
    emptyMuxer_ = false;
    captureGeneration_ = configGeneration_.load();
    codingGeneration_ = configGeneration_.load();
    audioFramesMuxed_ = 0;
    drift_ = 0;
    tickCount_ = 1;
    gridStarted_ = false;
}

bool CMediaManager::Init(const char* name) {
    ResetRunState();
    videoOptimized_ = config_->IsVideoOptimized();
    profileName_ = name != nullptr ? name : "";

    DeviceProfile profile = Profile(0);
    interval_ = profile.interval;
    fps_ = profile.fps;
    targetBitrate_ = profile.targetbitrate;
    maxBitrate_ = profile.maxbitrate;

    // The largest frame: the screen plus letterbox bars whether or not they are shown. A
    // Wayland monitor's picture may grow while the stream runs (resized, or another monitor
    // chosen): room for the largest frame the encoder takes, which costs nothing until used.
    Rect screen = config_->GetScreenRect();
    if (CaptureWaitsForTheDesktop()) {
        NoteNewViewer();
        uint32_t maxW = 0;
        uint32_t maxH = 0;
        config_->GetLevelLimits(maxW, maxH);
        screen.right = std::max<int32_t>(screen.right, static_cast<int32_t>(maxW));
        screen.bottom = std::max<int32_t>(screen.bottom, static_cast<int32_t>(maxH));
    }
    const uint64_t maxW =
        static_cast<uint64_t>(std::max(screen.Width(), 0)) + 2ull * config_->scalewidth.load();
    const uint64_t maxH =
        static_cast<uint64_t>(std::max(screen.Height(), 0)) + 2ull * config_->scaleheight.load();
    if (maxW > kMaxFrameSide || maxH > kMaxFrameSide) {
        DebugOutput("Frame too large\n");
        return false;
    }
    const auto rawSize = static_cast<uint32_t>(
        I420FrameBytes(static_cast<uint32_t>(maxW), static_cast<uint32_t>(maxH)));
    // At least one raw frame, so that the pass-through codec never writes past it.
    encodedFrame_ =
        MediaBuffer::Create(static_cast<uint32_t>(std::max<uint64_t>(maxW * maxW, rawSize)));

    if (!InitVideo(profile)) {
        return false;
    }
    InitAudio(profile);
    muxer_ = CreateMuxer(profile);
    if (!muxer_) {
        return false;
    }
    emptyMuxer_ = profile.muxtype == 4;

    videoQueue_.Allocate(profile.queuesize, rawSize);
    if (audioReady_) {
        const uint32_t count = AudioQueueCapacity(profile.queuesize);
        audioQueue_.Allocate(count, audioCodec_->GetMaxFrameSize());
    }

    // Sound captured at a moment is stamped later than that moment by the silence queued
    // ahead of it, and a decoder plays it later still by the encoder's own delay (AAC's
    // priming frame, AC-3's transform overlap); pictures are stamped as late, so that the
    // two describe the same moment.
    audioLead_ =
        audioReady_ ? kSilenceLeadFrames * audioCodec_->GetFrameDuration() + audioCodec_->GetDelay()
                    : 0;

    muxer_->output = output;
    const bool ok = output != nullptr &&
                    muxer_->Init(profile, static_cast<uint32_t>(maxW), static_cast<uint32_t>(maxH));
    InitCpuMonitor();
    return ok;
}

bool CMediaManager::InitVideo(const DeviceProfile& profile) {
    const Rect r = config_->GetCaptureRect();
    videoOn_ = config_->video.load();
    uint32_t w = 0;
    uint32_t h = 0;
    pictureWidth_ = 0;
    pictureHeight_ = 0;
    videoCodec_ = CreateVideoCodec(profile);
    if (!videoCodec_ || !CodecFrameSize(profile, r, w, h) || !videoSource_.Init(profile, r)) {
        videoOn_ = false;
        return false;
    }
    interval_ = CaptureInterval(profile, w, h);
    if (!videoCodec_->Init(profile, w, h)) {
        return false;
    }
    codecWidth_ = w;
    codecHeight_ = h;
    captureWidth_ = w;
    captureHeight_ = h;
    // Whatever comes later (the placeholder, a resized monitor, another selection) is drawn
    // at this size.
    pictureWidth_ = videoCodec_->PictureWidth();
    pictureHeight_ = videoCodec_->PictureHeight();
    return true;
}

void CMediaManager::InitAudio(DeviceProfile& profile) {
    audioReady_ = false;
    if (profile.audiotype == 0) {
        return;
    }
    if (useWaveSource_) {
        audioSource_ = std::make_unique<CWaveAudioSource>();
    } else {
        audioSource_ = std::make_unique<CAudioSource>();
    }
    if (!audioSource_->Init(profile)) {
        // Nothing to record from: the picture goes out with a silent track.
        TellNoSound();
        audioSource_ = std::make_unique<CSilentAudioSource>(profile.samplerate);
    }
    audioRate_ = profile.samplerate;
    if (audioSource_->Init(profile)) {
        audioCodec_ = CreateAudioCodec(profile);
        audioReady_ = audioCodec_ && audioCodec_->Init(profile) &&
                      audioCodec_->GetFrameDuration() != 0 &&
                      audioCodec_->GetInputFrameBytes() != 0;
    }
    // PCM is cut into the codec's frames. The accumulator holds a second of the profile's
    // rate in bytes, never less than two frames; OnAudioData drains it before it could
    // overflow.
    audioFrameBytes_ = audioReady_ ? audioCodec_->GetInputFrameBytes() : kAudioFrameBytes;
    pcmBuffer_ = MediaBuffer::Create(std::max<uint32_t>(profile.samplerate, 2 * audioFrameBytes_));
}

DeviceProfile CMediaManager::Profile(uint16_t level) const {
    DeviceProfile profile = config_->GetDeviceProfile(profileName_.c_str(), level);
    if (packetSize == kPacketSize188 || packetSize == kPacketSize192) {
        profile.packetsize = packetSize;
    }
    return profile;
}

void CMediaManager::StartTimer() {
    timer_.Start(interval_, timerEvent_);
}

void CMediaManager::Start() {
    startTime_ = TimeGetTime();
    timerEvent_.Set(); // the first frame is captured at once, before the first period
    if (audioReady_) {
        // A failed audio thread still reports its end, so Stop does not wait for it.
        audioThread_ = std::thread([this] {
            RunThread(
                "ov-audio", [this] { AudioThread(); }, [this] { audioEnded_.Set(); });
        });
    }
    captureThread_ = std::thread([this] { RunThread("ov-capture", [this] { CaptureThread(); }); });
    StartTimer();
}

void CMediaManager::CaptureThread() {
    for (;;) {
        timerEvent_.Wait();
        if (captureStop_) {
            break;
        }
        try {
            OnTimerTick();
        } catch (...) {
            // A failed tick costs one frame; the stream goes on.
        }
    }
}

void CMediaManager::OnTimerTick() {
    CheckPerformance();
    const uint32_t wanted = configGeneration_.load();
    if (wanted != captureGeneration_.load()) {
        ReinitCapture();
        captureGeneration_.store(wanted);
    }
    if (videoQueue_.IsFull()) {
        DebugOutput("Dropping Video Frame\n");
        return;
    }
    MediaBufferPtr frame = videoQueue_.GetFree();
    if (!frame) {
        return;
    }
    frame->time = GridTime((TimeGetTime() - startTime_) * 90u +
                           static_cast<uint32_t>(drift_.load()) + audioLead_);
    frame->sequence = 0; // a frame of the pool may carry another capture's marks
    frame->sameBlocks.clear();
    if (videoOn_ && videoSource_.IsReady()) {
        videoSource_.SetPeriod(interval_);
        videoSource_.Capture(*frame);
    }
    if (!videoQueue_.Push(frame)) {
        videoQueue_.ReturnFree(frame);
        return;
    }
    frameSemaphore_.Release(); // past the maximum it fails, and that is fine
    ++tickCount_;
}

uint32_t CMediaManager::GridTime(uint32_t clock) {
    // Frames are stamped a whole number of periods after the previous one, nearest to the
    // clock: the stream's timing announces one frame per period, and a decoder that counts
    // in those periods must never see two frames on one count (a skipped tick is a skipped
    // count). The stamp stays within half a period of the clock.
    const uint32_t step = interval_ * 90u;
    if (!gridStarted_ || step == 0) {
        gridStarted_ = true;
        lastFrameTime_ = clock;
        return clock;
    }
    const int32_t since = static_cast<int32_t>(clock - lastFrameTime_);
    const int32_t periods =
        std::max<int32_t>(1, (since + static_cast<int32_t>(step / 2)) / static_cast<int32_t>(step));
    lastFrameTime_ += static_cast<uint32_t>(periods) * step;
    return lastFrameTime_;
}

void CMediaManager::ProduceChunk() {
    try {
        const uint32_t captured = captureGeneration_.load();
        if (captured != codingGeneration_.load()) {
            ReinitCoding();
            codingGeneration_.store(captured);
        }
        if (output != nullptr) {
            output->length = 0;
        }
        if (!muxer_) {
            return;
        }
        muxer_->ResetOutput();
        MediaBufferPtr frame = WaitForFrame();
        if (!frame) {
            return;
        }
        if (ReinitPhase() != 0 || !audioReady_) {
            // Never encode a frame under half-applied settings. Without sound the stream
            // carries nothing, but still at the capture pace rather than in a busy loop.
            videoQueue_.ReturnFree(frame);
            return;
        }
        EncodeAndMux(std::move(frame));
    } catch (...) {
        DebugOutput("FRAME ENCODING EXCEPTION\n");
    }
}

MediaBufferPtr CMediaManager::WaitForFrame() {
    // In slices, watching for a stop request: a capture side that stops producing must
    // not hold the owner (and with it the server's stop or the program's exit). After
    // kFrameWaitMs without a frame the chunk is empty and the owner may look around.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFrameWaitMs);
    bool counted = false;
    while (!stopRequested_) {
        if (!counted) {
            counted = frameSemaphore_.Acquire(kFrameWaitSliceMs);
        }
        if (counted) {
            // Frames removed by a flush leave their counts behind: a count may find none.
            if (MediaBufferPtr frame = videoQueue_.Pop()) {
                return frame;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kEmptyQueueSleepMs));
        }
        if (std::chrono::steady_clock::now() >= end) {
            break;
        }
    }
    return nullptr;
}

void CMediaManager::EncodeAndMux(MediaBufferPtr frame) {
    MediaBuffer* sample = nullptr;
    const bool hold = withheld && withheld();
    // A viewer who joins sees a key frame next, of the placeholder or of the screen.
    if (keyFrameRequested_.exchange(false)) {
        videoCodec_->ForceKeyFrames(1);
    }
    if (hold) {
        sample = videoCodec_->GetPlaceholderFrame();
    } else if (videoOn_ && frame->length == 0) {
        // The screen had no picture to give (a Wayland cast not granted yet, or ended).
        sample = videoCodec_->GetPlaceholderFrame();
    } else if (videoOn_) {
        if (videoCodec_->EncodeFrame(*frame, *encodedFrame_)) {
            sample = encodedFrame_.get();
        } else {
            DebugOutput("EncodeFrame failure\n");
            sample = videoCodec_->GetPlaceholderFrame();
        }
    } else {
        // The pass-through codec has no placeholder: such a chunk carries audio only.
        sample = videoCodec_->GetPlaceholderFrame();
    }
    const uint32_t videoTime = frame->time;
    if (sample != nullptr && sample != encodedFrame_.get()) {
        sample->time = videoTime;
    }
    videoQueue_.ReturnFree(frame);

    const uint32_t d = audioCodec_->GetFrameDuration();
    while (audioFramesMuxed_ * d <= videoTime) {
        MediaBufferPtr audio = audioQueue_.Pop();
        if (!audio) {
            break;
        }
        ++audioFramesMuxed_;
        const MediaBuffer* silence = hold ? audioCodec_->GetSilenceFrame() : nullptr;
        if (silence != nullptr && silence->length <= audio->capacity) {
            // The frame keeps its own time; only the sound is replaced.
            std::memcpy(audio->data.get(), silence->data.get(), silence->length);
            audio->length = silence->length;
        }
        muxer_->WriteAudio(*audio);
        audioQueue_.ReturnFree(audio);
    }
    if (sample != nullptr) {
        muxer_->WriteVideo(*sample);
        if (emptyMuxer_) {
            static_cast<CEmptyMuxer*>(muxer_.get())->WriteSample(*sample);
        }
    }
}

void CMediaManager::AudioThread() {
    const MediaBuffer* silence = audioCodec_->GetSilenceFrame();
    for (uint32_t i = 0; silence != nullptr && i < kSilenceLeadFrames; ++i) {
        MediaBufferPtr b = audioQueue_.GetFree();
        if (!b) {
            continue;
        }
        CopySilence(*silence, *b);
        if (!audioQueue_.Push(b)) {
            audioQueue_.ReturnFree(b);
        }
    }
    try {
        audioSource_->Run(*this);
    } catch (...) {
        DebugOutput("Audio capture failed\n");
    }
    if (!IsStopped()) {
        // The sound source ended by itself (no server, or it went away): silence from here
        // on, so the stream's clock, which the sound drives, keeps going.
        TellNoSound();
        try {
            CSilentAudioSource(audioRate_).Run(*this);
        } catch (...) {
        }
    }
    audioEnded_.Set();
}

void CMediaManager::OnAudioData(const uint8_t* data, uint32_t bytes, int32_t* stop,
                                int32_t /*reserved*/) {
    if (stop != nullptr) {
        *stop = IsStopped() ? 1 : 0;
    }
    if (!pcmBuffer_ || !audioCodec_) {
        return;
    }
    MediaBuffer& pcm = *pcmBuffer_;
    uint32_t offset = 0;
    // Append in pieces that fit, cutting whole frames as they fill: however much a call
    // brings, the accumulator never overflows and nothing is lost.
    while (offset < bytes) {
        const uint32_t n = std::min(bytes - offset, pcm.capacity - pcm.length);
        if (data != nullptr) {
            std::memcpy(pcm.data.get() + pcm.length, data + offset, n);
        } else {
            std::memset(pcm.data.get() + pcm.length, 0, n);
        }
        pcm.length += n;
        offset += n;
        while (pcm.length >= audioFrameBytes_) {
            EmitAudioFrame();
        }
    }
}

void CMediaManager::EmitAudioFrame() {
    MediaBuffer& pcm = *pcmBuffer_;
    if (audioQueue_.IsFull()) {
        DebugOutput("Dropping Audio Frame\n");
        // The lost frame moves the video clock back so that the two stay aligned.
        std::lock_guard lock(stateMutex_);
        drift_ -= static_cast<int32_t>(audioCodec_->GetFrameDuration());
    } else if (MediaBufferPtr b = audioQueue_.GetFree()) {
        const MediaBuffer* silence = audioCodec_->GetSilenceFrame();
        if (config_->audio) {
            audioCodec_->Encode(pcm, *b);
        } else if (silence != nullptr) {
            CopySilence(*silence, *b);
        }
        if (!audioQueue_.Push(b)) {
            audioQueue_.ReturnFree(b);
        }
    }
    pcm.length -= audioFrameBytes_;
    std::memmove(pcm.data.get(), pcm.data.get() + audioFrameBytes_, pcm.length);
}

void CMediaManager::RequestStop() {
    std::lock_guard lock(stateMutex_);
    stopRequested_ = true;
}

bool CMediaManager::IsStopped() {
    return stopRequested_;
}

void CMediaManager::OnConfigChanged() {
    ++configGeneration_;
}

int32_t CMediaManager::ReinitPhase() const {
    if (configGeneration_.load() != captureGeneration_.load()) {
        return 2;
    }
    return captureGeneration_.load() != codingGeneration_.load() ? 1 : 0;
}

void CMediaManager::ReinitCapture() {
    const DeviceProfile profile = Profile(level_);
    const Rect r = config_->GetCaptureRect();
    uint32_t w = 0;
    uint32_t h = 0;
    CodecFrameSize(profile, r, w, h);
    // Against the capture side's own size: the coding side may have read the new settings
    // first (it reads them itself), and then the codec's size says nothing about the source.
    if (w != captureWidth_ || h != captureHeight_) {
        DebugOutputF("Reinitialize capturing %d %d\n", static_cast<int>(w), static_cast<int>(h));
        Flush();
        videoSource_.Init(profile, r);
        captureWidth_ = w;
        captureHeight_ = h;
    }
    const bool mode = config_->IsVideoOptimized();
    const uint32_t interval = CaptureInterval(profile, w, h);
    if (interval != interval_ || mode != videoOptimized_) {
        videoOptimized_ = mode;
        timer_.Kill();
        interval_ = interval;
        videoQueue_.SetCapacity(profile.queuesize);
        if (audioReady_) {
            audioQueue_.SetCapacity(AudioQueueCapacity(profile.queuesize));
        }
        StartTimer();
    }
    cpuThreshold_ = videoOptimized_ ? config_->cpu2.load() : config_->cpu1.load();
    tickCount_ = 1;
}

void CMediaManager::Flush() {
    // Both list locks, video first, without a time limit: nothing may be queued meanwhile.
    std::lock_guard videoLock(videoQueue_.ListMutex());
    std::lock_guard audioLock(audioQueue_.ListMutex());
    DebugOutput("Flushing\n");
    while (videoQueue_.DropOldest()) {
    }
    if (audioReady_) {
        int32_t dropped = 0;
        while (audioQueue_.DropOldest()) {
            ++dropped;
        }
        drift_ -= dropped * static_cast<int32_t>(audioCodec_->GetFrameDuration());
    }
}

void CMediaManager::ReinitCoding() {
    videoOn_ = config_->video.load();
    const DeviceProfile profile = Profile(level_);
    uint32_t w = 0;
    uint32_t h = 0;
    CodecFrameSize(profile, config_->GetCaptureRect(), w, h);
    if (profile.maxbitrate != maxBitrate_) {
        videoCodec_->SetMaxBitrate(profile.maxbitrate);
        maxBitrate_ = profile.maxbitrate;
    }
    if (w == codecWidth_ && h == codecHeight_ && profile.targetbitrate == targetBitrate_ &&
        profile.fps == fps_) {
        return;
    }
    DebugOutput("Reinitialize coding\n");
    targetBitrate_ = profile.targetbitrate;
    videoCodec_.reset();
    videoCodec_ = CreateVideoCodec(profile);
    if (!videoCodec_) {
        videoCodec_ = std::make_unique<CVideoCodec>();
    }
    // One picture size per stream: a new frame size is scaled into the stream's own (a new
    // size mid-stream is what TV decoders handle worst).
    videoCodec_->KeepPictureSize(pictureWidth_, pictureHeight_);
    videoCodec_->Init(profile, w, h);
    codecWidth_ = w;
    codecHeight_ = h;
    fps_ = profile.fps;
    maxBitrate_ = profile.maxbitrate;
}

void CMediaManager::InitCpuMonitor() {
    cpuThreshold_ = videoOptimized_ ? config_->cpu2.load() : config_->cpu1.load();
    if (!cpuLoadSource) {
        cpuMonitor_ = std::make_unique<CpuLoad>();
    }
    loadScore_ = 0;
    level_ = kLevelBest;
}

void CMediaManager::CheckPerformance() {
    const uint32_t f = fps_;
    const uint32_t t = tickCount_;
    // Twice a second at a steady frame rate.
    if (f == 0 || (t % f != 0 && t % f != f / 2)) {
        return;
    }
    const uint32_t load =
        cpuLoadSource ? cpuLoadSource() : (cpuMonitor_ ? cpuMonitor_->Sample() : 0);
    if (load > cpuThreshold_) {
        loadScore_ += 2;
        if (loadScore_ >= kScoreLimit) {
            loadScore_ = 0;
            if (level_ < kLevelLowest) {
                ++level_;
                OnConfigChanged();
                DebugOutput("DECREASING PERFORMANCE\n\n");
            }
        }
    } else {
        loadScore_ -= 1;
        if (loadScore_ <= -kScoreLimit) {
            loadScore_ = 0;
            if (level_ > kLevelBest) {
                --level_;
                OnConfigChanged();
                DebugOutput("INCREASING PERFORMANCE\n\n");
            }
        }
    }
}

void CMediaManager::Stop() {
    {
        std::lock_guard lock(stateMutex_);
        stopRequested_ = true;
    }
    // The capture thread is ended before the timer: a re-initialisation on it may restart
    // the timer.
    if (captureThread_.joinable()) {
        captureStop_ = true;
        timerEvent_.Set();
        captureThread_.join();
    }
    timer_.Kill();
    // The shared screen capture goes on for other pipelines; ours lets go of it.
    videoSource_.Release();
    if (audioThread_.joinable()) {
        // The audio source and codec are freed only once the thread has let go of them.
        if (!audioEnded_.Wait(kAudioStopWaitMs)) {
            DebugOutput("Audio thread slow to stop\n");
        }
        audioThread_.join();
    }
    if (muxer_) {
        muxer_->Close();
    }
    encodedFrame_.reset();
    pcmBuffer_.reset();
    muxer_.reset();
    videoCodec_.reset();
    audioCodec_.reset();
    audioSource_.reset();
    cpuMonitor_.reset();
}

void CMediaManager::NoteNewViewer() {
    NoteCaptureViewer();
}
