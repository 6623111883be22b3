// sound_bench [seconds-of-stream]
//
// 1. Multiplexing: real H.264 access units (libx264, 1280x720, 30 fps, with delimiters) and
//    real ADTS AAC frames (CAACCodec, 48 kHz, 128 kbit/s) are made once; then CTSMuxer and
//    libavformat's "mpegts" muxer (writing into memory) pack the same samples in the same
//    chunk order, several rounds each, alternating. Throughput is elementary-stream input
//    bytes per second of muxing time.
// 2. AAC: CAACCodec::Encode per frame against bare libavcodec send/receive on the same PCM.

#include "encoding/CAACCodec.h"
#include "encoding/CTSMuxer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}
#include <x264.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

struct Sample {
    std::vector<uint8_t> bytes;
    uint32_t time; // video: PTS; audio: duration
};

// Encodes the given number of synthetic 1280x720 pictures and keeps one Sample per call that
// returns bytes, so the result can hold fewer samples than frames requested.
std::vector<Sample> MakeVideo(int frames) {
    constexpr int w = 1280, h = 720;
    x264_param_t param;
    x264_param_default_preset(&param, "ultrafast", "zerolatency");
    param.i_width = w;
    param.i_height = h;
    param.i_fps_num = 30;
    param.i_fps_den = 1;
    // Access unit delimiters, SPS/PPS repeated before each keyframe, and Annex B start codes give
    // each access unit the layout an MPEG-TS muxer takes as is.
    param.b_aud = 1;
    param.b_repeat_headers = 1;
    param.b_annexb = 1;
    // At 30 fps this puts a keyframe at most every 60 frames, that is every 2 seconds.
    param.i_keyint_max = 60;
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_bitrate = 6000;
    param.i_log_level = X264_LOG_NONE;
    // Applied last so the baseline limits override anything the preset set.
    x264_param_apply_profile(&param, "baseline");
    std::unique_ptr<x264_t, decltype(&x264_encoder_close)> enc(x264_encoder_open(&param),
                                                               &x264_encoder_close);
    x264_picture_t pic;
    x264_picture_alloc(&pic, X264_CSP_I420, w, h);
    std::vector<Sample> out;
    uint32_t seed = 1;
    for (int f = 0; f < frames; ++f) {
        // Moving gradient plus noise: a busy desktop rather than a flat one.
        for (int y = 0; y < h; ++y) {
            uint8_t* row = pic.img.plane[0] + y * pic.img.i_stride[0];
            for (int x = 0; x < w; ++x) {
                // Linear congruential step; the seed carries over between pixels and frames, so
                // the noise never repeats frame to frame.
                seed = seed * 1664525u + 1013904223u;
                // The cast wraps the sum modulo 256, and the 5 * f term shifts the gradient each
                // frame; (seed >> 28) & 7 adds 0 to 7 of noise.
                row[x] = static_cast<uint8_t>(x / 3 + y / 2 + 5 * f + ((seed >> 28) & 7));
            }
        }
        // Each I420 chroma plane has h / 2 rows of its own stride; the flat colour drifts through
        // 32 values and then repeats.
        std::memset(pic.img.plane[1], 128 + f % 32, pic.img.i_stride[1] * h / 2);
        std::memset(pic.img.plane[2], 128 - f % 32, pic.img.i_stride[2] * h / 2);
        pic.i_pts = f;
        x264_nal_t* nals;
        int count;
        x264_picture_t o;
        const int bytes = x264_encoder_encode(enc.get(), &nals, &count, &pic, &o);
        if (bytes > 0) {
            // x264 lays the payloads of one call's NAL units end to end, so bytes counted from the
            // first payload cover all of them. The time is in 90 kHz ticks, 3000 per frame at 30
            // fps: frame 10 gets 30000.
            out.push_back({{nals[0].p_payload, nals[0].p_payload + bytes}, uint32_t(f) * 3000});
        }
    }
    x264_picture_clean(&pic);
    return out;
}

// Writes 1024 interleaved stereo 16-bit frames (4096 bytes) with the same value on both channels;
// first is the absolute sample index, so the tones run on across calls.
void Pcm(uint8_t* dst, uint64_t first) {
    // Two tones and a little noise: something for the encoder to spend bits on.
    static uint32_t seed = 7;
    for (int i = 0; i < 1024; ++i) {
        const double t = double(first + i) / 48000.0;
        seed = seed * 1664525u + 1013904223u;
        const double v = 9000 * std::sin(2 * M_PI * 440 * t) +
                         6000 * std::sin(2 * M_PI * 1250 * t) + double(int(seed >> 20) - 2048);
        const auto s = static_cast<int16_t>(v);
        // Native byte order, left then right.
        std::memcpy(dst + 4 * i, &s, 2);
        std::memcpy(dst + 4 * i + 2, &s, 2);
    }
}

