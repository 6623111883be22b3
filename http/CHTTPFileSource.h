#pragma once

#include "http/CHTTPBaseSource.h"
#include "platform/net/Socket.h"

#include <cstdint>

// A byte range of a local file, read in chunks of the output buffer's size.
class CHTTPFileSource : public CHTTPBaseSource {
public:
    // Opens `path` for reading and positions it at `start`; `length` bytes will be sent.
    bool Open(const char* path, uint32_t start, uint32_t length) override;
    void Close() override;
    uint32_t GetLength() override;
    bool HasMore() override;
    bool EndedEarly() const override { return ended_ && bytesRead_ < length_; }

protected:
    void ReadChunk() override;

private:
    UniqueFd file_;
    uint32_t length_ = 0;
    uint32_t bytesRead_ = 0;
    bool ended_ = false; // a read returned nothing: the body is over
};
