#include "encoding/CAVCCodec.h"
#include "TestTools.h"
#include "config/CConfig.h"
#include "encoding/I420Fit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A fresh folder, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        char tmpl[] = "/tmp/ovavcXXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

using testtools::Shell;

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// NAL unit types of an Annex B access unit, in order.
std::vector<int> NalTypes(const uint8_t* p, size_t n) {
    std::vector<int> types;
    for (size_t i = 0; i + 3 < n; ++i) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            types.push_back(p[i + 3] & 0x1F);
            i += 3;
        }
    }
    return types;
}

// The byte after the first SPS NAL header: profile_idc, then constraint flags, level_idc.
const uint8_t* FindSps(const uint8_t* p, size_t n) {
    for (size_t i = 0; i + 6 < n; ++i) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && (p[i + 3] & 0x1F) == 7) {
            return p + i + 4;
        }
    }
    return nullptr;
}

bool StartsWithDelimiter(const MediaBuffer& b) {
    const uint8_t* p = b.data.get();
    return b.length > 5 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1 && (p[4] & 0x1F) == 9;
}

// A raw frame as the capture hands it over: I420, buffer larger than the picture.
MediaBufferPtr RawFrame(uint32_t w, uint32_t h) {
    MediaBufferPtr b = MediaBuffer::Create(w * h * 3 / 2 + 1024);
    b->length = b->capacity;
    return b;
}

// Gradients with a square that moves with `index`, so that P frames carry something.
void FillMoving(MediaBuffer& b, uint32_t w, uint32_t h, int index) {
    uint8_t* y = b.data.get();
    for (uint32_t row = 0; row < h; ++row) {
        for (uint32_t col = 0; col < w; ++col) {
            const bool square = col >= 8u * index % w && col < 8u * index % w + 48 &&
                                row >= h / 3 && row < h / 3 + 48;
            y[row * w + col] = square ? 220 : static_cast<uint8_t>(16 + (col + row) % 200);
        }
    }
    std::memset(y + w * h, 110, w * h / 4);
    std::memset(y + w * h * 5 / 4, 150, w * h / 4);
}

void FillUniform(MediaBuffer& b, uint32_t w, uint32_t h, uint8_t Y, uint8_t U, uint8_t V) {
    std::memset(b.data.get(), Y, w * h);
    std::memset(b.data.get() + w * h, U, w * h / 4);
    std::memset(b.data.get() + w * h * 5 / 4, V, w * h / 4);
}

class CAVCCodecTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/ovavc.XXXXXX";
        configHome_ = mkdtemp(tmpl);
        setenv("XDG_CONFIG_HOME", configHome_.c_str(), 1);
        GetConfig()->tv = false; // largest picture 1920 × 1080
    }
    static void TearDownTestSuite() {
        DestroyConfig();
        std::error_code ec;
        std::filesystem::remove_all(configHome_, ec);
    }

    static DeviceProfile Profile(uint32_t fps, uint32_t gop, uint32_t target, uint32_t max) {
        DeviceProfile p{};
        p.fps = fps;
        p.gop = gop;
        p.targetbitrate = target;
        p.maxbitrate = max;
        return p;
    }

    // Encodes `count` moving frames; returns the access units, each checked on the way.
    static std::vector<std::vector<uint8_t>> Encode(CAVCCodec& codec, uint32_t w, uint32_t h,
                                                    int count) {
        std::vector<std::vector<uint8_t>> units;
        MediaBufferPtr in = RawFrame(w, h);
        MediaBufferPtr out = MediaBuffer::Create(w * w);
        for (int i = 0; i < count; ++i) {
            FillMoving(*in, w, h, i);
            in->time = 3000u * i + 7;
            // One frame in, its access unit out in the same call.
            EXPECT_TRUE(codec.EncodeFrame(*in, *out)) << "frame " << i;
            EXPECT_EQ(codec.DelayedFrames(), 0) << "frame " << i;
            EXPECT_EQ(out->time, in->time);
            units.emplace_back(out->data.get(), out->data.get() + out->length);
        }
        return units;
    }

    // ffprobe's answer, one line per frame or stream; the empty lines and trailing commas
    // that side data (x264's SEI) adds are dropped.
    static std::string Probe(const std::string& file, const std::string& entries) {
        const std::string raw = Shell("ffprobe -v error -f h264 -show_entries " + entries +
                                      " -of csv=p=0 '" + file + "'");
        std::string out;
        size_t start = 0;
        while (start < raw.size()) {
            size_t end = raw.find('\n', start);
            if (end == std::string::npos) {
                end = raw.size();
            }
            std::string line = raw.substr(start, end - start);
            while (!line.empty() && line.back() == ',') {
                line.pop_back();
            }
            if (!line.empty()) {
                out += line + "\n";
            }
            start = end + 1;
        }
        return out;
    }

    static inline std::string configHome_;
    TempFolder temp_;
};

