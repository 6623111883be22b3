/*
 * Runs one media manager on its own thread and hands its output to many readers through a ring of
 * shared chunks guarded by one mutex. Start launches the thread and waits for Run to report
 * whether the manager came up; Run then loops producing chunks, and Publish appends each one and
 * trims the oldest. Readers get a Cursor from Join and pull with Next, which waits on the same
 * condition variable that Publish, Stop and Run's exit notify. The destructor calls Stop, so the
 * thread is always joined before the object goes.
 */
#include "pipeline/CLivePipeline.h"

#include "config/CConfig.h"
#include "pipeline/TsRewriter.h"
#include "platform/DebugOutput.h"
#include "platform/sync/ThreadEntry.h"

#include <algorithm>

// Only a profile whose multiplexer type is 1 counts as a transport stream; the level-0 profile
// decides this once for the pipeline's life.
CLivePipeline::CLivePipeline(std::string profileName, uint32_t packetSize,
                             std::function<bool()> withheld)
    : profileName_(std::move(profileName)), packetSize_(packetSize),
      transportStream_(GetConfig()->GetDeviceProfile(profileName_.c_str(), 0).muxtype == 1),
      withheld_(std::move(withheld)) {}

CLivePipeline::~CLivePipeline() {
    Stop();
}

int64_t CLivePipeline::NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool CLivePipeline::Start() {
    thread_ = std::thread([this] {
        RunThread(
            "ov-live", [this] { Run(); },
            [this] {
                std::lock_guard lock(mutex_);
                startState_ = StartState::Failed;
                changed_.notify_all();
            });
    });
    std::unique_lock lock(mutex_);
    // If the state is still Pending after kStartWaitMs (20 s), Start returns false and the thread
    // keeps running until Stop joins it.
    changed_.wait_for(lock, std::chrono::milliseconds(kStartWaitMs),
                      [this] { return startState_ != StartState::Pending; });
    return startState_ == StartState::Running;
}

