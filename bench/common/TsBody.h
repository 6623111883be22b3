#pragma once

#include "bench/common/Dechunker.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// A live answer's bytes as whole 188-byte transport packets: the HTTP header is set aside
// (when there is one), chunked coding undone, and packets found by their sync byte, since a
// read hands over any number of bytes.
class TsBody {
public:
    explicit TsBody(bool http) : headerDone_(!http) {}

    // What one read returned.
    void Feed(const uint8_t* data, size_t size);
    bool HeaderDone() const { return headerDone_; }
    // The answer's status line ("" without a header).
    const std::string& Status() const { return status_; }
    // The next whole packet fed, or null when none is left; valid until the next Feed.
    const uint8_t* NextPacket();

private:
    static constexpr size_t kPacket = 188;

    std::string header_;
    std::string status_;
    bool headerDone_;
    bool chunked_ = false;
    Dechunker dechunker_;
    std::vector<uint8_t> pending_;
    size_t at_ = 0; // the first byte of pending_ not yet handed out
};

} // namespace bench