TEST(CAVCCodecRules, PictureSizeIsHalvedUntilItFits) {
    struct Case {
        uint32_t w, h, ew, eh;
    };
    for (const Case c :
         {Case{2560, 1600, 1280, 800}, Case{1920, 1200, 960, 600}, Case{1920, 1080, 1920, 1080},
          Case{1280, 720, 1280, 720}, Case{3840, 2160, 1920, 1080}, Case{1936, 1088, 968, 544},
          Case{1500, 2200, 374, 550}}) {
        uint32_t ew = 0, eh = 0;
        CAVCCodec::EncoderPictureSize(c.w, c.h, 1920, 1080, ew, eh);
        EXPECT_EQ(ew, c.ew) << c.w << "x" << c.h;
        EXPECT_EQ(eh, c.eh) << c.w << "x" << c.h;
    }
}

TEST(CAVCCodecRules, PaddingFloorWithItsBalance) {
    struct Step {
        uint32_t length, sent;
        int32_t balance;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const uint32_t kMin = 36000;
    for (const Case& c : {
             Case{"short frame after Init", {{20000, 36000, 0}}},
             Case{"long frame, then short ones",
                  {{50000, 50000, -14000},
                   {10000, 10000, 12000},
                   {10000, 36000, 12000},
                   {10000, 36000, 12000}}},
             Case{"exactly the floor", {{36000, 36000, 0}}},
         }) {
        int32_t balance = 0;
        for (const Step& s : c.steps) {
            EXPECT_EQ(CAVCCodec::PaddedLength(s.length, 1 << 20, kMin, balance), s.sent) << c.name;
            EXPECT_EQ(balance, s.balance) << c.name;
        }
    }
    int32_t balance = 0;
    EXPECT_EQ(CAVCCodec::PaddedLength(100, 500, kMin, balance), 500u) << "never beyond capacity";
}

TEST_F(CAVCCodecTest, FloorFollowsTheMaximumBitRate) {
    CAVCCodec codec(temp_.File("none.vid"));
    ASSERT_TRUE(codec.Init(Profile(25, 50, 4000000, 8000000), 320, 240));
    EXPECT_EQ(codec.MaxRate(), 7200000u);
    EXPECT_EQ(codec.MinFrameBytes(), 36000u);
    EXPECT_EQ(codec.PaddingBalance(), 0);
    codec.SetMaxBitrate(6000000); // no factor 0.9 here
    EXPECT_EQ(codec.MaxRate(), 6000000u);
    EXPECT_EQ(codec.MinFrameBytes(), 30000u);
    codec.SetMaxBitrate(0);
    EXPECT_EQ(codec.MinFrameBytes(), 30000u);
}

TEST_F(CAVCCodecTest, EveryUnitHasADelimiterAndIdrComesEveryGopFrames) {
    const uint32_t gop = 5;
    CAVCCodec codec(temp_.File("none.vid"));
    ASSERT_TRUE(codec.Init(Profile(25, gop, 1000000, 0), 320, 240));
    const auto units = Encode(codec, 320, 240, 12);

    std::vector<uint8_t> stream;
    for (size_t i = 0; i < units.size(); ++i) {
        MediaBuffer view;
        view.length = static_cast<uint32_t>(units[i].size());
        view.data = std::make_unique<uint8_t[]>(units[i].size());
        std::memcpy(view.data.get(), units[i].data(), units[i].size());
        EXPECT_TRUE(StartsWithDelimiter(view)) << "frame " << i;
        const auto types = NalTypes(units[i].data(), units[i].size());
        const bool idr = std::find(types.begin(), types.end(), 5) != types.end();
        EXPECT_EQ(idr, i % gop == 0) << "frame " << i;
        EXPECT_EQ(std::count(types.begin(), types.end(), 9), 1) << "frame " << i;
        if (idr) {
            const uint8_t* sps = FindSps(units[i].data(), units[i].size());
            ASSERT_NE(sps, nullptr);
            EXPECT_EQ(sps[0], 66); // Baseline
            EXPECT_EQ(sps[2], 41); // level 4.1
        }
        stream.insert(stream.end(), units[i].begin(), units[i].end());
    }
    const std::string file = temp_.File("gop.h264");
    WriteFile(file, stream);
    std::string keys = Probe(file, "frame=key_frame");
    std::string want;
    for (size_t i = 0; i < units.size(); ++i) {
        want += (i % gop == 0) ? "1\n" : "0\n";
    }
    EXPECT_EQ(keys, want);
    EXPECT_EQ(Probe(file, "stream=width,height,profile,level,color_range,color_space,"
                          "color_transfer,color_primaries"),
              "Constrained Baseline,320,240,41,tv,smpte170m,smpte170m,smpte170m\n");
}

TEST_F(CAVCCodecTest, LargeFramesAreEncodedAtHalvedSize) {
    struct Case {
        uint32_t w, h;
        const char* size;
    };
    for (const Case c : {Case{2560, 1600, "1280,800\n"}, Case{1920, 1200, "960,600\n"}}) {
        CAVCCodec codec(temp_.File("none.vid"));
        ASSERT_TRUE(codec.Init(Profile(25, 25, 4000000, 0), c.w, c.h));
        const auto units = Encode(codec, c.w, c.h, 2);
        std::vector<uint8_t> stream;
        for (const auto& u : units) {
            stream.insert(stream.end(), u.begin(), u.end());
        }
        const std::string file = temp_.File("halved.h264");
        WriteFile(file, stream);
        EXPECT_EQ(Probe(file, "stream=width,height"), c.size) << c.w << "x" << c.h;
    }
}

TEST_F(CAVCCodecTest, ShortFramesArePaddedWithZerosAndStillDecode) {
    CAVCCodec codec(temp_.File("none.vid"));
    ASSERT_TRUE(codec.Init(Profile(25, 25, 500000, 8000000), 320, 240));
    MediaBufferPtr in = RawFrame(320, 240);
    MediaBufferPtr out = MediaBuffer::Create(320 * 320 * 4);
    std::vector<uint8_t> stream;
    for (int i = 0; i < 3; ++i) {
        FillUniform(*in, 320, 240, 100, 120, 140);
        ASSERT_TRUE(codec.EncodeFrame(*in, *out));
        EXPECT_EQ(out->length, 36000u);
        EXPECT_EQ(out->data[out->length - 1], 0);
        EXPECT_EQ(out->data[out->length - 1000], 0);
        stream.insert(stream.end(), out->data.get(), out->data.get() + out->length);
    }
    const std::string file = temp_.File("padded.h264");
    WriteFile(file, stream);
    EXPECT_EQ(Probe(file, "frame=key_frame"), "1\n0\n0\n");
}

TEST_F(CAVCCodecTest, DecodedColoursMatchTheRawFrame) {
    CAVCCodec codec(temp_.File("none.vid"));
    ASSERT_TRUE(codec.Init(Profile(25, 25, 2000000, 0), 320, 240));
    MediaBufferPtr in = RawFrame(320, 240);
    MediaBufferPtr out = MediaBuffer::Create(320 * 320);
    // BT.601 studio-range yellow (240, 200, 40).
    FillUniform(*in, 320, 240, 182, 48, 153);
    std::vector<uint8_t> stream;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(codec.EncodeFrame(*in, *out));
        stream.insert(stream.end(), out->data.get(), out->data.get() + out->length);
    }
    const std::string file = temp_.File("colour.h264");
    const std::string yuv = temp_.File("colour.yuv");
    WriteFile(file, stream);
    Shell("ffmpeg -v error -f h264 -i '" + file + "' -f rawvideo -pix_fmt yuv420p '" + yuv + "'");
    const auto frames = ReadFile(yuv);
    ASSERT_EQ(frames.size(), 4u * 320 * 240 * 3 / 2);
    const uint8_t* last = frames.data() + 3 * 320 * 240 * 3 / 2;
    EXPECT_NEAR(last[120 * 320 + 160], 182, 2);
    EXPECT_NEAR(last[320 * 240 + 60 * 160 + 80], 48, 2);
    EXPECT_NEAR(last[320 * 240 * 5 / 4 + 60 * 160 + 80], 153, 2);
}

