#pragma once

#include "pipeline/CLivePipeline.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// The live pipelines that run, keyed by what they produce: connections whose profiles give
// the same bytes (video and sound settings, picture size, capture area, packet form) read
// one pipeline. A pipeline lingers `<Server linger>` seconds after its last reader left, so
// that a renderer's reconnect finds it warm; then a thread of its own ("ov-linger") ends it.
//
// Thread-safe. A pipeline is never stopped under the registry's lock, and never while a
// lease on it is held.
class CLivePipelineRegistry {
public:
    static constexpr int kSweepPeriodMs = 100;

    // A reader's hold on a pipeline; gives it back on destruction.
    class Lease {
    public:
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        CLivePipeline& Pipeline() const { return *pipeline_; }

    private:
        friend class CLivePipelineRegistry;
        Lease(CLivePipelineRegistry& owner, std::shared_ptr<CLivePipeline> p)
            : owner_(owner), pipeline_(std::move(p)) {}
        CLivePipelineRegistry& owner_;
        std::shared_ptr<CLivePipeline> pipeline_;
    };

    enum class Outcome { Ok, Full, Failed };

    CLivePipelineRegistry();
    ~CLivePipelineRegistry();
    CLivePipelineRegistry(const CLivePipelineRegistry&) = delete;
    CLivePipelineRegistry& operator=(const CLivePipelineRegistry&) = delete;

    // A lease on the pipeline that produces profile `profileName` in `packetSize` form: a
    // running one when its output is the same, else a new one. At most `maxPipelines` run
    // (0: no bound); a lingering one without readers makes room. Null with Full or Failed.
    // `withheld`, when set, is handed to a new pipeline (see CLivePipeline); such a
    // registry is meant to hold that one pipeline alone.
    std::unique_ptr<Lease> Acquire(const std::string& profileName, uint32_t packetSize,
                                   size_t maxPipelines, Outcome& outcome,
                                   std::function<bool()> withheld = {});
    // Starts (or keeps) the pipeline a GET would read, without a reader: it lingers.
    void Warm(const std::string& profileName, uint32_t packetSize, size_t maxPipelines);
    // Ends every pipeline (readers still holding leases find theirs stopped).
    void StopAll();

    size_t PipelineCount() const;
    // Pipelines started since construction (tests: a reconnect starts none).
    uint64_t StartedCount() const { return started_; }

    // What a pipeline of this profile and form produces; equal keys, equal bytes.
    static std::string OutputKey(const std::string& profileName, uint32_t packetSize);

private:
    struct Entry {
        std::shared_ptr<CLivePipeline> pipeline;
        size_t readers = 0;
        std::chrono::steady_clock::time_point idleSince;
    };
    void Release(const std::shared_ptr<CLivePipeline>& pipeline);
    void Sweep();
    std::chrono::milliseconds Linger() const;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::list<Entry> entries_;
    std::atomic<uint64_t> started_{0};
    bool stopping_ = false;
    std::mutex startMutex_; // one pipeline is built at a time: a burst of joins shares it
    std::thread sweeper_;
};