// Only rate, sample size and bitrate are set; every other profile field stays zero.
DeviceProfile AudioProfile() {
    DeviceProfile p{};
    p.samplerate = 48000;
    p.samplesize = 16;
    p.audiobitrate = 128000;
    return p;
}

std::vector<Sample> MakeAudio(uint32_t frames) {
    CAACCodec aac;
    DeviceProfile p = AudioProfile();
    aac.Init(p);
    // 1024 samples times 2 channels times 2 bytes.
    auto pcm = MediaBuffer::Create(4096);
    pcm->length = 4096;
    auto frame = MediaBuffer::Create(aac.GetMaxFrameSize());
    std::vector<Sample> out;
    for (uint32_t i = 0; i < frames; ++i) {
        Pcm(pcm->data.get(), uint64_t(i) * 1024);
        aac.Encode(*pcm, *frame);
        // For audio, frame->time after Encode is kept as the sample's duration, which MuxLibav
        // adds up into timestamps.
        out.push_back({{frame->data.get(), frame->data.get() + frame->length}, frame->time});
    }
    return out;
}

// One chunk: the audio frames due before a picture, then the picture.
struct Chunk {
    // Half-open range [audioFrom, audioTo) into the audio samples, then one index into the video
    // samples.
    size_t audioFrom, audioTo, video;
};

std::vector<Chunk> Chunks(const std::vector<Sample>& video, const std::vector<Sample>& audio) {
    std::vector<Chunk> out;
    size_t a = 0;
    for (size_t v = 0; v < video.size(); ++v) {
        const size_t from = a;
        // A 1024-sample frame at 48 kHz lasts 1920 ticks at 90 kHz, so frame a starts at a * 1920.
        // Picture 0 (time 0) takes frame 0; picture 1 (time 3000) takes frame 1, since 3840 >
        // 3000. Frames after the last picture are left out.
        while (a < audio.size() && a * 1920 <= video[v].time) {
            ++a;
        }
        out.push_back({from, a, v});
    }
    return out;
}

// Times packing alone: ResetOutput empties the output before each chunk, and each chunk's muxed
// output is counted from out->length. The copies into the input buffers fall inside the timed
// loop, as the packet copies do in MuxLibav.
double MuxOurs(const std::vector<Sample>& video, const std::vector<Sample>& audio,
               const std::vector<Chunk>& chunks, uint32_t capacity, uint64_t& outBytes) {
    auto out = MediaBuffer::Create(capacity);
    auto v = MediaBuffer::Create(1 << 21);
    auto a = MediaBuffer::Create(8192);
    CTSMuxer mux;
    mux.output = out.get();
    DeviceProfile p = AudioProfile();
    mux.Init(p, 1920, 1080);
    outBytes = 0;
    const auto t0 = Clock::now();
    for (const Chunk& c : chunks) {
        mux.ResetOutput();
        for (size_t i = c.audioFrom; i < c.audioTo; ++i) {
            std::memcpy(a->data.get(), audio[i].bytes.data(), audio[i].bytes.size());
            a->length = uint32_t(audio[i].bytes.size());
            a->time = audio[i].time;
            mux.WriteAudio(*a);
        }
        const Sample& s = video[c.video];
        std::memcpy(v->data.get(), s.bytes.data(), s.bytes.size());
        v->length = uint32_t(s.bytes.size());
        v->time = s.time;
        mux.WriteVideo(*v);
        outBytes += out->length;
    }
    return Seconds(t0);
}

// Discards the data and only adds its size to the counter passed as opaque; returning size reports
// every byte as written.
int CountingWrite(void* opaque, uint8_t*, int size) {
    *static_cast<uint64_t*>(opaque) += uint64_t(size);
    return size;
}