// Blocks the capture marks as unchanged are skipped by the encoder; the marks are only
// trusted for the frame straight after the one encoded last, so a frame that was captured but
// never encoded (dropped from the queue) cannot leave its changes out of the picture.
TEST_F(CAVCCodecTest, UnchangedBlockMarksKeepEveryDecodedFrameTrue) {
    struct Case {
        const char* name;
        bool dropOne; // frame 3 is captured (sequence counted) but never encoded
    };
    for (const Case c : {Case{"consecutive frames", false}, Case{"after a dropped frame", true}}) {
        constexpr uint32_t w = 320;
        constexpr uint32_t h = 240;
        CAVCCodec codec(temp_.File("none.vid"));
        ASSERT_TRUE(codec.Init(Profile(25, 100, 2000000, 0), w, h));
        MediaBufferPtr in = RawFrame(w, h);
        MediaBufferPtr out = MediaBuffer::Create(w * w);
        std::vector<uint8_t> stream;
        std::vector<std::vector<uint8_t>> pictures;
        FillUniform(*in, w, h, 60, 128, 128);
        for (uint64_t i = 1; i <= 8; ++i) {
            // Frame i paints block row i; the marks say only that row changed since frame i-1.
            uint8_t* y = in->data.get();
            for (uint32_t row = 16 * i; row < 16 * i + 16; ++row) {
                std::memset(y + row * w, static_cast<int>(90 + 15 * i), w);
            }
            in->sequence = i;
            in->sameBlocks.assign((w / 16) * (h / 16), i > 1 ? 1 : 0);
            std::memset(in->sameBlocks.data() + i * (w / 16), 0, w / 16);
            if (c.dropOne && i == 3) {
                continue;
            }
            ASSERT_TRUE(codec.EncodeFrame(*in, *out)) << c.name << " frame " << i;
            stream.insert(stream.end(), out->data.get(), out->data.get() + out->length);
            pictures.emplace_back(y, y + w * h);
        }
        const std::string file = temp_.File("marks.h264");
        const std::string yuv = temp_.File("marks.yuv");
        WriteFile(file, stream);
        Shell("ffmpeg -v error -y -f h264 -i '" + file + "' -f rawvideo -pix_fmt yuv420p '" + yuv +
              "'");
        const auto frames = ReadFile(yuv);
        ASSERT_EQ(frames.size(), pictures.size() * w * h * 3 / 2) << c.name;
        for (size_t f = 0; f < pictures.size(); ++f) {
            const uint8_t* got = frames.data() + f * w * h * 3 / 2;
            int worst = 0;
            for (size_t k = 0; k < w * h; ++k) {
                worst = std::max(worst, std::abs(got[k] - pictures[f][k]));
            }
            EXPECT_LE(worst, 12) << c.name << ": decoded frame " << f;
        }
    }
}

