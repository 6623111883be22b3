#include "http/CHTTPLiveSource.h"

#include "config/CConfig.h"
#include "http/CAccessGate.h"

bool CHTTPLiveSource::Open(const char* agent, uint32_t /*start*/, uint32_t /*length*/) {
    manager_.output = &output;
    const std::string profile = GetConfig()->GetProfileName(agent);
    if (!manager_.Init(profile.c_str())) {
        return false;
    }
    manager_.Start();
    return true;
}

void CHTTPLiveSource::Close() {
    manager_.Stop();
}

void CHTTPLiveSource::ReadChunk() {
    manager_.ProduceChunk();
}

void CHTTPLiveSource::Withhold(std::shared_ptr<const AccessTicket> ticket) {
    ticket_ = ticket;
    manager_.withheld = [ticket] { return ticket->Current() != AccessTicket::State::Allowed; };
}

bool CHTTPLiveSource::HasMore() {
    return !EndedEarly();
}

bool CHTTPLiveSource::EndedEarly() const {
    // Refused, or the question lapsed: the stream ends with its connection.
    return ticket_ && ticket_->Current() == AccessTicket::State::Denied;
}
