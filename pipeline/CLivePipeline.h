#pragma once

#include "media/MediaBuffer.h"
#include "pipeline/CMediaManager.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One live stream that several connections read: a media manager driven on a thread of
// its own ("ov-live") into a bounded ring of chunks (one chunk: the transport stream of one
// captured frame with the sound due before it). The writer never waits: the ring drops its
// oldest chunks past kRingMaxChunks, kRingMaxBytes or kRingMaxMs. Readers keep their own
// position (a chunk sequence number) and take chunks with Next.
//
// A reader starts at a key chunk (one that holds an IDR); joining asks the encoder for one,
// at most once per kKeyFrameMinGapMs, so that many joins cost at most one extra key frame
// in that time. A reader that has fallen out of the ring moves on to the newest key chunk.
//
// Threads: Start and Stop on the owner's thread (the registry); Next, Join and the
// read-outs on connection threads; the pipeline thread writes the ring.
class CLivePipeline {
public:
    static constexpr size_t kRingMaxChunks = 512;
    static constexpr size_t kRingMaxBytes = 48u << 20;
    static constexpr int64_t kRingMaxMs = 4000;
    static constexpr int64_t kKeyFrameMinGapMs = 300;
    // A key chunk this recent serves a joining reader at once, without a new key frame.
    static constexpr int64_t kFreshKeyMs = 300;
    static constexpr int kStartWaitMs = 20000;

    struct Chunk {
        uint64_t seq = 0;
        bool key = false;   // holds an IDR
        int64_t timeMs = 0; // steady clock when it entered the ring
        std::vector<uint8_t> data;
    };
    using ChunkPtr = std::shared_ptr<const Chunk>;

    // A reader's place in the stream.
    struct Cursor {
        uint64_t next = 0;    // the sequence number it takes next
        bool needKey = true;  // waits for a key chunk at or after `next`
        uint64_t skipped = 0; // times it fell out of the ring and jumped to a key chunk
    };

    // `withheld`, when set, keeps the placeholder picture and silence in the stream while it
    // answers true (a peer the user has not yet let watch).
    CLivePipeline(std::string profileName, uint32_t packetSize,
                  std::function<bool()> withheld = {});
    ~CLivePipeline();
    CLivePipeline(const CLivePipeline&) = delete;
    CLivePipeline& operator=(const CLivePipeline&) = delete;

    // Builds the pipeline on its thread and waits (bounded) until it runs. False: it cannot.
    bool Start();
    // Ends the thread and the media manager.
    void Stop();

    // A new reader's cursor: the newest key chunk when it is fresh, else the next one (and a
    // key frame is asked for).
    Cursor Join();
    // The chunk at the cursor, waiting up to `waitMs` for it; null when none came. A cursor
    // past the ring moves to the newest key chunk (`jumped` set).
    ChunkPtr Next(Cursor& cursor, int waitMs, bool& jumped);
    // How far behind the live edge a reader at `cursor` is, in ms of stream (0: at the edge).
    int64_t LagMs(const Cursor& cursor) const;
    // The last PAT and PMT packets seen (a reader starts with them when its first chunk
    // does not).
    std::string Tables() const;
    // Asks the encoder for a key frame, unless one was asked for within kKeyFrameMinGapMs.
    void AskKeyFrame();

    const std::string& ProfileName() const { return profileName_; }
    uint32_t PacketSize() const { return packetSize_; }
    bool Running() const { return running_; }
    // The output is a transport stream (else the raw elementary stream of the empty
    // multiplexer, which readers take as it comes, without key frames or rewriting).
    bool TransportStream() const { return transportStream_; }
    uint64_t ForcedKeyFrames() const { return forcedKeyFrames_; }
    // The media manager, for measurements; valid while the pipeline runs.
    const CMediaManager& Manager() const { return *manager_; }

private:
    void Run();
    void Publish(const MediaBuffer& output);
    static int64_t NowMs();

    const std::string profileName_;
    const uint32_t packetSize_;
    const bool transportStream_;
    const std::function<bool()> withheld_;
    std::unique_ptr<CMediaManager> manager_; // built and ended on the pipeline thread
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};

    mutable std::mutex mutex_; // everything below
    std::condition_variable changed_;
    enum class StartState { Pending, Running, Failed } startState_ = StartState::Pending;
    std::deque<ChunkPtr> ring_;
    size_t ringBytes_ = 0;
    uint64_t nextSeq_ = 0; // of the next chunk written
    std::string pat_;
    std::string pmt_;
    int64_t lastKeyFrameAskMs_ = -kKeyFrameMinGapMs;
    std::atomic<uint64_t> forcedKeyFrames_{0};
};
