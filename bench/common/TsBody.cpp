/*
 * Sets the header aside once, then gathers body bytes in pending_ (dechunked when the header says
 * so), where NextPacket hands packets out in place.
 */
#include "bench/common/TsBody.h"

namespace bench {

void TsBody::Feed(const uint8_t* data, size_t size) {
    // Dropping handed-out bytes is why a packet pointer lasts only until the next Feed.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(at_));
    at_ = 0;
    if (headerDone_) {
        if (chunked_) {
            dechunker_.Feed(data, size, pending_);
        } else {
            pending_.insert(pending_.end(), data, data + size);
        }
        return;
    }
    header_.append(reinterpret_cast<const char*>(data), size);
    const size_t bodyAt = header_.find("\r\n\r\n");
    if (bodyAt == std::string::npos) {
        return;
    }
    headerDone_ = true;
    status_ = header_.substr(0, header_.find("\r\n"));
    chunked_ = header_.substr(0, bodyAt).find("Transfer-Encoding: chunked") != std::string::npos;
    const std::string rest = header_.substr(bodyAt + 4);
    header_.clear();
    // With headerDone_ set, body bytes that arrived with the header take the body path.
    Feed(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
}

const uint8_t* TsBody::NextPacket() {
    while (at_ + kPacket <= pending_.size()) {
        const uint8_t* packet = pending_.data() + at_;
        // Resyncs a byte at a time.
        if (packet[0] != 0x47) {
            ++at_;
            continue;
        }
        at_ += kPacket;
        return packet;
    }
    return nullptr;
}

} // namespace bench
