#pragma once

#include "http/CHTTPBaseSource.h"
#include "pipeline/CMediaManager.h"

// The live screen stream: a pipeline of its own per connection. Each chunk is the
// transport stream of one captured frame with the audio due before it. Never ends by itself.
class CHTTPLiveSource : public CHTTPBaseSource {
public:
    // `agent` is the request's User-Agent; start and length are ignored. Builds and starts
    // the pipeline for the agent's device profile; false when it cannot run.
    bool Open(const char* agent, uint32_t start, uint32_t length) override;
    // Stops the pipeline (also after a failed Open).
    void Close() override;
    void Withhold(std::shared_ptr<const AccessTicket> ticket) override;
    bool HasMore() override;
    bool EndedEarly() const override;
    // The pipeline, for measurements.
    const CMediaManager& Manager() const { return manager_; }

protected:
    void ReadChunk() override;

private:
    CMediaManager manager_;
    std::shared_ptr<const AccessTicket> ticket_;
};