// The placeholder is drawn at the stream's own size and coded by the stream's own encoder:
// a stream that starts on it and then shows the screen has one picture size and one set of
// parameter sets throughout, and decodes without a word. The picture keeps its shape (bars
// in its background colour on a 4:3 stream): its light disc is where it belongs.
TEST_F(CAVCCodecTest, PlaceholderIsDrawnAtTheStreamsSizeAndCodedByItsEncoder) {
    struct Case {
        uint32_t w, h;
    };
    for (const Case c : {Case{1920, 1080}, Case{1280, 720}, Case{640, 480}}) {
        const std::string name = std::to_string(c.w) + "x" + std::to_string(c.h);
        CAVCCodec codec; // from the data folder beside the executable
        ASSERT_TRUE(codec.Init(Profile(25, 25, 4000000, 8000000), c.w, c.h)) << name;
        std::vector<uint8_t> stream;
        for (int i = 0; i < 4; ++i) {
            MediaBuffer* placeholder = codec.GetPlaceholderFrame();
            ASSERT_NE(placeholder, nullptr) << name;
            ASSERT_GE(placeholder->length, codec.MinFrameBytes()) << name;
            EXPECT_TRUE(StartsWithDelimiter(*placeholder)) << name;
            stream.insert(stream.end(), placeholder->data.get(),
                          placeholder->data.get() + placeholder->length);
        }
        for (const auto& unit : Encode(codec, c.w, c.h, 4)) {
            stream.insert(stream.end(), unit.begin(), unit.end());
        }
        const std::string file = temp_.File(name + ".h264");
        WriteFile(file, stream);
        const std::string size = std::to_string(c.w) + "," + std::to_string(c.h) + "\n";
        std::string expected = "1," + size;
        for (const char* type : {"0,", "0,", "0,", "1,", "0,", "0,", "0,"}) {
            expected += type + size;
        }
        EXPECT_EQ(Probe(file, "frame=key_frame,width,height"), expected) << name;
        EXPECT_EQ(Shell("ffmpeg -v warning -f h264 -i '" + file + "' -f null - 2>&1"), "") << name;

        // Every sequence parameter set in the stream is the same.
        std::vector<std::vector<uint8_t>> sets;
        for (size_t i = 0; i + 4 < stream.size(); ++i) {
            if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 &&
                (stream[i + 3] & 0x1F) == 7) {
                size_t e = i + 4;
                while (e + 2 < stream.size() &&
                       !(stream[e] == 0 && stream[e + 1] == 0 && stream[e + 2] <= 1)) {
                    ++e;
                }
                sets.emplace_back(stream.begin() + i, stream.begin() + e);
            }
        }
        ASSERT_EQ(sets.size(), 2u) << name;
        EXPECT_EQ(sets[0], sets[1]) << name;

        // The first picture is the placeholder, scaled to fit.
        const std::string yuv = temp_.File(name + ".yuv");
        Shell("ffmpeg -v error -y -f h264 -i '" + file +
              "' -frames:v 1 -f rawvideo -pix_fmt yuv420p '" + yuv + "'");
        const std::vector<uint8_t> luma = ReadFile(yuv);
        ASSERT_EQ(luma.size(), size_t(c.w) * c.h * 3 / 2) << name;
        const I420Place at = FitInside(1920, 1080, c.w, c.h);
        const double scale = at.width / 1920.0;
        const auto discX = static_cast<uint32_t>(at.x + (960 - 142) * scale);
        const auto discY = static_cast<uint32_t>(at.y + 450 * scale);
        EXPECT_GT(luma[size_t(discY) * c.w + discX], 180) << name << ": the disc";
        EXPECT_LT(luma[size_t(4) * c.w + 4], 80) << name << ": the background";
    }
}

