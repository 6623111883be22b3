#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Undoes HTTP chunked transfer coding (ffmpeg's HTTP server answers that way). Fed the body
// in pieces of any size; appends the payload bytes alone.
class Dechunker {
public:
    void Feed(const uint8_t* data, size_t size, std::vector<uint8_t>& out);

private:
    size_t remaining_ = 0; // payload bytes left in the current chunk
    std::string line_;     // the chunk-size line read so far
};

} // namespace bench
