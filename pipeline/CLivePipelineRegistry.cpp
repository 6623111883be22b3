/*
 * Keeps the shared live pipelines in a locked list of entries, each with a reader count and an
 * idle time. Acquire matches a request to a running pipeline by its output key or builds a new
 * one, under a second mutex that lets only one build happen at a time. Destroying a Lease calls
 * Release, which lowers the count and stamps the idle time. A sweeper thread removes entries idle
 * past the linger time or no longer running. A pipeline is stopped only after its entry has left
 * the list and the list's lock is released.
 */
#include "pipeline/CLivePipelineRegistry.h"

#include "config/CConfig.h"
#include "platform/DebugOutput.h"
#include "platform/sync/ThreadEntry.h"

#include <cstdio>
#include <optional>
#include <vector>

CLivePipelineRegistry::Lease::~Lease() {
    owner_.Release(pipeline_);
}

CLivePipelineRegistry::CLivePipelineRegistry() {
    sweeper_ = std::thread([this] { RunThread("ov-linger", [this] { Sweep(); }); });
}

CLivePipelineRegistry::~CLivePipelineRegistry() {
    {
        // stopping_ is set and notified under the lock, and Sweep checks it only while holding
        // that lock, so the sweeper cannot miss it. The sweeper is joined before StopAll, so it no
        // longer touches the entries.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
    }
    if (sweeper_.joinable()) {
        sweeper_.join();
    }
    StopAll();
}

std::string CLivePipelineRegistry::OutputKey(const std::string& profileName, uint32_t packetSize) {
    CConfig* config = GetConfig();
    const DeviceProfile p = config->GetDeviceProfile(profileName.c_str(), 0);
    const Rect r = config->GetCaptureRect();
    // Every field that shapes the bytes; names, labels and answer forms do not.
    char key[512];
    // A shaping field left out of the key would let profiles differing in it share one pipeline's
    // bytes; the capture rectangle follows the bar.
    std::snprintf(key, sizeof key,
                  "%u %u %u %u %u %d %u %u %u %u %u %u %u %u %d %u %u %u %u %u %u | %d %d %d %d",
                  p.interval, p.queuesize, p.sidebar, p.topbar, p.layered, p.videotype,
                  p.maxbitrate, p.targetbitrate, p.bitrate, p.highbitrate, p.lowbitrate,
                  p.iptvbitrate, p.gop, p.fps, p.audiotype, p.samplerate, p.audiobitrate,
                  p.samplesize, p.muxtype, p.audiocodec, packetSize, r.left, r.top, r.right,
                  r.bottom);
    return key;
}

std::chrono::milliseconds CLivePipelineRegistry::Linger() const {
    // Seconds from the settings become milliseconds: 5 gives 5000 ms, and 0 ends an idle pipeline
    // at the next sweep.
    return std::chrono::milliseconds(static_cast<int64_t>(GetConfig()->linger.load()) * 1000);
}

