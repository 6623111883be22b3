// The four forms of the live stream (188- or 192-byte packets, AAC or AC-3 sound), muxed from
// real H.264 and our sound codecs as the media manager feeds them, then checked by ffmpeg,
// GStreamer and the TR 101 290 checker; the sound's onset must fall where the pipeline's
// lip-sync allowance (the codec's delay) says it does.

#include "H264Units.h"
#include "MediaTools.h"
#include "Tr101290.h"
#include "encoding/CTSMuxer.h"
#include "encoding/CodecFactory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using mediatools::Shell;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFrames = 90;
constexpr uint32_t kFrameTicks = 3000;     // 30 fps
constexpr uint64_t kToneStart = 48000 + 7; // the click: a second in, off any frame boundary

struct Form {
    const char* name;
    uint32_t packetsize;
    uint32_t audiocodec;
    const char* codecName; // as ffprobe names it
    const char* gstSound;  // GStreamer parser and decoder
};

const Form kForms[] = {
    {"ts188aac", kPacketSize188, kAudioCodecAac, "aac", "aacparse ! avdec_aac"},
    {"ts192aac", kPacketSize192, kAudioCodecAac, "aac", "aacparse ! avdec_aac"},
    {"ts188ac3", kPacketSize188, kAudioCodecAc3, "ac3", "ac3parse ! avdec_ac3"},
    {"ts192ac3", kPacketSize192, kAudioCodecAc3, "ac3", "ac3parse ! avdec_ac3"},
};

class CTSMuxerForms : public ::testing::TestWithParam<Form> {};

uint32_t PcrOf(const uint8_t* p) {
    return (uint32_t(p[6]) << 25) | (uint32_t(p[7]) << 17) | (uint32_t(p[8]) << 9) |
           (uint32_t(p[9]) << 1) | (p[10] >> 7);
}

} // namespace

