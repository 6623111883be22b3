#include "pipeline/CMediaManager.h"

#include "config/CConfig.h"
#include "encoding/CAACCodec.h"
#include "encoding/CAVCCodec.h"
#include "encoding/CTSMuxer.h"
#include "pipeline/CWaveAudioSource.h"
#include "platform/DebugOutput.h"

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

void CMediaManager::CodecFrameSize(const DeviceProfile& profile, const Rect& r, uint32_t& w,
                                   uint32_t& h) const {
    w = static_cast<uint32_t>(r.Width()) + 2 * profile.sidebar;
    h = static_cast<uint32_t>(r.Height()) + 2 * profile.topbar;
}

uint32_t CMediaManager::AudioQueueCapacity(uint32_t queuesize) const {
    const uint32_t d = audioCodec_ ? audioCodec_->GetFrameDuration() : 0;
    if (d == 0) {
        return queuesize;
    }
    // The audio queue spans the same time as the video queue.
    return static_cast<uint32_t>(static_cast<uint64_t>(queuesize) * interval_ * 90 / d);
}

bool CMediaManager::Init(const char* name) {
    reinitPhase_ = 0;
    stopRequested_ = false;
    audioFramesMuxed_ = 0;
    drift_ = 0;
    tickCount_ = 1;
    videoOptimized_ = config_->IsVideoOptimized();
    profileName_ = name != nullptr ? name : "";

    DeviceProfile profile = config_->GetDeviceProfile(profileName_.c_str(), 0);
    interval_ = profile.interval;
    fps_ = profile.fps;
    targetBitrate_ = profile.targetbitrate;
    maxBitrate_ = profile.maxbitrate;

    // The largest frame: the screen plus letterbox bars whether or not they are shown.
    const Rect screen = config_->GetScreenRect();
    const uint32_t maxW = static_cast<uint32_t>(screen.Width()) + 2 * config_->scalewidth;
    const uint32_t maxH = static_cast<uint32_t>(screen.Height()) + 2 * config_->scaleheight;
    const uint32_t rawSize = static_cast<uint32_t>(static_cast<uint64_t>(maxW) * maxH * 3 / 2);
    // At least one raw frame, so that the pass-through codec never writes past it.
    encodedFrame_ = MediaBuffer::Create(std::max(maxW * maxW, rawSize));

    const Rect r = config_->GetCaptureRect();
    videoSource_.Init(profile, r);
    videoOn_ = config_->video.load();

    uint32_t w = 0;
    uint32_t h = 0;
    CodecFrameSize(profile, r, w, h);
    if (profile.videotype == 1) {
        videoCodec_ = std::make_unique<CAVCCodec>();
    } else if (profile.videotype == 10) {
        videoCodec_ = std::make_unique<CEmptyCodec>();
    } else {
        videoOn_ = false;
        return false;
    }
    if (!videoCodec_->Init(profile, w, h)) {
        return false;
    }
    codecWidth_ = w;
    codecHeight_ = h;

    audioReady_ = false;
    if (profile.audiotype != 0) {
        // The accumulator holds a second of the profile's rate in bytes, never less than
        // two audio frames; OnAudioData drains it before it could overflow.
        pcmBuffer_ =
            MediaBuffer::Create(std::max<uint32_t>(profile.samplerate, 2 * kAudioFrameBytes));
        if (useWaveSource_) {
            audioSource_ = std::make_unique<CWaveAudioSource>();
        } else {
            audioSource_ = std::make_unique<CAudioSource>();
        }
        if (audioSource_->Init(profile)) {
            audioCodec_ = std::make_unique<CAACCodec>();
            audioReady_ = audioCodec_->Init(profile) && audioCodec_->GetFrameDuration() != 0;
        }
    }

    if (profile.muxtype == 1) {
        muxer_ = std::make_unique<CTSMuxer>();
    } else if (profile.muxtype == 4) {
        muxer_ = std::make_unique<CEmptyMuxer>();
        emptyMuxer_ = true;
    } else {
        return false;
    }

    videoQueue_.Allocate(profile.queuesize, rawSize);
    if (audioReady_) {
        const uint32_t count = AudioQueueCapacity(profile.queuesize);
        audioQueue_.Allocate(count, audioCodec_->GetMaxFrameSize());
    }

    muxer_->output = output;
    const bool ok = output != nullptr && muxer_->Init(profile, maxW, maxH);
    InitCpuMonitor();
    return ok;
}

