/*
 * Receives one screen-cast video node from PipeWire on a dedicated loop thread and republishes its
 * newest frame as a B, G, R, X picture taken from a small pool. The constructor starts the loop,
 * connects a core over the portal's descriptor, watches the registry for the node's removal and
 * connects the stream with two format offers. OnParamChanged then records the negotiated format
 * and asks for buffer types and metadata. OnProcess copies each newest buffer into a picture and
 * swaps it into `latest_` under `mutex_`. Stream errors, disconnection and node removal set the
 * atomic `state_` to Ended, which other threads read through GetState.
 */
#include "platform/portal/PipeWireScreenStream.h"

#include "platform/DebugOutput.h"
#include "platform/portal/CursorMeta.h"
#include "platform/portal/PicturePool.h"

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <linux/dma-buf.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

// Cursor metadata big enough for a 64 × 64 shape, up to 256 × 256.
constexpr size_t CursorMetaSize(int w, int h) {
    // Worked out: a 64 × 64 shape adds 64·64·4 = 16384 bytes to the two headers, a 256 × 256 one
    // 262144; OnParamChanged offers the 64 × 64 size as the default, with the 1 × 1 and 256 × 256
    // sizes as the range.
    return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + static_cast<size_t>(w) * h * 4;
}

// The upper bound of the size range in both format offers, and the cap OnParamChanged puts on a
// negotiated size, so the copy never works on a larger picture.
constexpr uint32_t kMaxSide = 8192;
constexpr uint64_t kDrmFormatModLinear = 0;

// pw_init runs once per process, however many streams are created and from whichever threads.
void InitPipeWireOnce() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// RGBx and RGBA need red and blue swapped on the way into a picture; BGRx and BGRA, the other two
// accepted formats, are already in the picture's byte order.
bool IsRgbOrder(uint32_t format) {
    return format == SPA_VIDEO_FORMAT_RGBx || format == SPA_VIDEO_FORMAT_RGBA;
}

// The formats we take: 32-bit pixels in either byte order; `linear`: with the linear
// DMA-BUF modifier (a mappable buffer), else plain (shared memory).
const spa_pod* BuildFormat(spa_pod_builder& b, bool linear) {
    spa_pod_frame frame;
    spa_pod_builder_push_object(&b, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(
        &b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                               SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        0);
    // A mandatory modifier makes this offer match only a producer that can give the linear layout;
    // the plain offer has no modifier property at all, which is what OnParamChanged checks to tell
    // which offer was chosen.
    if (linear) {
        spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_modifier, SPA_POD_PROP_FLAG_MANDATORY);
        spa_pod_builder_long(&b, static_cast<int64_t>(kDrmFormatModLinear));
    }
    const spa_rectangle def{1920, 1080}, min{1, 1}, max{kMaxSide, kMaxSide};
    const spa_fraction rate0{0, 1}, rateMin{0, 1}, rateMax{1000, 1};
    spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&def, &min, &max),
                        SPA_FORMAT_VIDEO_framerate,
                        SPA_POD_CHOICE_RANGE_Fraction(&rate0, &rateMin, &rateMax), 0);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &frame));
}

// C trampolines: PipeWire's loop thread; nothing may escape into the C library.
void OnStateTrampoline(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    try {
        static_cast<PipeWireScreenStream*>(data)->OnStateChanged(state, error);
    } catch (...) {
        DebugOutput("Screen stream state handler failed\n");
    }
}

void OnParamTrampoline(void* data, uint32_t id, const spa_pod* param) {
    try {
        static_cast<PipeWireScreenStream*>(data)->OnParamChanged(id, param);
    } catch (...) {
        DebugOutput("Screen stream format handler failed\n");
    }
}

void OnProcessTrampoline(void* data) {
    try {
        static_cast<PipeWireScreenStream*>(data)->OnProcess();
    } catch (...) {
        DebugOutput("Screen stream picture handler failed\n");
    }
}

void OnGlobalRemoveTrampoline(void* data, uint32_t id) {
    try {
        static_cast<PipeWireScreenStream*>(data)->OnGlobalRemoved(id);
    } catch (...) {
        DebugOutput("Screen stream registry handler failed\n");
    }
}