TEST_P(CTSMuxerForms, DecodesWithoutAWarningPassesTheChecksAndKeepsTheSoundInPlace) {
    const Form& form = GetParam();
    const auto video = h264units::Make(kWidth, kHeight, kFrames);
    ASSERT_EQ(video.size(), size_t(kFrames));

    DeviceProfile profile{};
    profile.audiotype = 1;
    profile.samplerate = 48000;
    profile.samplesize = 16;
    profile.audiobitrate = 128000;
    profile.muxtype = 1;
    profile.packetsize = form.packetsize;
    profile.audiocodec = form.audiocodec;
    auto codec = CreateAudioCodec(profile);
    auto mux = CreateMuxer(profile);
    ASSERT_TRUE(codec && mux);
    ASSERT_TRUE(codec->Init(profile));
    const uint32_t d = codec->GetFrameDuration();
    const uint32_t inBytes = codec->GetInputFrameBytes();
    const uint32_t inSamples = inBytes / 4;
    ASSERT_GT(d, 0u);

    auto out = MediaBuffer::Create(1 << 20);
    mux->output = out.get();
    ASSERT_TRUE(mux->Init(profile, kWidth, kHeight));
    auto pcm = MediaBuffer::Create(inBytes);
    pcm->length = inBytes;
    auto frame = MediaBuffer::Create(codec->GetMaxFrameSize());
    auto unit = MediaBuffer::Create(1 << 18);
    std::vector<uint8_t> stream;
    uint64_t audioFrames = 0;
    for (int f = 0; f < kFrames; ++f) {
        const uint32_t time = f * kFrameTicks;
        mux->ResetOutput();
        while (audioFrames * d <= time) {
            // Silence, then a 1 kHz tone from kToneStart on.
            const uint64_t first = audioFrames * inSamples;
            std::memset(pcm->data.get(), 0, inBytes);
            if (first + inSamples > kToneStart) {
                const uint64_t from = std::max(first, kToneStart);
                mediatools::Sine(pcm->data.get() + 4 * (from - first),
                                 static_cast<uint32_t>(first + inSamples - from), from, 1000.0,
                                 48000, 0.5);
            }
            ASSERT_TRUE(codec->Encode(*pcm, *frame));
            ASSERT_GT(frame->length, 0u);
            mux->WriteAudio(*frame);
            ++audioFrames;
        }
        std::memcpy(unit->data.get(), video[f].data(), video[f].size());
        unit->length = static_cast<uint32_t>(video[f].size());
        unit->time = time;
        mux->WriteVideo(*unit);
        stream.insert(stream.end(), out->data.get(), out->data.get() + out->length);
    }
    const uint32_t stride = form.packetsize;
    ASSERT_EQ(stream.size() % stride, 0u);

    // The plain packets behind the stamps pass the checks; the stamps always increase by
    // less than 2^29 and equal the clock (PCR × 300) wherever the clock is ahead of them.
    tr101290::Checker checker;
    uint32_t lastAts = 0;
    uint32_t pcrsOnTime = 0;
    uint32_t pcrs = 0;
    for (size_t at = 0; at < stream.size(); at += stride) {
        const uint8_t* p = stream.data() + at + (stride - 188);
        checker.Feed(p, 188);
        if (stride == 192) {
            const uint8_t* s = stream.data() + at;
            const uint32_t ats =
                (uint32_t(s[0]) << 24) | (uint32_t(s[1]) << 16) | (uint32_t(s[2]) << 8) | s[3];
            EXPECT_EQ(ats >> 30, 0u) << "copy permission bits at " << at;
            if (at > 0) {
                const uint32_t step = (ats - lastAts) & CTSMuxer::kAtsMask;
                EXPECT_GT(step, 0u) << at;
                EXPECT_LT(step, 1u << 29) << at;
            }
            const bool pcr = ((p[1] & 0x1F) << 8 | p[2]) == CTSMuxer::kPcrPid;
            if (pcr) {
                ++pcrs;
                const auto clock =
                    static_cast<uint32_t>((uint64_t(PcrOf(p)) * 300) & CTSMuxer::kAtsMask);
                pcrsOnTime += clock == ats;
                // Never more than a burst ahead of the clock.
                EXPECT_LT((ats - clock) & CTSMuxer::kAtsMask, 27000000u / 10) << at;
            }
            lastAts = ats;
        }
    }
    const tr101290::Report& r = checker.Result();
    EXPECT_EQ(r.syncErrors + r.patErrors + r.pmtErrors + r.crcErrors + r.ccErrors +
                  r.pcrDiscontinuity + r.ptsBeforeClock,
              0u)
        << r.Text();
    EXPECT_LE(r.maxPcrGapMs, 40.0) << r.Text();
    EXPECT_LE(r.maxPatGapMs, 100.0) << r.Text();
    if (stride == 192) {
        // Small test pictures rarely outrun the clock: nearly every PCR is stamped on time
        // (not the first, which follows the tables sent at the same clock).
        EXPECT_GE(pcrsOnTime * 10, pcrs * 9) << pcrsOnTime << " of " << pcrs;
    }

    mediatools::TempFolder dir;
    const std::string file = dir.File(std::string(form.name) + ".ts");
    mediatools::WriteFile(file, stream);

    // The program lists its streams, and the file lists them again.
    const std::string streams =
        "h264,320,240,0x1011\n" + std::string(form.codecName) + ",48000,2,0x1012\n";
    EXPECT_EQ(Shell("ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate,"
                    "channels,id -of csv=p=0 " +
                    file),
              streams + "\n" + streams);
    EXPECT_EQ(Shell("ffmpeg -nostdin -v warning -i " + file + " -f null - 2>&1"), "");
    // GStreamer finds the packet size itself, as it does for a video/vnd.dlna.mpeg-tts answer.
    EXPECT_EQ(Shell("GST_DEBUG=tsdemux:2,mpegtspacketizer:2,h264parse:2,aacparse:2,ac3parse:2,"
                    "libav:2,videodecoder:2,audiodecoder:2 GST_DEBUG_NO_COLOR=1 "
                    "gst-launch-1.0 -q filesrc location=" +
                    file +
                    " ! tsdemux name=d d. ! queue ! h264parse ! avdec_h264 ! fakesink d. ! "
                    "queue ! " +
                    form.gstSound + " ! fakesink 2>&1"),
              "");

    // Where the tone starts in the decoded sound, against where the pipeline expects it:
    // its time in the PCM plus the codec's delay, which pictures are stamped later by.
    const std::string firstPts = Shell("ffprobe -v error -select_streams a -show_entries "
                                       "packet=pts -of csv=p=0 -read_intervals %+#1 " +
                                       file);
    ASSERT_FALSE(firstPts.empty());
    const double start = (std::stod(firstPts) - CTSMuxer::kPcrLead) / 90000.0;
    const std::string raw =
        Shell("ffmpeg -nostdin -v error -i " + file + " -map 0:a -ac 1 -f s16le - 2>/dev/null");
    std::vector<int16_t> mono(raw.size() / 2);
    std::memcpy(mono.data(), raw.data(), mono.size() * 2);
    size_t onset = 0;
    while (onset < mono.size() && std::abs(mono[onset]) < 4000) {
        ++onset;
    }
    ASSERT_LT(onset, mono.size());
    const double heard = start + onset / 48000.0;
    const double expected = kToneStart / 48000.0 + codec->GetDelay() / 90000.0;
    std::printf("%s: tone heard at %.4f s, expected %.4f s (%+.1f ms)\n", form.name, heard,
                expected, (heard - expected) * 1000);
    EXPECT_NEAR(heard, expected, 0.010);
    // And it is the tone.
    mono.erase(mono.begin(), mono.begin() + static_cast<long>(onset) + 2048);
    EXPECT_GT(mediatools::ToneShare(mono, 1000.0, 48000), 0.9);
}

INSTANTIATE_TEST_SUITE_P(Forms, CTSMuxerForms, ::testing::ValuesIn(kForms),
                         [](const auto& info) { return std::string(info.param.name); });
