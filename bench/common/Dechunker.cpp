/*
 * Keeps the chunk-size line and the bytes left of the current chunk between calls, so a read may
 * split a chunk anywhere.
 */
#include "bench/common/Dechunker.h"

#include <algorithm>
#include <cstdlib>

namespace bench {

void Dechunker::Feed(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
    for (size_t i = 0; i < size;) {
        if (remaining_ > 0) {
            const size_t n = std::min(remaining_, size - i);
            out.insert(out.end(), data + i, data + i + n);
            remaining_ -= n;
            i += n;
            continue;
        }
        const char c = static_cast<char>(data[i++]);
        if (c == '\n') {
            if (!line_.empty()) {
                // Hex: "1a" gives 26 bytes; the blank line ending each chunk is skipped.
                remaining_ = std::strtoul(line_.c_str(), nullptr, 16);
            }
            line_.clear();
        } else if (c != '\r') {
            line_ += c;
        }
    }
}

} // namespace bench
