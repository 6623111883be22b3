// The TS muxer with hostile sample sizes and times into outputs of any size: it never
// writes past the output, and what it writes is whole 188-byte packets with the sync byte.
// Sizes reach past 64 KiB (the PES length field's limit) and past the output, and a run
// muxes a bounded number of rounds: larger figures only repeat the same packet loop and
// slowed the target to a hundred inputs a second.
#include "FuzzInput.h"
#include "encoding/CTSMuxer.h"

#include <memory>

namespace {
constexpr int kRounds = 16;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const uint32_t capacity = in.U32() % (1u << 17);
    MediaBuffer output;
    output.capacity = capacity;
    output.data = std::make_unique_for_overwrite<uint8_t[]>(capacity + 1);
    output.data[capacity] = 0xA5; // a guard past the end
    CTSMuxer muxer;
    muxer.output = &output;
    DeviceProfile profile{};
    profile.videotype = 1;
    profile.muxtype = 1;
    if (!muxer.Init(profile, in.U32() % 8192, in.U32() % 8192)) {
        return 0;
    }
    for (int round = 0; round < kRounds && !in.Empty(); ++round) {
        muxer.ResetOutput();
        const int samples = in.Byte() % 6;
        for (int i = 0; i < samples; ++i) {
            const uint32_t length = in.U32() % (1u << 17);
            MediaBuffer sample;
            sample.capacity = length;
            sample.length = length;
            sample.time = in.U32();
            // The payload's bytes do not matter to the muxer, only its size.
            sample.data = std::make_unique_for_overwrite<uint8_t[]>(length == 0 ? 1 : length);
            if (i + 1 == samples) {
                muxer.WriteVideo(sample);
            } else {
                muxer.WriteAudio(sample);
            }
        }
        FUZZ_CHECK(output.length <= capacity);
        FUZZ_CHECK(output.length % CTSMuxer::kPacketSize == 0);
        for (uint32_t at = 0; at < output.length; at += CTSMuxer::kPacketSize) {
            FUZZ_CHECK(output.data[at] == 0x47);
        }
        FUZZ_CHECK(output.data[capacity] == 0xA5);
    }
    return 0;
}
