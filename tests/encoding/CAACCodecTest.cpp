/*
 * Tests CAACCodec, which encodes 1024-sample blocks of 16-bit stereo PCM into ADTS-framed AAC LC.
 * For each supported rate it checks the frame duration, the maximum frame size and the precomputed
 * silence frame. Encoded streams go through ffprobe and ffmpeg, whose decoded PCM is judged by the
 * share of the test tone or by peak level. Further cases cover large frames during noise bursts
 * and the empty, reported frame given when the input block or output buffer has the wrong size.
 */
#include "encoding/CAACCodec.h"
#include "MediaTools.h"

#include "platform/DebugOutput.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using mediatools::Shell;

DeviceProfile Profile(uint32_t rate, uint32_t bitrate = 128000) {
    // Value-initialised, so every field not set here is zero.
    DeviceProfile p{};
    p.samplerate = rate;
    p.samplesize = 16;
    p.audiobitrate = bitrate;
    p.audiotype = 1;
    return p;
}

// Collects what the codec writes to the diagnostics channel while alive.
struct DebugLines {
    std::vector<std::string> lines;
    DebugLines() {
        // The capture is installed for the object's lifetime and cleared in the destructor.
        SetDebugCapture([this](const std::string& s) { lines.push_back(s); });
    }
    ~DebugLines() { SetDebugCapture({}); }
};

// The fields of an ADTS header we rely on.
struct Adts {
    bool sync;
    int objectType; // profile + 1
    int rateIndex;
    int channels;
    uint32_t frameLength;
};
Adts ReadAdts(const uint8_t* p) {
    // The byte-1 mask 0xF6 keeps the four low sync bits and the two layer bits, which must be
    // zero, and ignores the ID and protection bits. The channel count spans the last bit of byte 2
    // and the top two bits of byte 3. The 13-bit frame length spans bytes 3 to 5 and includes the
    // header.
    return Adts{p[0] == 0xFF && (p[1] & 0xF6) == 0xF0, ((p[2] >> 6) & 3) + 1, (p[2] >> 2) & 0x0F,
                ((p[2] & 1) << 2) | (p[3] >> 6),
                (uint32_t(p[3] & 3) << 11) | (uint32_t(p[4]) << 3) | (p[5] >> 5)};
}

std::vector<int16_t> DecodeMono(const std::string& file, uint32_t rate) {
    const std::string raw = Shell("ffmpeg -nostdin -v error -i " + file + " -ac 1 -ar " +
                                  std::to_string(rate) + " -f s16le - 2>/dev/null");
    // An odd trailing byte is dropped; empty tool output gives an empty vector.
    std::vector<int16_t> out(raw.size() / 2);
    std::memcpy(out.data(), raw.data(), out.size() * 2);
    return out;
}

} // namespace

// The durations equal 1024 samples in 90 kHz ticks: 1024 × 90000 / 48000 = 1920, and 44100 Hz
// gives 2089.8, expected as 2090. rateIndex is the ADTS sampling frequency index for the rate.
struct RateCase {
    uint32_t rate;
    uint32_t duration;
    int rateIndex;
};

// Lets gtest print a case as "48000 Hz" in failure messages.
void PrintTo(const RateCase& c, std::ostream* os) {
    *os << c.rate << " Hz";
}

class CAACCodecRates : public ::testing::TestWithParam<RateCase> {};

TEST_P(CAACCodecRates, DurationAndSilenceFrameMatchTheRate) {
    const RateCase c = GetParam();
    CAACCodec codec;
    ASSERT_TRUE(codec.Init(Profile(c.rate)));
    EXPECT_EQ(codec.GetFrameDuration(), c.duration);
    EXPECT_EQ(codec.GetMaxFrameSize(), 1543u); // 2 x 6144 bits + 7-byte header
    const MediaBuffer* silence = codec.GetSilenceFrame();
    ASSERT_NE(silence, nullptr);
    EXPECT_EQ(silence->time, c.duration);
    ASSERT_GE(silence->length, 7u);
    const Adts h = ReadAdts(silence->data.get());
    EXPECT_TRUE(h.sync);
    EXPECT_EQ(h.objectType, 2); // AAC LC
    EXPECT_EQ(h.rateIndex, c.rateIndex);
    EXPECT_EQ(h.channels, 2);
    EXPECT_EQ(h.frameLength, silence->length);
}

