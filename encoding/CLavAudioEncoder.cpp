/*
 * Drives a libavcodec audio encoder chosen by name. Open builds a planar-float context whose frame
 * size must equal the requested one. Send converts one frame of interleaved 16-bit PCM and queues
 * every packet returned, and Take hands packets out oldest first. Close runs at the start of Open
 * and on each failure, so a failed Open leaves nothing allocated.
 */
#include "encoding/CLavAudioEncoder.h"

#include "platform/DebugOutput.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstring>
#include <mutex>

namespace {

// libav* messages go to our diagnostics channel, errors only: the encoders' chatter would
// otherwise land on stderr of a tray program.
void AvLogToDebugOutput(void* avcl, int level, const char* fmt, va_list args) {
    // In libav's scale, higher levels are less severe, so warnings and info are dropped here.
    if (level > AV_LOG_ERROR) {
        return;
    }
    try {
        char line[512];
        int printPrefix = 1;
        va_list copy;
        // Formats from a copy, leaving the caller's va_list unconsumed.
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
    // call_once installs the process-wide callback exactly once, even with concurrent Opens.
    std::call_once(once, [] { av_log_set_callback(AvLogToDebugOutput); });
}

} // namespace

void CLavAudioEncoder::CodecContextDeleter::operator()(AVCodecContext* c) const {
    avcodec_free_context(&c);
}
void CLavAudioEncoder::FrameDeleter::operator()(AVFrame* f) const {
    av_frame_free(&f);
}
void CLavAudioEncoder::PacketDeleter::operator()(AVPacket* p) const {
    av_packet_free(&p);
}

CLavAudioEncoder::CLavAudioEncoder() = default;
CLavAudioEncoder::~CLavAudioEncoder() = default;

void CLavAudioEncoder::Close() {
    opened = false;
    pending.clear();
    packet.reset();
    frame.reset();
    context.reset();
}

bool CLavAudioEncoder::Open(const char* name, uint32_t rate, uint32_t bitrate,
                            uint32_t frameSamples, int profile) {
    BridgeAvLog();
    Close();
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (codec == nullptr || rate == 0 || frameSamples == 0) {
        return false;
    }
    context.reset(avcodec_alloc_context3(codec));
    frame.reset(av_frame_alloc());
    packet.reset(av_packet_alloc());
    if (!context || !frame || !packet) {
        Close();
        return false;
    }
    context->sample_rate = static_cast<int>(rate);
    context->bit_rate = bitrate;
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    // A profile of -99 leaves the context's own profile untouched.
    if (profile != -99) {
        context->profile = profile;
    }
    av_channel_layout_default(&context->ch_layout, kChannels);
    context->thread_count = 1;
    // The encoder fixes frame_size when opened. A mismatch fails, since Send always fills exactly
    // frameSamples per frame.
    if (avcodec_open2(context.get(), codec, nullptr) < 0 ||
        context->frame_size != static_cast<int>(frameSamples)) {
        Close();
        return false;
    }
    samples = frameSamples;
    frame->nb_samples = static_cast<int>(frameSamples);
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = context->sample_rate;
    // The frame gets its own buffers in the codec's layout, reused by every Send.
    if (av_channel_layout_copy(&frame->ch_layout, &context->ch_layout) < 0 ||
        av_frame_get_buffer(frame.get(), 0) < 0) {
        Close();
        return false;
    }
    opened = true;
    return true;
}

uint32_t CLavAudioEncoder::InitialPadding() const {
    return context && context->initial_padding > 0 ? static_cast<uint32_t>(context->initial_padding)
                                                   : 0;
}

bool CLavAudioEncoder::Send(const uint8_t* pcm) {
    // Makes the frame writable in case the encoder still holds a reference to the previous
    // buffers.
    if (!opened || av_frame_make_writable(frame.get()) < 0) {
        return false;
    }
    auto* left = reinterpret_cast<float*>(frame->data[0]);
    auto* right = reinterpret_cast<float*>(frame->data[1]);
    // `pcm` must hold `samples` stereo pairs of 4 bytes each; 1024 samples read 4096 bytes.
    // Dividing by 32768 maps -32768 to -1.0.
    for (uint32_t i = 0; i < samples; ++i) {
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
    // Drains every packet ready now. A delaying codec may yield none at first, so Take can return
    // false after a successful Send.
    while (avcodec_receive_packet(context.get(), packet.get()) == 0) {
        pending.emplace_back(packet->data, packet->data + packet->size);
        av_packet_unref(packet.get());
    }
    return true;
}

bool CLavAudioEncoder::Take(std::vector<uint8_t>& out) {
    if (pending.empty()) {
        return false;
    }
    // Moves the oldest packet into `out`, replacing its contents.
    out = std::move(pending.front());
    pending.pop_front();
    return true;
}
