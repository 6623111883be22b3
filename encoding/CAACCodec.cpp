#include "encoding/CAACCodec.h"

#include "platform/DebugOutput.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstring>
#include <mutex>

namespace {

// MPEG-4 sampling_frequency_index, the position in this table.
constexpr std::array<uint32_t, 13> kAdtsRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                 22050, 16000, 12000, 11025, 8000,  7350};
constexpr uint32_t kSamplesPerFrame = 1024;
constexpr uint32_t kChannels = 2;

// libav* messages go to our diagnostics channel, errors only: the encoder's chatter would
// otherwise land on stderr of a tray program.
void AvLogToDebugOutput(void* avcl, int level, const char* fmt, va_list args) {
    if (level > AV_LOG_ERROR) {
        return;
    }
    try {
        char line[512];
        int printPrefix = 1;
        va_list copy;
        va_copy(copy, args);
        av_log_format_line2(avcl, level, fmt, copy, line, sizeof line, &printPrefix);
        va_end(copy);
        DebugOutputF("libav: %s", line);
    } catch (...) {
        // Nothing may unwind into libavcodec.
    }
}

void BridgeAvLog() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(AvLogToDebugOutput); });
}

// ADTS header, MPEG-4, no CRC: syncword 0xFFF | ID 0 | layer 00 | protection_absent 1 |
// profile (object type - 1) | sampling_frequency_index | private 0 | channel_configuration |
// original/home/copyright bits 0 | aac_frame_length (13 bits, header included) |
// adts_buffer_fullness 0x7FF (VBR) | one raw data block.
void PutAdtsHeader(uint8_t* p, uint8_t rateIndex, uint32_t frameLength) {
    constexpr uint8_t kProfileLc = 1;
    p[0] = 0xFF;
    p[1] = 0xF1;
    p[2] = static_cast<uint8_t>((kProfileLc << 6) | (rateIndex << 2) | (kChannels >> 2));
    p[3] = static_cast<uint8_t>(((kChannels & 3) << 6) | (frameLength >> 11));
    p[4] = static_cast<uint8_t>(frameLength >> 3);
    p[5] = static_cast<uint8_t>(((frameLength & 7) << 5) | 0x1F);
    p[6] = 0xFC;
}

} // namespace

void CAACCodec::CodecContextDeleter::operator()(AVCodecContext* c) const {
    avcodec_free_context(&c);
}
void CAACCodec::FrameDeleter::operator()(AVFrame* f) const {
    av_frame_free(&f);
}
void CAACCodec::PacketDeleter::operator()(AVPacket* p) const {
    av_packet_free(&p);
}

CAACCodec::CAACCodec() = default;
CAACCodec::~CAACCodec() = default;

bool CAACCodec::Init(const DeviceProfile& profile) {
    BridgeAvLog();
    opened = false;
    pending.clear();

    // The sources always deliver 16-bit stereo, whatever the profile's samplesize says.
    inputFrameBytes = kSamplesPerFrame * kChannels * 2;
    const uint32_t rate = profile.samplerate;
    frameDuration = rate == 0 ? 0 : (kSamplesPerFrame * 90000 + rate / 2) / rate;
    maxFrameBytes = kMaxStereoFrameBytes;

    silenceFrame = MediaBuffer::Create(std::max(inputFrameBytes, maxFrameBytes));
    silenceInput = MediaBuffer::Create(inputFrameBytes);
    std::memset(silenceInput->data.get(), 0, inputFrameBytes);
    silenceInput->length = inputFrameBytes;

    const auto* rateAt = std::find(kAdtsRates.begin(), kAdtsRates.end(), rate);
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (rateAt == kAdtsRates.end() || codec == nullptr) {
        return false;
    }
    adtsRateIndex = static_cast<uint8_t>(rateAt - kAdtsRates.begin());

    context.reset(avcodec_alloc_context3(codec));
    frame.reset(av_frame_alloc());
    packet.reset(av_packet_alloc());
    if (!context || !frame || !packet) {
        return false;
    }
    context->sample_rate = static_cast<int>(rate);
    context->bit_rate = profile.audiobitrate;
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context->profile = FF_PROFILE_AAC_LOW;
    av_channel_layout_default(&context->ch_layout, kChannels);
    context->thread_count = 1;
    if (avcodec_open2(context.get(), codec, nullptr) < 0 ||
        context->frame_size != static_cast<int>(kSamplesPerFrame)) {
        context.reset();
        return false;
    }

    frame->nb_samples = kSamplesPerFrame;
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = context->sample_rate;
    if (av_channel_layout_copy(&frame->ch_layout, &context->ch_layout) < 0 ||
        av_frame_get_buffer(frame.get(), 0) < 0) {
        context.reset();
        return false;
    }
    opened = true;

    // Prime the encoder's one-frame delay with silence, then make the silence frame.
    if (!SendPcm(silenceInput->data.get())) {
        opened = false;
        return false;
    }
    Encode(*silenceInput, *silenceFrame);
    return opened && silenceFrame->length > 0;
}

