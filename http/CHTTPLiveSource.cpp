#include "http/CHTTPLiveSource.h"

#include "config/CConfig.h"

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
