/*
 * Connects one HTTP reader to a live pipeline held through a registry lease. OpenLive picks the
 * device profile and packet size, acquires the lease and joins the pipeline with a cursor; each
 * ReadChunk pulls the chunk due for that cursor and rewrites its transport packets for this
 * connection; Close releases the lease. A ticket given to Withhold before opening moves the reader
 * to a registry of its own, and a denied ticket ends the stream.
 */
#include "http/CHTTPLiveSource.h"

#include "config/CConfig.h"
#include "http/CAccessGate.h"
#include "platform/DebugOutput.h"

#include <cstring>

CHTTPLiveSource::CHTTPLiveSource()
    : own_(std::make_unique<CLivePipelineRegistry>()), registry_(own_.get()) {}

CHTTPLiveSource::CHTTPLiveSource(CLivePipelineRegistry& registry, size_t maxPipelines)
    : registry_(&registry), maxPipelines_(maxPipelines) {}

bool CHTTPLiveSource::Open(const char* agent, uint32_t /*start*/, uint32_t /*length*/) {
    return OpenLive(agent != nullptr ? agent : "", {}, 0);
}

bool CHTTPLiveSource::OpenLive(const std::string& agent, const std::string& chosen,
                               uint32_t packetSize) {
    const std::string profile =
        chosen.empty() ? GetConfig()->GetProfileName(agent.c_str()) : chosen;
    // Any packet size other than 188 or 192, including 0, comes from the profile, and any profile
    // value except 192 becomes 188.
    if (packetSize != kPacketSize188 && packetSize != kPacketSize192) {
        const DeviceProfile p = GetConfig()->GetDeviceProfile(profile.c_str(), 0);
        packetSize = p.packetsize == kPacketSize192 ? kPacketSize192 : kPacketSize188;
    }
    CLivePipelineRegistry::Outcome outcome = CLivePipelineRegistry::Outcome::Ok;
    std::function<bool()> withheld;
    if (ticket_) {
        // Withheld: a registry of this reader's own, so the placeholder pipeline is shared
        // with nobody and no other reader can join it.
        own_ = std::make_unique<CLivePipelineRegistry>();
        registry_ = own_.get();
        // The registry withholds while the ticket is anything but Allowed; without a ticket the
        // callback stays empty.
        withheld = [ticket = ticket_] { return ticket->Current() != AccessTicket::State::Allowed; };
    }
    lease_ = registry_->Acquire(profile, packetSize, maxPipelines_, outcome, std::move(withheld));
    if (!lease_) {
        // Busy tells a full pipeline table apart from other refusals.
        busy_ = outcome == CLivePipelineRegistry::Outcome::Full;
        return false;
    }
    rewriter_ = TsRewriter(packetSize);
    cursor_ = lease_->Pipeline().Join();
    return true;
}

void CHTTPLiveSource::Close() {
    lease_.reset();
}

int64_t CHTTPLiveSource::LagMs() const {
    return lease_ ? lease_->Pipeline().LagMs(cursor_) : 0;
}

void CHTTPLiveSource::ReadChunk() {
    output.length = 0;
    if (!lease_) {
        ended_ = true;
        return;
    }
    CLivePipeline& pipeline = lease_->Pipeline();
    bool jumped = false;
    // Next waits up to kChunkWaitMs; jumped reports that the cursor was moved ahead.
    const CLivePipeline::ChunkPtr chunk = pipeline.Next(cursor_, kChunkWaitMs, jumped);
    if (!chunk) {
        // A pipeline that has ended takes its readers with it.
        ended_ = !pipeline.Running();
        return;
    }
    if (jumped) {
        DebugOutput("Live reader fell behind: skipped to a key frame\n");
        rewriter_.MarkDiscontinuity();
    }
    std::string tables;
    const uint32_t packet = pipeline.PacketSize();
    const bool ts = pipeline.TransportStream();
    // Only the first chunk of a transport stream can get the tables put in front of it, and only
    // when it does not already begin with a PAT.
    if (ts && first_ &&
        !TsRewriter::StartsWithPat(chunk->data.data(), chunk->data.size(), packet)) {
        tables = pipeline.Tables();
    }
    first_ = false;
    const size_t need = tables.size() + chunk->data.size();
    // The buffer grows to fit the tables plus the chunk and is never shrunk.
    if (need > output.capacity) {
        output.data = std::make_unique_for_overwrite<uint8_t[]>(need);
        output.capacity = static_cast<uint32_t>(need);
    }
    std::memcpy(output.data.get(), tables.data(), tables.size());
    std::memcpy(output.data.get() + tables.size(), chunk->data.data(), chunk->data.size());
    output.length = static_cast<uint32_t>(need);
    if (ts) {
        rewriter_.Rewrite(output.data.get(), output.length);
    }
}

void CHTTPLiveSource::Withhold(std::shared_ptr<const AccessTicket> ticket) {
    ticket_ = std::move(ticket);
}

bool CHTTPLiveSource::HasMore() {
    return !ended_ && !EndedEarly();
}

bool CHTTPLiveSource::EndedEarly() const {
    // Refused, or the question lapsed: the stream ends with its connection.
    return ticket_ && ticket_->Current() == AccessTicket::State::Denied;
}