void CMediaManager::StartTimer() {
    timer_.Start(interval_, timerEvent_);
}

void CMediaManager::Start() {
    startTime_ = TimeGetTime();
    timerEvent_.Set(); // the first frame is captured at once, before the first period
    if (audioReady_) {
        audioThread_ = std::thread(&CMediaManager::AudioThread, this);
    }
    captureThread_ = std::thread(&CMediaManager::CaptureThread, this);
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
    if (reinitPhase_ == 2) {
        ReinitCapture();
        int32_t expected = 2;
        reinitPhase_.compare_exchange_strong(expected, 1);
    }
    if (videoQueue_.IsFull()) {
        DebugOutput("Dropping Video Frame\n");
        return;
    }
    MediaBufferPtr frame = videoQueue_.GetFree();
    if (!frame) {
        return;
    }
    frame->time = (TimeGetTime() - startTime_) * 90u + static_cast<uint32_t>(drift_.load());
    if (videoOn_ && videoSource_.IsReady()) {
        videoSource_.Capture(*frame);
    }
    if (!videoQueue_.Push(frame)) {
        videoQueue_.ReturnFree(frame);
        return;
    }
    frameSemaphore_.Release(); // past the maximum it fails, and that is fine
    ++tickCount_;
}

void CMediaManager::ProduceChunk() {
    try {
        if (reinitPhase_ == 1) {
            ReinitCoding();
            int32_t expected = 1;
            reinitPhase_.compare_exchange_strong(expected, 0);
        }
        if (output != nullptr) {
            output->length = 0;
        }
        if (!muxer_) {
            return;
        }
        muxer_->ResetOutput();
        frameSemaphore_.Acquire();
        MediaBufferPtr frame = videoQueue_.Pop();
        while (!frame) {
            // Frames removed by a flush leave their counts behind.
            if (stopRequested_) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kEmptyQueueSleepMs));
            frame = videoQueue_.Pop();
        }
        if (reinitPhase_ != 0 || !audioReady_) {
            // Never encode a frame under half-applied settings. Without sound the stream
            // carries nothing, but still at the capture pace rather than in a busy loop.
            videoQueue_.ReturnFree(frame);
            return;
        }

        MediaBuffer* sample = nullptr;
        if (videoOn_) {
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
            muxer_->WriteAudio(*audio);
            audioQueue_.ReturnFree(audio);
        }
        if (sample != nullptr) {
            muxer_->WriteVideo(*sample);
            if (emptyMuxer_) {
                static_cast<CEmptyMuxer*>(muxer_.get())->WriteSample(*sample);
            }
        }
    } catch (...) {
        DebugOutput("FRAME ENCODING EXCEPTION\n");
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
        while (pcm.length >= kAudioFrameBytes) {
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
    pcm.length -= kAudioFrameBytes;
    std::memmove(pcm.data.get(), pcm.data.get() + kAudioFrameBytes, pcm.length);
}

bool CMediaManager::IsStopped() {
    return stopRequested_;
}

void CMediaManager::OnConfigChanged() {
    reinitPhase_ = 2;
}

void CMediaManager::ReinitCapture() {
    const DeviceProfile profile = config_->GetDeviceProfile(profileName_.c_str(), level_);
    const Rect r = config_->GetCaptureRect();
    uint32_t w = 0;
    uint32_t h = 0;
    CodecFrameSize(profile, r, w, h);
    if (w != codecWidth_ || h != codecHeight_) {
        DebugOutputF("Reinitialize capturing %d %d\n", static_cast<int>(w), static_cast<int>(h));
        Flush();
        videoSource_.Init(profile, r);
    }
    const bool mode = config_->IsVideoOptimized();
    if (profile.interval != interval_ || mode != videoOptimized_) {
        videoOptimized_ = mode;
        timer_.Kill();
        interval_ = profile.interval;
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
    const DeviceProfile profile = config_->GetDeviceProfile(profileName_.c_str(), level_);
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
    videoCodec_ = std::make_unique<CAVCCodec>();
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