const pw_registry_events kRegistryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global_remove = OnGlobalRemoveTrampoline;
    return e;
}();

const pw_stream_events kEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = OnStateTrampoline;
    e.param_changed = OnParamTrampoline;
    e.process = OnProcessTrampoline;
    return e;
}();

// A DMA-BUF mapped for reading while it lives (the kernel's sync brackets the read).
class DmaBufRead {
public:
    // If mmap fails, data_ stays null, no sync starts and the destructor does nothing, so
    // OnProcess sees a null Data and skips the buffer.
    DmaBufRead(int fd, size_t size) : fd_(fd), size_(size) {
        void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            return;
        }
        data_ = static_cast<const uint8_t*>(p);
        dma_buf_sync sync{DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ};
        ::ioctl(fd_, DMA_BUF_IOCTL_SYNC, &sync);
    }
    // The read sync ends before the unmap, pairing the start issued in the constructor.
    ~DmaBufRead() {
        if (data_ != nullptr) {
            dma_buf_sync sync{DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ};
            ::ioctl(fd_, DMA_BUF_IOCTL_SYNC, &sync);
            ::munmap(const_cast<uint8_t*>(data_), size_);
        }
    }
    DmaBufRead(const DmaBufRead&) = delete;
    DmaBufRead& operator=(const DmaBufRead&) = delete;
    const uint8_t* Data() const { return data_; }

private:
    int fd_;
    size_t size_;
    const uint8_t* data_ = nullptr;
};

} // namespace

