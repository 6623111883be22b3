#pragma once

#include "http/CHTTPBaseSource.h"

#include <string>

// A short body held in memory (the index page), sent as one chunk.
class CHTTPTextSource : public CHTTPBaseSource {
public:
    void SetText(std::string text) { text_ = std::move(text); }
    bool HasMore() override { return !sent_; }

protected:
    void ReadChunk() override;

private:
    std::string text_;
    bool sent_ = false;
};