bool CAACCodec::SendPcm(const uint8_t* pcm) {
    if (av_frame_make_writable(frame.get()) < 0) {
        return false;
    }
    auto* left = reinterpret_cast<float*>(frame->data[0]);
    auto* right = reinterpret_cast<float*>(frame->data[1]);
    for (uint32_t i = 0; i < kSamplesPerFrame; ++i) {
        int16_t l;
        int16_t r;
        std::memcpy(&l, pcm + 4 * i, 2);
        std::memcpy(&r, pcm + 4 * i + 2, 2);
        left[i] = static_cast<float>(l) * (1.0f / 32768.0f);
        right[i] = static_cast<float>(r) * (1.0f / 32768.0f);
    }
    if (avcodec_send_frame(context.get(), frame.get()) < 0) {
        return false;
    }
    while (avcodec_receive_packet(context.get(), packet.get()) == 0) {
        pending.emplace_back(packet->data, packet->data + packet->size);
        av_packet_unref(packet.get());
    }
    return true;
}

bool CAACCodec::EncodeOne(const uint8_t* pcm, MediaBuffer& output) {
    if (!opened || !SendPcm(pcm) || pending.empty()) {
        return false;
    }
    std::vector<uint8_t> payload = std::move(pending.front());
    pending.pop_front();
    if (!FrameAdts(payload.data(), payload.size(), adtsRateIndex, output)) {
        return false;
    }
    output.time = frameDuration;
    return true;
}

bool CAACCodec::FrameAdts(const uint8_t* payload, size_t size, uint8_t rateIndex,
                          MediaBuffer& output) {
    // The frame length field has 13 bits, header included; a frame that does not fit it
    // (or the output) is refused rather than announced with a wrapped length.
    constexpr size_t kMaxAdtsFrame = 0x1FFF;
    if (size > kMaxAdtsFrame - kAdtsHeaderBytes || kAdtsHeaderBytes + size > output.capacity ||
        output.data == nullptr || rateIndex >= kAdtsRates.size()) {
        return false;
    }
    const auto frameLength = static_cast<uint32_t>(kAdtsHeaderBytes + size);
    PutAdtsHeader(output.data.get(), rateIndex, frameLength);
    if (size != 0) {
        std::memcpy(output.data.get() + kAdtsHeaderBytes, payload, size);
    }
    output.length = frameLength;
    return true;
}

bool CAACCodec::Encode(MediaBuffer& input, MediaBuffer& output) {
    try {
        output.length = 0;
        output.time = 0;
        if (output.data != nullptr) {
            std::memset(output.data.get(), 0, output.capacity);
        }
        const bool whole =
            input.data != nullptr && input.length >= inputFrameBytes && output.data != nullptr;
        if (!whole || !EncodeOne(input.data.get(), output)) {
            output.length = 0;
            output.time = 0;
            DebugOutput("FAILED TO ENCODE AUDIO PACKET\n");
        }
        return true;
    } catch (...) {
        return false;
    }
}