// Each failed step sets state_ to Ended and skips the rest; members created so far stay set, and
// the destructor frees each one that is not null.
PipeWireScreenStream::PipeWireScreenStream(UniqueFd remote, uint32_t node, bool cursorMetadata)
    : node_(node), listener_(std::make_unique<spa_hook>()),
      registryListener_(std::make_unique<spa_hook>()), cursorMetadata_(cursorMetadata),
      pool_(std::make_unique<PicturePool>(kPicturePool)) {
    InitPipeWireOnce();
    loop_ = pw_thread_loop_new("ov-pipewire", nullptr);
    if (loop_ == nullptr) {
        state_ = State::Ended;
        return;
    }
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (context_ == nullptr || pw_thread_loop_start(loop_) != 0) {
        state_ = State::Ended;
        return;
    }
    // The loop thread already runs, so core, registry and stream are set up under its lock,
    // keeping PipeWire callbacks out until the listeners and format offers are in place.
    pw_thread_loop_lock(loop_);
    // The core owns the descriptor from here on, also when it fails.
    core_ = pw_context_connect_fd(context_, remote.Release(), nullptr, 0);
    if (core_ != nullptr) {
        registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
        if (registry_ != nullptr) {
            *registryListener_ = {};
            pw_registry_add_listener(registry_, registryListener_.get(), &kRegistryEvents, this);
        }
        stream_ = pw_stream_new(core_, "orvella-screen",
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                  "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    }
    if (stream_ != nullptr) {
        *listener_ = {};
        // The listener is added before the stream connects, so the first state and format events
        // reach this object.
        pw_stream_add_listener(stream_, listener_.get(), &kEvents, this);
        uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        // Both offers are built into the one 1024-byte stack buffer, which holds them while
        // pw_stream_connect reads them; the shared-memory offer comes first.
        const spa_pod* params[2] = {BuildFormat(b, false), BuildFormat(b, true)};
        // AUTOCONNECT links the stream to `node`; MAP_BUFFERS has PipeWire map memory buffers into
        // `data`, so only a DMA-BUF that arrives unmapped needs DmaBufRead.
        if (pw_stream_connect(stream_, PW_DIRECTION_INPUT, node,
                              static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                           PW_STREAM_FLAG_MAP_BUFFERS),
                              params, 2) != 0) {
            state_ = State::Ended;
        }
    } else {
        state_ = State::Ended;
    }
    pw_thread_loop_unlock(loop_);
    if (state_ == State::Ended) {
        DebugOutput("Cannot connect to the screen stream\n");
    }
}

PipeWireScreenStream::~PipeWireScreenStream() {
    // The loop thread ends first; nothing runs on the objects while they are taken down.
    if (loop_ != nullptr) {
        pw_thread_loop_stop(loop_);
    }
    if (stream_ != nullptr) {
        pw_stream_destroy(stream_);
    }
    if (registry_ != nullptr) {
        spa_hook_remove(registryListener_.get());
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    }
    if (core_ != nullptr) {
        // The core goes after the stream and registry it made, the context after the core, and the
        // loop last because it drives the context's loop.
        pw_core_disconnect(core_);
    }
    if (context_ != nullptr) {
        pw_context_destroy(context_);
    }
    if (loop_ != nullptr) {
        pw_thread_loop_destroy(loop_);
    }
}

// The caller shares ownership: a picture held there keeps its pool slot busy and its pixels
// unchanged until the last holder drops it.
std::shared_ptr<const ScreenPicture> PipeWireScreenStream::Latest() const {
    std::lock_guard lock(mutex_);
    return latest_;
}

// hasPointer_ turns true at the first readable cursor metadata and is never cleared, so from then
// on the last known pointer is returned even when later buffers carry none.
bool PipeWireScreenStream::Pointer(ScreenPointer& pointer) const {
    std::lock_guard lock(mutex_);
    if (!hasPointer_) {
        return false;
    }
    pointer = pointer_;
    return true;
}

// Callable from any thread: the stream is touched only under the loop lock. Does nothing when the
// constructor could not make the loop or the stream.
void PipeWireScreenStream::SetActive(bool active) {
    if (loop_ == nullptr || stream_ == nullptr) {
        return;
    }
    pw_thread_loop_lock(loop_);
    pw_stream_set_active(stream_, active);
    pw_thread_loop_unlock(loop_);
}

// Runs on the loop thread; state_ is atomic, so GetState reads it from any thread. Connecting and
// paused states leave state_ as it was, so a pause after streaming still reads Streaming.
void PipeWireScreenStream::OnStateChanged(int state, const char* error) {
    switch (static_cast<pw_stream_state>(state)) {
    case PW_STREAM_STATE_STREAMING:
        state_ = State::Streaming;
        break;
    case PW_STREAM_STATE_ERROR:
        DebugOutputF("Screen stream error: %s\n", error != nullptr ? error : "unknown");
        state_ = State::Ended;
        break;
    case PW_STREAM_STATE_UNCONNECTED:
        // The node went away (the cast ended, the compositor or portal back end quit).
        state_ = State::Ended;
        break;
    default:
        break;
    }
}

// The registry reports the removal of every global on this remote; only the stream's own node ends
// the stream.
void PipeWireScreenStream::OnGlobalRemoved(uint32_t id) {
    if (id == node_) {
        DebugOutput("Screen stream node removed\n");
        state_ = State::Ended;
    }
}

// Only the negotiated Format is acted on; any other param id, or a null param, is ignored and the
// last size is kept.
void PipeWireScreenStream::OnParamChanged(uint32_t id, const spa_pod* param) {
    if (param == nullptr || id != SPA_PARAM_Format) {
        return;
    }
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) {
        return;
    }
    format_ = info.format;
    // Worked out: a reported 10000 × 1080 becomes 8192 × 1080, matching the largest size the
    // offers allow.
    width_ = static_cast<int>(std::min(info.size.width, kMaxSide));
    height_ = static_cast<int>(std::min(info.size.height, kMaxSide));
    DebugOutputAtF(DebugLevel::Info, "Screen stream format %dx%d\n", width_, height_);

    // Only the DMA-BUF offer carries a modifier, so its presence means that offer was the one
    // negotiated.
    const bool dmabuf = spa_pod_find_prop(param, nullptr, SPA_FORMAT_VIDEO_modifier) != nullptr;
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    // Memory pointers and memfds are always accepted; DMA-BUF only when the linear offer was
    // negotiated, because only then is the buffer's layout known to be linear.
    const int dataTypes =
        (1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd) | (dmabuf ? (1 << SPA_DATA_DmaBuf) : 0);
    const spa_pod* params[3];
    uint32_t n = 0;
    params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int(dataTypes)));
    // A buffer header meta is always asked for; the cursor meta follows only when the session
    // chose the pointer as metadata, so `params` holds two or three entries.
    params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    if (cursorMetadata_) {
        params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
            SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(CursorMetaSize(64, 64), CursorMetaSize(1, 1),
                                     CursorMetaSize(256, 256))));
    }
    // The params still lie in `buffer`, which lives until this call returns.
    pw_stream_update_params(stream_, params, n);
}