TEST_P(CAACCodecRates, FfprobeDecodesEveryFrameAsTheTone) {
    const RateCase c = GetParam();
    CAACCodec codec;
    ASSERT_TRUE(codec.Init(Profile(c.rate)));
    auto pcm = MediaBuffer::Create(4096);
    pcm->length = 4096;
    auto frame = MediaBuffer::Create(codec.GetMaxFrameSize());
    std::vector<uint8_t> adts;
    // Two seconds of blocks, rounded down: 2 × 48000 / 1024 = 93.
    const int frames = static_cast<int>(2 * c.rate / 1024);
    for (int i = 0; i < frames; ++i) {
        // The sample offset i × 1024 keeps the sine's phase continuous from block to block.
        mediatools::Sine(pcm->data.get(), 1024, i * 1024ull, 1000.0, c.rate, 0.5);
        ASSERT_TRUE(codec.Encode(*pcm, *frame));
        ASSERT_GT(frame->length, 7u) << "frame " << i;
        EXPECT_EQ(frame->time, c.duration);
        EXPECT_EQ(ReadAdts(frame->data.get()).frameLength, frame->length);
        adts.insert(adts.end(), frame->data.get(), frame->data.get() + frame->length);
    }
    mediatools::TempFolder dir;
    const std::string file = dir.File("tone.aac");
    mediatools::WriteFile(file, adts);
    // nb_read_frames must equal the frames encoded, so no frame was lost or merged on the way.
    EXPECT_EQ(Shell("ffprobe -v error -count_frames -show_entries "
                    "stream=codec_name,profile,sample_rate,channels,nb_read_frames -of csv=p=0 " +
                    file),
              "aac,LC," + std::to_string(c.rate) + ",2," + std::to_string(frames) + "\n");
    auto mono = DecodeMono(file, c.rate);
    // Makes sure more than a second remains, so erasing the first 4096 samples stays in range and
    // leaves enough to measure.
    ASSERT_GT(mono.size(), c.rate);
    mono.erase(mono.begin(), mono.begin() + 4096);
    EXPECT_GT(mediatools::ToneShare(mono, 1000.0, c.rate), 0.9);
}

INSTANTIATE_TEST_SUITE_P(Rates, CAACCodecRates,
                         ::testing::Values(RateCase{48000, 1920, 3}, RateCase{44100, 2090, 4},
                                           RateCase{32000, 2880, 5}),
                         [](const ::testing::TestParamInfo<RateCase>& info) {
                             // Cases are named Hz48000, Hz44100 and Hz32000.
                             return "Hz" + std::to_string(info.param.rate);
                         });

TEST(CAACCodec, SilenceFrameDecodesToSilence) {
    CAACCodec codec;
    ASSERT_TRUE(codec.Init(Profile(48000)));
    const MediaBuffer* silence = codec.GetSilenceFrame();
    std::vector<uint8_t> adts;
    for (int i = 0; i < 50; ++i) {
        adts.insert(adts.end(), silence->data.get(), silence->data.get() + silence->length);
    }
    mediatools::TempFolder dir;
    const std::string file = dir.File("silence.aac");
    mediatools::WriteFile(file, adts);
    const auto mono = DecodeMono(file, 48000);
    // Exactly 50 × 1024 samples come back from 50 silence frames.
    ASSERT_EQ(mono.size(), 50u * 1024);
    int peak = 0;
    for (int16_t v : mono) {
        peak = std::max(peak, std::abs(int(v)));
    }
    // Even one non-zero sample fails: the frame must decode to exact digital silence.
    EXPECT_EQ(peak, 0);
}

