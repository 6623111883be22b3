/*
 * Sends the held text as one chunk, cut to the output buffer's capacity, then HasMore reports
 * false.
 */
#include "http/CHTTPTextSource.h"

#include <algorithm>
#include <cstring>

void CHTTPTextSource::ReadChunk() {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(text_.size(), output.capacity));
    std::memcpy(output.data.get(), text_.data(), n);
    output.length = n;
    sent_ = true;
}