void CLivePipeline::Stop() {
    // stop_ is set before the notify, and the notify is taken under the mutex, so a reader in Next
    // that has just seen stop_ false is already waiting when the wake comes.
    stop_ = true;
    {
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

// The pipeline thread: the media manager's owner from Init to Stop.
void CLivePipeline::Run() {
    // The manager writes into this buffer; it is declared before `ended`, so it is destroyed only
    // after the manager has been stopped.
    MediaBuffer output;
    manager_ = std::make_unique<CMediaManager>();
    manager_->withheld = withheld_;
    // Ended's destructor runs on every way out of Run, a failed Init included. running_ goes false
    // before the manager stops, so readers in Next stop waiting, and the notify wakes them.
    struct Ended {
        CLivePipeline& p;
        ~Ended() {
            p.running_ = false;
            p.manager_->RequestStop();
            p.manager_->Stop();
            std::lock_guard lock(p.mutex_);
            p.changed_.notify_all();
        }
    } ended{*this};
    // At least 64 KiB, even when the configured screen pixel count is smaller.
    const uint32_t capacity = std::max<uint32_t>(GetConfig()->screenpixels, 64 * 1024);
    output.capacity = capacity;
    output.data = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    manager_->output = &output;
    manager_->packetSize = packetSize_;
    const bool ok = manager_->Init(profileName_.c_str());
    if (ok) {
        manager_->Start();
        running_ = true;
    }
    {
        std::lock_guard lock(mutex_);
        startState_ = ok ? StartState::Running : StartState::Failed;
        changed_.notify_all();
    }
    // A round that leaves output empty publishes nothing and only rechecks stop_.
    while (ok && !stop_) {
        manager_->ProduceChunk();
        if (output.length != 0) {
            Publish(output);
        }
    }
}

void CLivePipeline::Publish(const MediaBuffer& output) {
    // Key-frame and table parsing happen before the lock, so readers are held up only by the ring
    // update.
    auto chunk = std::make_shared<Chunk>();
    chunk->data.assign(output.data.get(), output.data.get() + output.length);
    chunk->key = transportStream_ &&
                 TsRewriter::HasKeyFrame(chunk->data.data(), chunk->data.size(), packetSize_);
    chunk->timeMs = NowMs();
    std::string pat;
    std::string pmt;
    if (transportStream_) {
        TsRewriter::FindTables(chunk->data.data(), chunk->data.size(), packetSize_, pat, pmt);
    }
    std::lock_guard lock(mutex_);
    // Sequence numbers are handed out under the lock and chunks leave only from the front, so the
    // ring holds consecutive numbers; Next and LagMs index it by seq minus the front's seq.
    chunk->seq = nextSeq_++;
    if (!pat.empty()) {
        pat_ = std::move(pat);
    }
    if (!pmt.empty()) {
        pmt_ = std::move(pmt);
    }
    ringBytes_ += chunk->data.size();
    ring_.push_back(std::move(chunk));
    // Oldest first, never the newest: a reader always finds the live edge.
    while (ring_.size() > 1 && (ring_.size() > kRingMaxChunks || ringBytes_ > kRingMaxBytes ||
                                ring_.back()->timeMs - ring_.front()->timeMs > kRingMaxMs)) {
        // For example, with the newest chunk at 10000 ms and the oldest at 5999 ms, the 4001 ms
        // span exceeds kRingMaxMs and the oldest chunk goes.
        ringBytes_ -= ring_.front()->data.size();
        ring_.pop_front();
    }
    changed_.notify_all();
}

void CLivePipeline::AskKeyFrame() {
    const int64_t now = NowMs();
    {
        std::lock_guard lock(mutex_);
        // lastKeyFrameAskMs_ starts at -kKeyFrameMinGapMs, so the first ask passes. With asks at
        // 1000 and 1250 ms, the second is dropped; one at 1300 goes through.
        if (now - lastKeyFrameAskMs_ < kKeyFrameMinGapMs) {
            return;
        }
        lastKeyFrameAskMs_ = now;
    }
    ++forcedKeyFrames_;
    if (manager_ && running_) {
        manager_->RequestKeyFrame();
    }
}

CLivePipeline::Cursor CLivePipeline::Join() {
    // A warm pipeline may be showing the placeholder of a cast the desktop ended: a new
    // viewer asks for the screen again, as a new pipeline would.
    CMediaManager::NoteNewViewer();
    Cursor cursor;
    {
        std::lock_guard lock(mutex_);
        // By default the reader waits, with needKey set, for the next chunk written.
        cursor.next = nextSeq_;
        if (!transportStream_) {
            // A raw stream has no key chunks, so the reader takes every chunk from the next one
            // on.
            cursor.needKey = false;
            return cursor;
        }
        if (nextSeq_ == 0) {
            return cursor; // a new pipeline's first frame is a key frame anyway
        }
        const int64_t now = NowMs();
        // Only the newest key chunk is considered; any older one is staler still.
        for (auto it = ring_.rbegin(); it != ring_.rend(); ++it) {
            if ((*it)->key) {
                // For example, a key chunk that entered at 4800 ms and is joined at 5000 ms (200 ≤
                // 300) is served at once.
                if (now - (*it)->timeMs <= kFreshKeyMs) {
                    cursor.next = (*it)->seq;
                    cursor.needKey = false;
                    return cursor;
                }
                break;
            }
        }
    }
    // This call stays outside the lock because AskKeyFrame takes mutex_ itself.
    AskKeyFrame();
    return cursor;
}

CLivePipeline::ChunkPtr CLivePipeline::Next(Cursor& cursor, int waitMs, bool& jumped) {
    jumped = false;
    bool askKey = false;
    ChunkPtr found;
    {
        std::unique_lock lock(mutex_);
        // One deadline holds for the whole call, so wake-ups that bring nothing do not lengthen
        // the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            if (!ring_.empty() && cursor.next < ring_.front()->seq) {
                // Fallen out of the ring: on to the newest key chunk, or wait for the next.
                jumped = true;
                ++cursor.skipped;
                cursor.needKey = transportStream_;
                // This is the fallback when the ring holds no key chunk; for a raw stream needKey
                // stays false and the reader goes on from here.
                cursor.next = ring_.front()->seq;
                for (auto it = ring_.rbegin(); it != ring_.rend(); ++it) {
                    if ((*it)->key) {
                        cursor.next = (*it)->seq;
                        break;
                    }
                }
            }
            // If no key chunk sits at or after next, the cursor moves to the next chunk to be
            // written and waits. A key frame is asked for only after a jump, since Join has
            // already asked for its own.
            if (cursor.needKey && !ring_.empty()) {
                for (const ChunkPtr& c : ring_) {
                    if (c->seq >= cursor.next && c->key) {
                        cursor.next = c->seq;
                        cursor.needKey = false;
                        break;
                    }
                }
                if (cursor.needKey) {
                    cursor.next = std::max(cursor.next, nextSeq_);
                    askKey = jumped;
                }
            }
            if (!cursor.needKey && !ring_.empty() && cursor.next < nextSeq_) {
                // For example, front seq 100 and next 103 give ring_[3].
                found = ring_[cursor.next - ring_.front()->seq];
                ++cursor.next;
                break;
            }
            // Waiting ends on Stop, when the pipeline ends, or at the deadline; found stays null
            // in each case.
            if (stop_ || !running_ ||
                changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
                break;
            }
        }
    }
    if (askKey) {
        AskKeyFrame();
    }
    return found;
}

int64_t CLivePipeline::LagMs(const Cursor& cursor) const {
    std::lock_guard lock(mutex_);
    if (ring_.empty() || cursor.next >= nextSeq_) {
        return 0;
    }
    // The +1 makes this lag larger than that of any reader still inside the ring.
    if (cursor.next < ring_.front()->seq) {
        // Out of the ring: at least as far behind as the ring is long.
        return ring_.back()->timeMs - ring_.front()->timeMs + 1;
    }
    // For example, newest chunk at 9000 ms and the cursor's chunk at 8600 ms give 400.
    return ring_.back()->timeMs - ring_[cursor.next - ring_.front()->seq]->timeMs;
}

std::string CLivePipeline::Tables() const {
    std::lock_guard lock(mutex_);
    // PAT comes first, then PMT; the result stays empty until a transport stream has carried them.
    return pat_ + pmt_;
}