// Loud noise right after silence makes the encoder spend its bit reservoir: frames well
// above 1000 bytes. Each must still fit the buffers sized by GetMaxFrameSize.
TEST(CAACCodec, BurstAfterSilenceLosesNoFrame) {
    // Spans both bitrates; no diagnostic line may appear in either run.
    DebugLines debug;
    for (const uint32_t bitrate : {128000u, 320000u}) {
        CAACCodec codec;
        ASSERT_TRUE(codec.Init(Profile(48000, bitrate)));
        auto pcm = MediaBuffer::Create(4096);
        pcm->length = 4096;
        auto frame = MediaBuffer::Create(codec.GetMaxFrameSize());
        uint32_t seed = 12345;
        uint32_t largest = 0;
        for (int i = 0; i < 200; ++i) {
            // Blocks alternate in runs of 25: blocks 0 to 24 are silent, 25 to 49 loud, and so on
            // up to 199.
            const bool loud = (i / 25) % 2 == 1;
            for (uint32_t k = 0; k < 2048; ++k) {
                // A linear congruential generator with a fixed seed gives the same noise on every
                // run; its top 16 bits become the sample.
                seed = seed * 1664525u + 1013904223u;
                const auto v = static_cast<int16_t>(loud ? (seed >> 16) : 0);
                std::memcpy(pcm->data.get() + 2 * k, &v, 2);
            }
            ASSERT_TRUE(codec.Encode(*pcm, *frame));
            ASSERT_GT(frame->length, 0u) << "frame " << i << " lost at " << bitrate;
            largest = std::max(largest, frame->length);
        }
        EXPECT_GT(largest, 1000u) << "the burst should need more than 1000 bytes";
        // Records the largest frame in the test's XML report for each bitrate.
        RecordProperty("largest_frame_at_" + std::to_string(bitrate), int(largest));
        EXPECT_LE(largest, codec.GetMaxFrameSize());
    }
    EXPECT_TRUE(debug.lines.empty());
}

TEST(CAACCodec, FailedFrameIsEmptyAndReported) {
    CAACCodec codec;
    ASSERT_TRUE(codec.Init(Profile(48000)));
    auto pcm = MediaBuffer::Create(4096);
    pcm->length = 4096;
    mediatools::Sine(pcm->data.get(), 1024, 0, 440.0, 48000, 0.5);
    struct Row {
        uint32_t inputLength;
        uint32_t outputCapacity;
    };
    // An output buffer of 8 bytes is too small for a frame, and 4095 input bytes are not a whole
    // block.
    for (const Row r : {Row{4096, 8}, Row{4095, 1543}}) {
        DebugLines debug;
        auto out = MediaBuffer::Create(r.outputCapacity);
        // Pre-filled with 99 so that resetting length and time to zero is visible.
        out->length = 99;
        out->time = 99;
        pcm->length = r.inputLength;
        // Encode still returns true; the failure shows only as an empty frame plus one diagnostic
        // line.
        EXPECT_TRUE(codec.Encode(*pcm, *out));
        EXPECT_EQ(out->length, 0u);
        EXPECT_EQ(out->time, 0u);
        EXPECT_EQ(debug.lines, std::vector<std::string>{"FAILED TO ENCODE AUDIO PACKET\n"});
    }
    // The next good frame comes out normally.
    pcm->length = 4096;
    auto out = MediaBuffer::Create(codec.GetMaxFrameSize());
    EXPECT_TRUE(codec.Encode(*pcm, *out));
    EXPECT_GT(out->length, 7u);
}

TEST(CAACCodec, InitRefusesARateAacCannotCarry) {
    CAACCodec codec;
    // 12345 Hz and 0 Hz have no ADTS rate, so Init refuses both.
    EXPECT_FALSE(codec.Init(Profile(12345)));
    EXPECT_FALSE(codec.Init(Profile(0)));
}
