#pragma once

#include "http/CHTTPBaseSource.h"
#include "pipeline/CLivePipelineRegistry.h"
#include "pipeline/TsRewriter.h"

#include <memory>

// The live screen stream as one connection reads it: a reader of the shared pipeline that
// produces this renderer's bytes (pipeline/CLivePipelineRegistry). Each chunk is the
// transport stream of one captured frame with the sound due before it, numbered for this
// connection alone (its own continuity counters from its first packet; a skip marks the next
// clock reference as a discontinuity). The stream starts with the tables and a key frame.
// Never ends by itself.
class CHTTPLiveSource : public CHTTPBaseSource {
public:
    // How long one ReadChunk waits for the pipeline's next chunk.
    static constexpr int kChunkWaitMs = 1000;

    // With a registry of its own (tools and benchmarks: one reader, no sharing).
    CHTTPLiveSource();
    // A reader of `registry`'s pipelines, of which at most `maxPipelines` run (0: no bound).
    CHTTPLiveSource(CLivePipelineRegistry& registry, size_t maxPipelines);

    // `agent` is the request's User-Agent; start and length are ignored.
    bool Open(const char* agent, uint32_t start, uint32_t length) override;
    // Joins (or starts) the pipeline for device profile `profile` (empty: the agent's) in
    // packet form `packetSize` (188 or 192; 0: the profile's own); false when it cannot run.
    bool OpenLive(const std::string& agent, const std::string& profile,
                  uint32_t packetSize) override;
    // Lets go of the pipeline (it lingers when this was its last reader).
    void Close() override;
    // A peer the user has not yet let watch: its stream carries the placeholder on a pipeline
    // of its own (never one that shows the screen to others), and ends if refused. Before Open.
    void Withhold(std::shared_ptr<const AccessTicket> ticket) override;
    bool HasMore() override;
    bool EndedEarly() const override;
    bool Busy() const override { return busy_; }
    int64_t LagMs() const override;
    uint64_t Skips() const override { return cursor_.skipped; }
    // The pipeline's media manager, for measurements; valid after a successful Open.
    const CMediaManager& Manager() const { return lease_->Pipeline().Manager(); }

protected:
    void ReadChunk() override;

private:
    std::unique_ptr<CLivePipelineRegistry> own_;
    CLivePipelineRegistry* registry_;
    size_t maxPipelines_ = 0;
    std::unique_ptr<CLivePipelineRegistry::Lease> lease_;
    CLivePipeline::Cursor cursor_;
    TsRewriter rewriter_;
    bool first_ = true;
    bool ended_ = false;
    bool busy_ = false;
    std::shared_ptr<const AccessTicket> ticket_;
};