void PipeWireScreenStream::OnProcess() {
    // Only the newest buffer matters; older ones go straight back.
    pw_buffer* newest = nullptr;
    // Worked out: with buffers A, B and C waiting, A goes back when B is taken and B when C is,
    // leaving only C to be read.
    while (pw_buffer* b = pw_stream_dequeue_buffer(stream_)) {
        if (newest != nullptr) {
            pw_stream_queue_buffer(stream_, newest);
        }
        newest = b;
    }
    if (newest == nullptr) {
        return;
    }
    spa_buffer* buffer = newest->buffer;
    if (cursorMetadata_) {
        ReadCursor(buffer);
    }
    const spa_data& d = buffer->datas[0];
    const bool corrupted = (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0;
    if (width_ > 0 && height_ > 0 && d.chunk->size != 0 && !corrupted) {
        // A zero stride is read as tightly packed rows of width × 4 bytes.
        const int stride = d.chunk->stride != 0 ? d.chunk->stride : width_ * 4;
        // The bytes the copy reaches: the last row counts only its pixels, not its padding. Worked
        // out: offset 0, stride 7680 and 1920 × 1080 give 7680 × 1079 + 7680 = 8294400, which must
        // fit in maxsize.
        const size_t needed = static_cast<size_t>(d.chunk->offset) +
                              static_cast<size_t>(stride) * (height_ - 1) + width_ * 4u;
        std::unique_ptr<DmaBufRead> dma;
        const uint8_t* base = static_cast<const uint8_t*>(d.data);
        // A DMA-BUF that PipeWire left unmapped is mapped here for reading; `dma` stays in scope
        // until the copy below is done.
        if (base == nullptr && d.type == SPA_DATA_DmaBuf && d.fd >= 0) {
            dma = std::make_unique<DmaBufRead>(static_cast<int>(d.fd), d.maxsize);
            base = dma->Data();
        }
        // No picture is made when there is no readable memory, the stride is not positive, the
        // rows would run past maxsize, or every pool picture is still held by a reader; the frame
        // is then dropped.
        std::shared_ptr<ScreenPicture> picture =
            base != nullptr && stride > 0 && needed <= d.maxsize ? pool_->Take() : nullptr;
        if (picture) {
            const uint8_t* src = base + d.chunk->offset;
            picture->width = width_;
            picture->height = height_;
            picture->stride = width_ * 4;
            picture->pixels.resize(static_cast<size_t>(picture->stride) * height_);
            uint8_t* dst = picture->pixels.data();
            // libyuv's "ARGB" is B, G, R, A in memory, its "ABGR" R, G, B, A.
            if (IsRgbOrder(format_)) {
                libyuv::ABGRToARGB(src, stride, dst, picture->stride, width_, height_);
            } else {
                libyuv::CopyPlane(src, stride, dst, picture->stride, width_ * 4, height_);
            }
            picture->sequence = ++sequence_;
            // Only the swap takes the lock; the previous latest picture goes back to its pool slot
            // once its last reader lets it go as well.
            std::lock_guard lock(mutex_);
            latest_ = std::move(picture);
        }
    }
    // Every dequeued buffer goes back, including one that was empty, corrupt or dropped.
    pw_stream_queue_buffer(stream_, newest);
}

void PipeWireScreenStream::ReadCursor(const spa_buffer* buffer) {
    const spa_meta* meta = spa_buffer_find_meta(buffer, SPA_META_Cursor);
    if (meta == nullptr) {
        return;
    }
    std::lock_guard lock(mutex_);
    // A block too small for the cursor header leaves hasPointer_ as it was.
    if (ReadCursorMeta(meta->data, meta->size, pointer_)) {
        hasPointer_ = true;
    }
}
