// ADTS framing with hostile payload sizes and outputs: a frame is written only when it fits
// both the output and the 13-bit length field, and its header reads back what was framed.
#include "FuzzInput.h"
#include "encoding/CAACCodec.h"

#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const uint32_t payloadSize = in.U32() % 20000;
    const uint32_t capacity = in.U32() % 20000;
    const uint8_t rateIndex = in.Byte() % 16;
    auto payload = std::make_unique_for_overwrite<uint8_t[]>(payloadSize + 1);
    std::memset(payload.get(), 0x5A, payloadSize);
    MediaBuffer output;
    output.capacity = capacity;
    output.data = std::make_unique_for_overwrite<uint8_t[]>(capacity + 1);
    output.data[capacity] = 0xA5; // a guard past the end
    output.length = 12345;
    const bool framed = CAACCodec::FrameAdts(payload.get(), payloadSize, rateIndex, output);
    const uint32_t frame = payloadSize + CAACCodec::kAdtsHeaderBytes;
    FUZZ_CHECK(framed == (frame <= capacity && frame <= 0x1FFF && rateIndex < 13));
    FUZZ_CHECK(output.data[capacity] == 0xA5);
    if (!framed) {
        FUZZ_CHECK(output.length == 12345);
        return 0;
    }
    const uint8_t* h = output.data.get();
    FUZZ_CHECK(output.length == frame);
    FUZZ_CHECK(h[0] == 0xFF && (h[1] & 0xF6) == 0xF0); // syncword, MPEG-4, layer 0
    FUZZ_CHECK(((h[2] >> 2) & 0x0F) == rateIndex);
    const uint32_t length = ((h[3] & 0x03u) << 11) | (h[4] << 3) | (h[5] >> 5);
    FUZZ_CHECK(length == frame);
    FUZZ_CHECK(payloadSize == 0 || std::memcmp(h + 7, payload.get(), payloadSize) == 0);
    return 0;
}