// Header set-up is outside the timing; trailer and final flush fall inside it. Audio timestamps
// start at 0 and grow by each frame's duration; both are in the 90 kHz ticks the stream time bases
// name.
double MuxLibav(const std::vector<Sample>& video, const std::vector<Sample>& audio,
                const std::vector<Chunk>& chunks, uint64_t& outBytes) {
    outBytes = 0;
    AVFormatContext* fmt = nullptr;
    avformat_alloc_output_context2(&fmt, nullptr, "mpegts", nullptr);
    constexpr int kIoSize = 1 << 16;
    auto* ioBuffer = static_cast<uint8_t*>(av_malloc(kIoSize));
    // Write-only context with no read or seek callback, counting into outBytes.
    fmt->pb = avio_alloc_context(ioBuffer, kIoSize, 1, &outBytes, nullptr, CountingWrite, nullptr);
    AVStream* vs = avformat_new_stream(fmt, nullptr);
    vs->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    vs->codecpar->codec_id = AV_CODEC_ID_H264;
    vs->codecpar->width = 1280;
    vs->codecpar->height = 720;
    vs->time_base = {1, 90000};
    AVStream* as = avformat_new_stream(fmt, nullptr);
    as->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    as->codecpar->codec_id = AV_CODEC_ID_AAC;
    as->codecpar->sample_rate = 48000;
    av_channel_layout_default(&as->codecpar->ch_layout, 2);
    as->time_base = {1, 90000};
    if (avformat_write_header(fmt, nullptr) < 0) {
        std::fprintf(stderr, "libavformat refused the header\n");
        return 0;
    }
    AVPacket* pkt = av_packet_alloc();
    int64_t audioPts = 0;
    const auto t0 = Clock::now();
    for (const Chunk& c : chunks) {
        for (size_t i = c.audioFrom; i < c.audioTo; ++i) {
            av_new_packet(pkt, int(audio[i].bytes.size()));
            std::memcpy(pkt->data, audio[i].bytes.data(), audio[i].bytes.size());
            pkt->stream_index = 1;
            pkt->pts = pkt->dts = audioPts;
            audioPts += audio[i].time;
            av_write_frame(fmt, pkt);
            av_packet_unref(pkt);
        }
        const Sample& s = video[c.video];
        av_new_packet(pkt, int(s.bytes.size()));
        std::memcpy(pkt->data, s.bytes.data(), s.bytes.size());
        pkt->stream_index = 0;
        pkt->pts = pkt->dts = s.time;
        av_write_frame(fmt, pkt);
        av_packet_unref(pkt);
    }
    av_write_trailer(fmt);
    avio_flush(fmt->pb);
    const double t = Seconds(t0);
    av_packet_free(&pkt);
    // avio can replace its buffer, so the current one is freed through the context rather than
    // through ioBuffer.
    av_freep(&fmt->pb->buffer);
    avio_context_free(&fmt->pb);
    avformat_free_context(fmt);
    return t;
}

void BenchAac(uint32_t frames) {
    // All PCM is made before timing, so both encoders are timed on encoding alone.
    std::vector<std::vector<uint8_t>> pcm(frames, std::vector<uint8_t>(4096));
    for (uint32_t i = 0; i < frames; ++i) {
        Pcm(pcm[i].data(), uint64_t(i) * 1024);
    }
    // Ours, through the adapter.
    CAACCodec aac;
    DeviceProfile p = AudioProfile();
    aac.Init(p);
    auto in = MediaBuffer::Create(4096);
    in->length = 4096;
    auto out = MediaBuffer::Create(aac.GetMaxFrameSize());
    uint64_t ourBytes = 0;
    auto t0 = Clock::now();
    for (uint32_t i = 0; i < frames; ++i) {
        std::memcpy(in->data.get(), pcm[i].data(), 4096);
        aac.Encode(*in, *out);
        ourBytes += out->length;
    }
    const double ours = Seconds(t0);

    // Bare libavcodec with the same settings; its input is converted to planar float
    // in the timed loop too, as the adapter must.
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->sample_rate = 48000;
    ctx->bit_rate = 128000;
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&ctx->ch_layout, 2);
    avcodec_open2(ctx, codec, nullptr);
    AVFrame* fr = av_frame_alloc();
    fr->nb_samples = 1024;
    fr->format = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_copy(&fr->ch_layout, &ctx->ch_layout);
    av_frame_get_buffer(fr, 0);
    AVPacket* pkt = av_packet_alloc();
    uint64_t peerBytes = 0;
    t0 = Clock::now();
    for (uint32_t i = 0; i < frames; ++i) {
        av_frame_make_writable(fr);
        auto* l = reinterpret_cast<float*>(fr->data[0]);
        auto* r = reinterpret_cast<float*>(fr->data[1]);
        for (int k = 0; k < 1024; ++k) {
            int16_t s;
            std::memcpy(&s, pcm[i].data() + 4 * k, 2);
            // Scales 16-bit samples to floats in [-1, 1); both planes get the same value because
            // Pcm wrote identical channels.
            l[k] = r[k] = s / 32768.0f;
        }
        fr->pts = int64_t(i) * 1024;
        avcodec_send_frame(ctx, fr);
        // Drains every packet ready after each frame; it stops when the encoder wants more input,
        // so a frame can yield zero or several packets.
        while (avcodec_receive_packet(ctx, pkt) == 0) {
            // Adds the 7-byte ADTS header that a bare packet lacks, so the byte counts compare
            // with CAACCodec's ADTS frames.
            peerBytes += uint64_t(pkt->size) + 7;
            av_packet_unref(pkt);
        }
    }
    const double peer = Seconds(t0);
    av_packet_free(&pkt);
    av_frame_free(&fr);
    avcodec_free_context(&ctx);

    std::printf("AAC 48 kHz 128 kbit/s, %u frames (%.1f s of sound):\n", frames,
                frames * 1024 / 48000.0);
    std::printf("  CAACCodec::Encode    %7.1f us/frame  (%.0fx real time), %.0f bytes/frame\n",
                ours * 1e6 / frames, frames * 1024 / 48000.0 / ours, double(ourBytes) / frames);
    std::printf("  bare libavcodec      %7.1f us/frame  (%.0fx real time), %.0f bytes/frame\n",
                peer * 1e6 / frames, frames * 1024 / 48000.0 / peer, double(peerBytes) / frames);
    std::printf("  adapter / bare ratio %.2f\n", ours / peer);
}

} // namespace

