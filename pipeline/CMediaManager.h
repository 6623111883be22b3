#pragma once

#include "config/DeviceProfile.h"
#include "config/IConfigEvents.h"
#include "geometry/Rect.h"
#include "media/CAudioCodec.h"
#include "media/CMuxer.h"
#include "media/CVideoCodec.h"
#include "media/MediaBuffer.h"
#include "pipeline/CAudioSource.h"
#include "pipeline/CVideoSource.h"
#include "pipeline/FrameQueue.h"
#include "pipeline/IOVAudioSink.h"
#include "platform/sync/Event.h"
#include "platform/sync/PeriodicTimer.h"
#include "platform/sync/Semaphore.h"
#include "platform/sysinfo/SysInfo.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class CConfig;

// Drives one live stream from screen and sound to multiplexed bytes.
//
// Half pushed, half pulled: a capture thread woken by a periodic timer queues one raw
// frame per period; an audio thread runs the audio source, which hands PCM to
// OnAudioData, where it is cut into 4096-byte frames, encoded and queued; the owner's
// thread (an HTTP connection) calls ProduceChunk for the next piece of the stream, which
// encodes one frame and hands the muxer first the audio due before it, then the frame.
// A settings change re-initialises the capture side on the capture thread, then the
// coding side in the next ProduceChunk. A small governor moves a performance level with
// the processor load.
//
// Threads: the owner (Init, Start, ProduceChunk, Stop, destructor); the capture thread
// (ticks, capture re-initialisation, governor); the audio thread (OnAudioData);
// anyone who calls the settings' NotifyChanged (OnConfigChanged). Values more than one
// thread touches are atomics or guarded.
class CMediaManager : public IOVAudioSink, public IConfigEvents {
public:
    static constexpr uint32_t kAudioFrameBytes = 4096; // 1024 stereo 16-bit samples
    static constexpr uint32_t kSilenceLeadFrames = 5;  // queued before the first sound
    static constexpr uint32_t kSemaphoreMax = 100;
    static constexpr int kEmptyQueueSleepMs = 10;
    // ProduceChunk waits for a frame in slices of kFrameWaitSliceMs, watching for a stop
    // request, and gives up (an empty chunk) after kFrameWaitMs.
    static constexpr int64_t kFrameWaitSliceMs = 50;
    static constexpr int64_t kFrameWaitMs = 1000;

    static constexpr int64_t kAudioStopWaitMs = 1000;
    static constexpr int32_t kScoreLimit = 12;
    static constexpr uint16_t kLevelBest = 1;
    static constexpr uint16_t kLevelLowest = 5;

    CMediaManager();
    ~CMediaManager() override;
    CMediaManager(const CMediaManager&) = delete;
    CMediaManager& operator=(const CMediaManager&) = delete;

    // Builds the pipeline for profile `name`. `output` must be set first. False: the
    // stream cannot run (Stop still releases what was made). May be called again after
    // Stop (or instead of it): the previous run is ended and its state cleared first.
    bool Init(const char* name);
    // Starts the audio and capture threads and the timer; the first frame is taken at once.
    void Start();
    // Leaves the next multiplexed bytes in `output` (possibly none). Waits until the
    // capture side has queued a frame, at most kFrameWaitMs, less after RequestStop.
    void ProduceChunk();
    // Any thread: a viewer joins a stream. A screen cast the desktop ended (or the user
    // refused) is asked for again, as a new stream would.
    static void NoteNewViewer();
    // Any thread: the next frame encoded is a key frame (a new viewer joined a shared stream).
    void RequestKeyFrame() { keyFrameRequested_ = true; }
    // Any thread: a ProduceChunk waiting for a frame returns within one slice, and the
    // audio source is told to end. Stop still has to run on the owner's thread.
    void RequestStop();
    // Ends the threads and frees the components; safe without Start or after a failed Init.
    void Stop();

    // IOVAudioSink
    void OnAudioData(const uint8_t* data, uint32_t bytes, int32_t* stop, int32_t reserved) override;
    bool IsStopped() override;
    // IConfigEvents: marks a re-initialisation as pending.
    void OnConfigChanged() override;

    // The owner's output buffer (not owned); set before Init.
    MediaBuffer* output = nullptr;
    // The packet form the renderer asked for by URL (188 or 192), written into the profile
    // copy the pipeline is built from; 0 keeps the profile's own. Set before Init.
    uint32_t packetSize = 0;

    // Where the governor reads the total processor load in percent; /proc/stat by default.
    // Set before Start (tests).
    std::function<uint32_t()> cpuLoadSource;
    // Set before Start. While it answers true the stream carries the placeholder picture and
    // silence, not the screen and its sound (a device the user has not yet let watch).
    std::function<bool()> withheld;