// Without the shipped picture the stream still gets a picture of its own size, a plain one
// in the placeholder's background colour, at the floor's length.
TEST_F(CAVCCodecTest, MissingPlaceholderFileGivesAPlainPictureAtTheFloor) {
    CAVCCodec codec(temp_.File("missing.vid"));
    ASSERT_TRUE(codec.Init(Profile(25, 25, 4000000, 8000000), 320, 240));
    MediaBuffer* placeholder = codec.GetPlaceholderFrame();
    ASSERT_NE(placeholder, nullptr);
    EXPECT_GE(placeholder->length, 36000u);
    const std::string file = temp_.File("plain.h264");
    WriteFile(file, std::vector<uint8_t>(placeholder->data.get(),
                                         placeholder->data.get() + placeholder->length));
    EXPECT_EQ(Probe(file, "frame=key_frame,width,height"), "1,320,240\n");
    const std::string yuv = temp_.File("plain.yuv");
    Shell("ffmpeg -v error -y -f h264 -i '" + file + "' -f rawvideo -pix_fmt yuv420p '" + yuv +
          "'");
    const std::vector<uint8_t> luma = ReadFile(yuv);
    ASSERT_EQ(luma.size(), 320u * 240u * 3 / 2);
    for (size_t i = 0; i < 320u * 240u; i += 97) {
        ASSERT_NEAR(luma[i], CPlaceholderPicture::kBackgroundY, 3) << "at " << i;
    }
}