int main(int argc, char** argv) {
    // A non-numeric argument reads as 0 and is clamped up to 1.
    const int seconds = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 60) : 10;
    std::printf("making %d s of samples (1280x720 H.264 at 30 fps, AAC at 48 kHz)...\n", seconds);
    const auto video = MakeVideo(seconds * 30);
    // For 10 s, 480000 / 1024 rounds down to 468, plus 2 gives 470. The last picture (time 897000)
    // takes frames up to 467, so every picture has its audio.
    const auto audio = MakeAudio(uint32_t(seconds * 48000 / 1024 + 2));
    const auto chunks = Chunks(video, audio);
    uint64_t esBytes = 0;
    for (const auto& s : video) {
        esBytes += s.bytes.size();
    }
    for (const auto& s : audio) {
        esBytes += s.bytes.size();
    }
    std::printf("  %zu access units, %zu audio frames, %.2f MB of elementary streams\n",
                video.size(), audio.size(), esBytes / 1e6);

    // The live source's buffer holds screenpixels bytes (1920x1080 here), and ResetOutput
    // fills all of it each chunk; a buffer sized to the largest chunk shows the packing alone.
    size_t largest = 0;
    // Elementary-stream bytes of the largest chunk, its picture and its audio frames together.
    for (const auto& c : chunks) {
        size_t n = video[c.video].bytes.size();
        for (size_t i = c.audioFrom; i < c.audioTo; ++i) {
            n += audio[i].bytes.size();
        }
        largest = std::max(largest, n);
    }
    // Whole 188-byte packets, counting 170 payload bytes each, with spares: a 100000-byte chunk
    // gives (588 + 8) * 188 + 376 = 112424 bytes.
    const uint32_t tight = uint32_t((largest / 170 + 8) * 188 + 2 * 188);
    constexpr int kRounds = 7;
    // Start values above any real run so the first round sets each minimum.
    double oursFull = 1e9, oursTight = 1e9, libav = 1e9;
    uint64_t outOurs = 0, outTight = 0, outLibav = 0;
    for (int r = 0; r < kRounds; ++r) {
        // The three runs alternate within every round; output byte counts are overwritten on each
        // call, so the last round's are printed.
        oursFull = std::min(oursFull, MuxOurs(video, audio, chunks, 1920 * 1080, outOurs));
        oursTight = std::min(oursTight, MuxOurs(video, audio, chunks, tight, outTight));
        libav = std::min(libav, MuxLibav(video, audio, chunks, outLibav));
    }
    const double mb = esBytes / 1e6;
    std::printf("TS multiplexing, best of %d rounds, MB/s of elementary-stream input:\n", kRounds);
    // Overhead is output over input minus one: 110 MB out for 100 MB in prints 10%.
    std::printf("  CTSMuxer, 2 MB output buffer   %8.0f MB/s  (%.2f MB out, overhead %.1f%%)\n",
                mb / oursFull, outOurs / 1e6, 100.0 * (double(outOurs) / esBytes - 1));
    std::printf("  CTSMuxer, %u KB output buffer %8.0f MB/s\n", tight / 1024, mb / oursTight);
    std::printf("  libavformat mpegts             %8.0f MB/s  (%.2f MB out, overhead %.1f%%)\n",
                mb / libav, outLibav / 1e6, 100.0 * (double(outLibav) / esBytes - 1));
    // Libavformat's time over CTSMuxer's, so a value above 1 means CTSMuxer packed faster.
    std::printf("  ratio CTSMuxer / libavformat: %.2f (2 MB buffer), %.2f (tight buffer)\n",
                libav / oursFull, libav / oursTight);

    BenchAac(2000);
    return 0;
}