    // Read-outs for tests and tools.
    uint16_t Level() const { return level_; }
    int32_t Drift() const { return drift_; }
    // Where a settings change stands: 2 the capture side has it to apply, 1 the coding side,
    // 0 both have applied the newest.
    int32_t ReinitPhase() const;
    bool AudioReady() const { return audioReady_; }
    uint32_t CodecWidth() const { return codecWidth_; }
    uint32_t CodecHeight() const { return codecHeight_; }
    CVideoCodec* VideoCodec() const { return videoCodec_.get(); }
    CAudioCodec* AudioCodec() const { return audioCodec_.get(); }
    // TimeGetTime at Start: a frame's capture time is this plus its time stamp / 90 (less drift
    // and the sound's lead, within half a capture period).
    uint32_t StartTime() const { return startTime_; }
    // Ticks every video time stamp carries for the sound's lead (silence and priming).
    uint32_t AudioLead() const { return audioLead_; }
    size_t AudioFramesQueued() { return audioQueue_.WaitingCount(); }
    uint32_t AudioQueueLimit() const { return audioQueue_.Capacity(); }
    size_t VideoBuffersHeld() { return videoQueue_.PoolCount() + videoQueue_.WaitingCount(); }

private:
    void CaptureThread();
    void AudioThread();
    void OnTimerTick();
    void ReinitCapture();
    void ReinitCoding();
    void Flush();
    void CheckPerformance();
    void InitCpuMonitor();
    void EmitAudioFrame();
    // The codec's frame: R plus the bars; false (0 × 0) past kMaxFrameSide.
    bool CodecFrameSize(const DeviceProfile& profile, const Rect& r, uint32_t& w,
                        uint32_t& h) const;
    void ResetRunState();
    bool InitVideo(const DeviceProfile& profile);
    // The audio source writes the device's rate into `profile`.
    void InitAudio(DeviceProfile& profile);
    MediaBufferPtr WaitForFrame();
    void EncodeAndMux(MediaBufferPtr frame);
    uint32_t AudioQueueCapacity(uint32_t queuesize) const;
    uint32_t CaptureInterval(const DeviceProfile& profile, uint32_t w, uint32_t h) const;
    // A frame's time stamp for capture clock `clock` (90 kHz, drift included); capture thread.
    uint32_t GridTime(uint32_t clock);
    void StartTimer();
    // The profile at `level` with this stream's packet form.
    DeviceProfile Profile(uint16_t level) const;

    CConfig* config_;
    std::string listenerName_;
    std::string profileName_;
    MediaBufferPtr encodedFrame_;
    MediaBufferPtr pcmBuffer_; // PCM accumulator; length = bytes waiting
    CVideoSource videoSource_;
    std::unique_ptr<CAudioSource> audioSource_;
    std::unique_ptr<CVideoCodec> videoCodec_;
    std::unique_ptr<CAudioCodec> audioCodec_;
    std::unique_ptr<CMuxer> muxer_;
    bool emptyMuxer_ = false; // muxtype 4: the chunk is the video elementary stream

    PeriodicTimer timer_;
    Event timerEvent_{Event::Reset::Auto, true}; // set: the first frame goes at once
    Event audioEnded_{Event::Reset::Manual, false};
    std::atomic<bool> captureStop_{false};

    uint32_t interval_ = 0;                       // ms; capture thread after Start
    std::atomic<uint32_t> fps_{0};                // the rate the video codec was set up with
    uint32_t targetBitrate_ = 0;                  // owner thread
    uint32_t maxBitrate_ = 0;                     // owner thread
    std::atomic<int32_t> drift_{0};               // ticks added to every video time stamp
    bool videoOptimized_ = false;                 // capture thread after Start
    bool gridStarted_ = false;                    // capture thread after Start
    uint32_t audioFrameBytes_ = kAudioFrameBytes; // PCM per codec frame; set by Init
    uint32_t audioLead_ = 0;     // ticks added to every video time stamp; set by Init
    uint32_t lastFrameTime_ = 0; // capture thread after Start
    uint32_t startTime_ = 0;     // ms

    FrameQueue videoQueue_;
    FrameQueue audioQueue_;

    std::atomic<bool> audioReady_{false};
    std::atomic<bool> videoOn_{false};
    std::atomic<uint32_t> tickCount_{1};
    uint32_t audioFramesMuxed_ = 0; // owner thread
    std::mutex stateMutex_;         // guards the stop request and the audio thread's drift change
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> keyFrameRequested_{false};
    std::atomic<uint32_t> codecWidth_{0};
    std::atomic<uint32_t> codecHeight_{0};
    int32_t loadScore_ = 0;               // capture thread
    std::unique_ptr<CpuLoad> cpuMonitor_; // capture thread after Init
    std::atomic<uint32_t> cpuThreshold_{0};
    std::atomic<uint16_t> level_{kLevelBest};
    bool useWaveSource_ = false;
    // The picture size the stream carries, kept for its whole life (a TV's decoder may stall
    // or show garbage at a new size): set by Init, then only read. 0 × 0 until the first
    // video codec has its size.
    uint32_t pictureWidth_ = 0;
    uint32_t pictureHeight_ = 0;
    uint32_t captureWidth_ = 0; // the frame size the capture side set up (capture thread)
    uint32_t captureHeight_ = 0;
    uint32_t audioRate_ = 0; // the stream's sound rate, for silence when the source ends
    // Settings changes by generation: OnConfigChanged counts one up; the capture thread
    // applies the newest (ReinitCapture reads the settings after taking the number, so a
    // change during it leaves the numbers apart and runs it again), the coding side follows
    // the capture side's. Frames are encoded only when all three agree.
    std::atomic<uint32_t> configGeneration_{0};
    std::atomic<uint32_t> captureGeneration_{0};
    std::atomic<uint32_t> codingGeneration_{0};
    Semaphore frameSemaphore_{0, kSemaphoreMax};
    std::thread captureThread_;
    std::thread audioThread_;
};