// A codec that takes over a stream keeps the stream's picture size: frames of another size
// are scaled into it with their shape kept, black bars where the shapes differ.
TEST_F(CAVCCodecTest, FramesOfAnotherSizeAreFittedIntoTheKeptPicture) {
    struct Case {
        uint32_t keptW, keptH, frameW, frameH;
        uint32_t barX, barY; // a point in a bar; 0, 0: none
    };
    for (const Case c : {Case{640, 360, 480, 480, 20, 180}, Case{640, 480, 640, 360, 320, 20},
                         Case{640, 360, 1280, 720, 0, 0}}) {
        const std::string name = std::to_string(c.frameW) + "x" + std::to_string(c.frameH) +
                                 " into " + std::to_string(c.keptW) + "x" + std::to_string(c.keptH);
        CAVCCodec codec(temp_.File("none.vid"));
        codec.KeepPictureSize(c.keptW, c.keptH);
        ASSERT_TRUE(codec.Init(Profile(25, 25, 2000000, 0), c.frameW, c.frameH)) << name;
        EXPECT_EQ(codec.PictureWidth(), c.keptW) << name;
        EXPECT_EQ(codec.PictureHeight(), c.keptH) << name;
        MediaBufferPtr in = RawFrame(c.frameW, c.frameH);
        MediaBufferPtr out = MediaBuffer::Create(c.frameW * c.frameH * 2);
        FillUniform(*in, c.frameW, c.frameH, 180, 128, 128);
        std::vector<uint8_t> stream;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(codec.EncodeFrame(*in, *out)) << name;
            stream.insert(stream.end(), out->data.get(), out->data.get() + out->length);
        }
        const std::string file = temp_.File("fit.h264");
        const std::string yuv = temp_.File("fit.yuv");
        WriteFile(file, stream);
        Shell("ffmpeg -v error -y -f h264 -i '" + file +
              "' -frames:v 1 -f rawvideo -pix_fmt yuv420p '" + yuv + "'");
        const std::vector<uint8_t> luma = ReadFile(yuv);
        ASSERT_EQ(luma.size(), size_t(c.keptW) * c.keptH * 3 / 2) << name;
        EXPECT_NEAR(luma[size_t(c.keptH / 2) * c.keptW + c.keptW / 2], 180, 6) << name;
        if (c.barX != 0 || c.barY != 0) {
            EXPECT_NEAR(luma[size_t(c.barY) * c.keptW + c.barX], 16, 6) << name << ": bar";
        } else {
            EXPECT_NEAR(luma[0], 180, 6) << name << ": no bar";
        }
    }
}

TEST(I420FitRules, APictureFitsWithItsShapeKeptAndEvenSides) {
    struct Case {
        uint32_t sw, sh, dw, dh;
        I420Place want;
    };
    for (const Case c : {
             Case{1920, 1080, 1280, 720, {0, 0, 1280, 720}}, // same shape
             Case{1920, 1080, 640, 480, {0, 60, 640, 360}},  // wider: bars above and below
             Case{1024, 768, 1280, 720, {160, 0, 960, 720}}, // narrower: bars at the sides
             Case{1366, 768, 682, 384, {0, 0, 682, 384}},    // within 1/64: stretched
             Case{1920, 1080, 100, 1000, {0, 472, 100, 56}}, // odd results made even
             Case{0, 0, 320, 240, {0, 0, 320, 240}},         // nothing to fit
         }) {
        const I420Place got = FitInside(c.sw, c.sh, c.dw, c.dh);
        EXPECT_EQ(got.x, c.want.x) << c.sw << "x" << c.sh << " in " << c.dw << "x" << c.dh;
        EXPECT_EQ(got.y, c.want.y) << c.sw << "x" << c.sh << " in " << c.dw << "x" << c.dh;
        EXPECT_EQ(got.width, c.want.width) << c.sw << "x" << c.sh << " in " << c.dw << "x" << c.dh;
        EXPECT_EQ(got.height, c.want.height)
            << c.sw << "x" << c.sh << " in " << c.dw << "x" << c.dh;
    }
}

