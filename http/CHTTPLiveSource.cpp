#include "http/CHTTPLiveSource.h"

#include "config/CConfig.h"

bool CHTTPLiveSource::Open(const char* agent, uint32_t /*start*/, uint32_t /*length*/) {
    return OpenLive(agent != nullptr ? agent : "", 0);
}

bool CHTTPLiveSource::OpenLive(const std::string& agent, uint32_t packetSize) {
    manager_.output = &output;
    manager_.packetSize = packetSize;
    const std::string profile = GetConfig()->GetProfileName(agent.c_str());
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
