// A stream muxed from real H.264 (libx264, with access unit delimiters) and real AAC (our
// codec), read back by ffprobe/ffmpeg.

#include "H264Units.h"
#include "MediaTools.h"
#include "TsParse.h"
#include "encoding/CAACCodec.h"
#include "encoding/CTSMuxer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using mediatools::Shell;

// Half a second of 320×240 pictures at 30 fps; kFrameTicks is one picture's length on the 90 kHz
// clock (90000 / 30 = 3000).
constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFrames = 60;
constexpr uint32_t kFrameTicks = 3000; // 30 fps

// Splits tool output into its non-empty lines, so the newline that ends each ffprobe answer adds
// no empty entry.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty()) {
            out.push_back(l);
        }
    }
    return out;
}

} // namespace

TEST(CTSMuxerStream, FfprobeReadsOneH264AndOneAacStreamWithOurPidsAndTimes) {
    const auto video = h264units::Make(kWidth, kHeight, kFrames);
    ASSERT_EQ(video.size(), size_t(kFrames));

    DeviceProfile profile{};
    profile.samplerate = 48000;
    profile.samplesize = 16;
    profile.audiobitrate = 128000;
    CAACCodec aac;
    ASSERT_TRUE(aac.Init(profile));
    // The loop below schedules audio by this duration in 90 kHz ticks, and the PTS check at the
    // end expects 1920 per frame.
    const uint32_t d = aac.GetFrameDuration();

    auto out = MediaBuffer::Create(1 << 20);
    CTSMuxer mux;
    mux.output = out.get();
    ASSERT_TRUE(mux.Init(profile, kWidth, kHeight));

    // 4096 bytes is one encoder input of 1024 stereo 16-bit samples (1024 × 2 channels × 2 bytes).
    auto pcm = MediaBuffer::Create(4096);
    pcm->length = 4096;
    auto frame = MediaBuffer::Create(aac.GetMaxFrameSize());
    auto unit = MediaBuffer::Create(1 << 18);
    std::vector<uint8_t> ts;
    uint32_t audioFrames = 0;
    // Each pass collects one chunk: ResetOutput empties the buffer, then the audio and the picture
    // are muxed into it and appended to ts.
    for (int f = 0; f < kFrames; ++f) {
        const uint32_t time = f * kFrameTicks;
        mux.ResetOutput();
        // As the media manager does: every audio frame that starts by the picture's time.
        while (audioFrames * d <= time) {
            // The sample index audioFrames × 1024 carries the sine's phase on from frame to frame,
            // so the decoded sound is one unbroken tone.
            mediatools::Sine(pcm->data.get(), 1024, audioFrames * 1024ull, 1000.0, 48000, 0.5);
            ASSERT_TRUE(aac.Encode(*pcm, *frame));
            mux.WriteAudio(*frame);
            ++audioFrames;
        }
        std::memcpy(unit->data.get(), video[f].data(), video[f].size());
        unit->length = static_cast<uint32_t>(video[f].size());
        unit->time = time;
        // The video is written after its audio, in the same order as the loop's
        // audio-before-picture rule; with 1920-tick audio frames, picture 1 at 3000 ticks follows
        // audio frames 0 and 1 (0 and 1920), and picture 2 at 6000 follows audio frames 2 and 3
        // (3840 and 5760).
        mux.WriteVideo(*unit);
        ts.insert(ts.end(), out->data.get(), out->data.get() + out->length);
    }
    // Every chunk must consist of whole 188-byte packets, or the file would lose sync when read
    // back.
    ASSERT_EQ(ts.size() % 188, 0u);

    mediatools::TempFolder dir;
    const std::string file = dir.File("av.ts");
    mediatools::WriteFile(file, ts);

    const auto streams =
        Lines(Shell("ffprobe -v error -show_entries stream=codec_name,id,sample_rate,"
                    "channels,width,height -of csv=p=0 " +
                    file));
    // The program lists its streams and the file lists them again.
    EXPECT_EQ(
        Shell("ffprobe -v error -show_entries format=nb_streams,nb_programs -of csv=p=0 " + file),
        "2,1\n");
    ASSERT_GE(streams.size(), 2u);
    EXPECT_EQ(streams[0], "h264,320,240,0x1011") << streams[0];
    EXPECT_EQ(streams[1], "aac,48000,2,0x1012") << streams[1];

    // Packet times straight from the PES headers: audio by summed durations, video as stamped,
    // both the clock's lead later.
    std::vector<uint32_t> audioPts;
    std::vector<uint32_t> videoPts;
    for (const auto& l : Lines(Shell("ffprobe -v error -show_entries packet=stream_index,pts "
                                     "-of csv=p=0 " +
                                     file))) {
        const auto comma = l.find(',');
        ASSERT_NE(comma, std::string::npos) << l;
        const int index = std::stoi(l.substr(0, comma));
        const uint32_t pts = static_cast<uint32_t>(std::stoul(l.substr(comma + 1)));
        (index == 0 ? videoPts : audioPts).push_back(pts);
    }
    ASSERT_EQ(videoPts.size(), size_t(kFrames));
    for (size_t i = 0; i < videoPts.size(); ++i) {
        // Each picture's PTS is its stamp plus kPcrLead; picture 2 is expected at 6000 + kPcrLead.
        EXPECT_EQ(videoPts[i], i * kFrameTicks + CTSMuxer::kPcrLead);
    }
    ASSERT_EQ(audioPts.size(), audioFrames);
    // Audio stamps ignore the frames' own times: the i-th frame is expected at i × 1920 +
    // kPcrLead, so a lost or doubled frame would shift every later stamp.
    for (size_t i = 0; i < audioPts.size(); ++i) {
        EXPECT_EQ(audioPts[i], i * 1920 + CTSMuxer::kPcrLead);
    }

    // Everything decodes, and the sound is the tone.
    EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i " + file + " -f null - 2>&1"), "");
    const auto raw =
        Shell("ffmpeg -nostdin -v error -i " + file + " -map 0:a -ac 1 -f s16le - 2>/dev/null");
    std::vector<int16_t> mono(raw.size() / 2);
    std::memcpy(mono.data(), raw.data(), mono.size() * 2);
    ASSERT_GT(mono.size(), 48000u);
    // 4096 samples (about 85 ms at 48 kHz) are dropped so the tone check only sees the steady
    // part.
    mono.erase(mono.begin(), mono.begin() + 4096); // past the encoder's start-up
    EXPECT_GT(mediatools::ToneShare(mono, 1000.0, 48000), 0.9);
}