// The screen's first frame after the placeholder is an IDR picture: a receiver that joined
// on the placeholder gets a clean start.
TEST_F(CAVCCodecTest, FrameAfterAPlaceholderIsAnIdrPicture) {
    CAVCCodec codec(temp_.File("none.vid"));
    ASSERT_TRUE(codec.Init(Profile(25, 100, 1000000, 0), 320, 240));
    Encode(codec, 320, 240, 3);
    codec.GetPlaceholderFrame();
    const auto units = Encode(codec, 320, 240, 2);
    auto types = NalTypes(units[0].data(), units[0].size());
    EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end());
    types = NalTypes(units[1].data(), units[1].size());
    EXPECT_EQ(std::find(types.begin(), types.end(), 5), types.end());
}

TEST_F(CAVCCodecTest, FrameShorterThanThePictureIsRefused) {
    CAVCCodec codec(temp_.File("none.vid"));
    ASSERT_TRUE(codec.Init(Profile(25, 25, 1000000, 0), 320, 240));
    MediaBufferPtr in = RawFrame(320, 240);
    MediaBufferPtr out = MediaBuffer::Create(320 * 320);
    in->length = 0; // what a tick without capture queues
    EXPECT_FALSE(codec.EncodeFrame(*in, *out));
}

TEST_F(CAVCCodecTest, OddFrameSizeIsRejectedAtInit) {
    CAVCCodec codec(temp_.File("none.vid"));
    EXPECT_FALSE(codec.Init(Profile(25, 25, 1000000, 0), 321, 240));
}

} // namespace

TEST(CAVCCodecLevel, PeriodKeepsTheMacroblockRateWithinLevel41) {
    struct Row {
        uint32_t w, h, interval;
    };
    // 1920×1088 is 8160 macroblocks: 33 frames/s would be 269280/s, over 245760.
    for (const Row r : {Row{1920, 1088, 34}, Row{1920, 1080, 34}, Row{1280, 720, 15},
                        Row{320, 240, 2}, Row{4096, 2304, 150}}) {
        const uint32_t got = CAVCCodec::LevelInterval(r.w, r.h);
        EXPECT_EQ(got, r.interval) << r.w << "x" << r.h;
        const uint64_t mbs = uint64_t((r.w + 15) / 16) * ((r.h + 15) / 16);
        EXPECT_LE(mbs * 1000 / got, CAVCCodec::kLevelMacroblockRate) << r.w << "x" << r.h;
        EXPECT_GT(mbs * 1000 / (got - 1), CAVCCodec::kLevelMacroblockRate) << r.w << "x" << r.h;
    }
}