std::unique_ptr<CLivePipelineRegistry::Lease>
CLivePipelineRegistry::Acquire(const std::string& profileName, uint32_t packetSize,
                               size_t maxPipelines, Outcome& outcome,
                               std::function<bool()> withheld) {
    const std::string key = OutputKey(profileName, packetSize);
    // Joins of one kind wait for the first to build its pipeline, then share it.
    std::lock_guard start(startMutex_);
    std::shared_ptr<CLivePipeline> evicted;
    {
        std::lock_guard lock(mutex_);
        // A pipeline that is no longer running is never matched; it waits for the sweeper while a
        // new one is built.
        for (Entry& e : entries_) {
            // A settings change may have moved a pipeline's output: its key is read anew.
            if (e.pipeline->Running() &&
                OutputKey(e.pipeline->ProfileName(), e.pipeline->PacketSize()) == key) {
                ++e.readers;
                outcome = Outcome::Ok;
                return std::unique_ptr<Lease>(new Lease(*this, e.pipeline));
            }
        }
        // Entries of stopped pipelines count too. For example, with maxPipelines 2, one entry idle
        // since 10 s and one being read, the idle one goes; with both being read, the result is
        // Full.
        if (maxPipelines != 0 && entries_.size() >= maxPipelines) {
            // The idle one that has lingered longest makes room.
            auto victim = entries_.end();
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                if (it->readers == 0 &&
                    (victim == entries_.end() || it->idleSince < victim->idleSince)) {
                    victim = it;
                }
            }
            if (victim == entries_.end()) {
                outcome = Outcome::Full;
                return nullptr;
            }
            evicted = std::move(victim->pipeline);
            entries_.erase(victim);
        }
    }
    // The evicted pipeline is stopped outside mutex_, so Release and Sweep are not held up while
    // its thread joins.
    if (evicted) {
        evicted->Stop();
        evicted.reset();
    }
    auto pipeline = std::make_shared<CLivePipeline>(profileName, packetSize, std::move(withheld));
    if (!pipeline->Start()) {
        // Stop joins a thread that may still be running after a timed-out Start.
        pipeline->Stop();
        outcome = Outcome::Failed;
        return nullptr;
    }
    ++started_;
    std::lock_guard lock(mutex_);
    entries_.push_back({pipeline, 1, std::chrono::steady_clock::now()});
    outcome = Outcome::Ok;
    return std::unique_ptr<Lease>(new Lease(*this, pipeline));
}

void CLivePipelineRegistry::Warm(const std::string& profileName, uint32_t packetSize,
                                 size_t maxPipelines) {
    Outcome outcome = Outcome::Ok;
    // The lease dies at the end of this statement; Release drops readers to 0 and stamps
    // idleSince, so the pipeline lingers. The outcome is not read.
    Acquire(profileName, packetSize, maxPipelines, outcome); // the lease ends here: it lingers
}

void CLivePipelineRegistry::Release(const std::shared_ptr<CLivePipeline>& pipeline) {
    std::lock_guard lock(mutex_);
    for (Entry& e : entries_) {
        // The readers > 0 test keeps the count from going below zero. A lease whose entry StopAll
        // removed finds no entry here, and nothing changes.
        if (e.pipeline == pipeline && e.readers > 0 && --e.readers == 0) {
            e.idleSince = std::chrono::steady_clock::now();
            wake_.notify_all();
        }
    }
}

void CLivePipelineRegistry::Sweep() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // The sweeper wakes every kSweepPeriodMs or on a Release; stopping_ is checked at the top
        // of each round.
        wake_.wait_for(lock, std::chrono::milliseconds(kSweepPeriodMs));
        const auto now = std::chrono::steady_clock::now();
        // The settings are read only while a pipeline idles: a registry without pipelines
        // (its server stopped) never touches them, so the program may end them first.
        std::optional<std::chrono::milliseconds> linger;
        std::vector<std::shared_ptr<CLivePipeline>> ended;
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->readers != 0) {
                ++it;
                continue;
            }
            if (!linger) {
                linger = Linger();
            }
            // An entry is removed once it has been idle at least the linger time, or when its
            // pipeline has stopped running while idle.
            if (now - it->idleSince >= *linger || !it->pipeline->Running()) {
                ended.push_back(std::move(it->pipeline));
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
        if (!ended.empty()) {
            // Stopped outside the lock: joining a pipeline's thread takes a while.
            lock.unlock();
            for (auto& p : ended) {
                p->Stop();
            }
            ended.clear();
            ReleaseFreeMemory();
            lock.lock();
        }
    }
}

void CLivePipelineRegistry::StopAll() {
    std::list<Entry> all;
    {
        std::lock_guard lock(mutex_);
        // Entries are swapped out under the lock and stopped outside it. Leases still held keep
        // their pipeline objects alive, and their later Release finds no entry.
        all.swap(entries_);
    }
    for (Entry& e : all) {
        e.pipeline->Stop();
    }
}

size_t CLivePipelineRegistry::PipelineCount() const {
    std::lock_guard lock(mutex_);
    // The count includes lingering and stopped entries.
    return entries_.size();
}