// A still picture, then a moving one, then a still one again, through the real encoder with
// the capture's marks: once a still picture has been encoded for a while, made-up pictures
// replace the encoder until something moves or a key frame is due. Every frame decodes
// without a word from ffmpeg or GStreamer, a made-up picture repeats the picture before it
// exactly, and every picture stays true to its frame.
TEST_F(CAVCCodecTest, StillPicturesGoOutAsMadeUpPicturesThatDecodeExactly) {
    constexpr uint32_t w = 320;
    constexpr uint32_t h = 240;
    constexpr uint32_t gop = 25;
    constexpr int frames = 90;
    const auto moving = [](int i) { return i >= 20 && i < 30; };
    CAVCCodec codec(temp_.File("none.vid"));
    ASSERT_TRUE(codec.Init(Profile(25, gop, 1000000, 0), w, h));
    const int refine = static_cast<int>(codec.RefineFrames());
    ASSERT_EQ(refine, 13); // half a second at 25 frames per second

    MediaBufferPtr in = RawFrame(w, h);
    MediaBufferPtr out = MediaBuffer::Create(w * w);
    std::vector<uint8_t> stream;
    std::vector<std::vector<uint8_t>> pictures;
    std::vector<bool> skipped;
    FillUniform(*in, w, h, 60, 110, 150);
    for (int i = 0; i < frames; ++i) {
        const bool changed = i == 0 || moving(i);
        if (changed) {
            FillMoving(*in, w, h, i);
        }
        in->sequence = static_cast<uint64_t>(i) + 1;
        in->sameBlocks.assign(i == 0 ? 0 : (w / 16) * (h / 16), changed ? 0 : 1);
        in->time = 3600u * i;
        const uint64_t before = codec.SkippedFrames();
        ASSERT_TRUE(codec.EncodeFrame(*in, *out)) << "frame " << i;
        EXPECT_EQ(out->time, in->time);
        skipped.push_back(codec.SkippedFrames() != before);
        stream.insert(stream.end(), out->data.get(), out->data.get() + out->length);
        pictures.emplace_back(in->data.get(), in->data.get() + w * h);
    }

    // Made-up pictures from the frame after `refine` unchanged ones, where no key frame is due
    // (every gop frames, made-up ones counted); a key frame of a still picture is followed
    // by a few encoded frames again.
    std::string want;
    std::string got;
    int still = 0;
    const int afterKey = static_cast<int>(CAVCCodec::kMinRefineFrames);
    for (int i = 0; i < frames; ++i) {
        still = (i == 0 || moving(i)) ? 0 : still + 1;
        if (i % gop == 0) {
            still = std::min(still, refine - afterKey);
        }
        want += (still > refine && i % gop != 0) ? 's' : '.';
        got += skipped[i] ? 's' : '.';
    }
    EXPECT_EQ(got, want);

    const std::string file = temp_.File("still.h264");
    const std::string yuv = temp_.File("still.yuv");
    WriteFile(file, stream);
    std::string keys;
    for (int i = 0; i < frames; ++i) {
        keys += i % gop == 0 ? "1\n" : "0\n";
    }
    EXPECT_EQ(Probe(file, "frame=key_frame"), keys);
    EXPECT_EQ(Shell("ffmpeg -nostdin -v warning -f h264 -i '" + file + "' -f null - 2>&1"), "");
    // Decoders forgive a frame_num out of turn, so the count is read from ffmpeg's header
    // trace: every slice of a picture has its picture's number, one past the picture before,
    // modulo MaxFrameNum, and 0 in an IDR picture.
    const std::string trace = Shell("ffmpeg -nostdin -v info -f h264 -i '" + file +
                                    "' -c:v copy -bsf:v trace_headers -f null - 2>&1 | grep -E "
                                    "' (nal_unit_type|frame_num|log2_max_frame_num_minus4) '");
    std::istringstream lines(trace);
    std::string line;
    uint32_t maxFrameNum = 0;
    int type = 0;
    int picture = -1;
    uint32_t number = 0;
    std::string numbering;
    while (std::getline(lines, line)) {
        const uint32_t value = static_cast<uint32_t>(std::stoul(line.substr(line.rfind('=') + 1)));
        if (line.find("log2_max_frame_num_minus4") != std::string::npos) {
            maxFrameNum = 1u << (value + 4);
        } else if (line.find("nal_unit_type") != std::string::npos) {
            type = static_cast<int>(value);
            if (type == 9) {
                ++picture;
                number = picture == 0 ? 0 : (number + 1) % std::max(maxFrameNum, 1u);
            }
        } else if (type == 1 || type == 5) {
            const uint32_t expected = type == 5 ? 0 : number;
            number = expected;
            if (value != expected) {
                numbering += "picture " + std::to_string(picture) + ": frame_num " +
                             std::to_string(value) + ", not " + std::to_string(expected) + "\n";
            }
        }
    }
    EXPECT_EQ(picture + 1, frames);
    EXPECT_EQ(numbering, "");
    // The parser's and the decoder's warnings (a source's start-up notes are not ours).
    EXPECT_EQ(Shell("GST_DEBUG=h264parse:2,codecparsers_h264:2,libav:2,videodecoder:2 "
                    "GST_DEBUG_NO_COLOR=1 gst-launch-1.0 -q filesrc location='" +
                    file + "' ! h264parse ! avdec_h264 ! fakesink 2>&1"),
              "");
    Shell("ffmpeg -nostdin -v error -y -f h264 -i '" + file + "' -f rawvideo -pix_fmt yuv420p '" +
          yuv + "'");
    const auto decoded = ReadFile(yuv);
    const size_t frameBytes = w * h * 3 / 2;
    ASSERT_EQ(decoded.size(), frames * frameBytes);
    for (int i = 0; i < frames; ++i) {
        const uint8_t* pic = decoded.data() + i * frameBytes;
        if (skipped[i]) {
            EXPECT_EQ(std::memcmp(pic, pic - frameBytes, frameBytes), 0) << "frame " << i;
        }
        int worst = 0;
        for (size_t k = 0; k < w * h; ++k) {
            worst = std::max(worst, std::abs(pic[k] - pictures[i][k]));
        }
        EXPECT_LE(worst, 40) << "decoded frame " << i;
    }
}
