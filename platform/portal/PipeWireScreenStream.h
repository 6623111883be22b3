#pragma once

#include "platform/net/Socket.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;
struct pw_registry;
class PicturePool;

// One picture of the screen as it came from the compositor, converted to B, G, R, X bytes.
// Immutable once published: readers share it without a lock.
struct ScreenPicture {
    std::vector<uint8_t> pixels;
    int width = 0;
    int height = 0;
    int stride = 0;
    uint64_t sequence = 0; // grows with every picture of the stream
};

// The pointer from the stream's cursor metadata: premultiplied B, G, R, A rows of width × 4
// bytes; position of the hotspot in picture coordinates.
struct ScreenPointer {
    bool visible = false;
    int x = 0;
    int y = 0;
    int xhot = 0;
    int yhot = 0;
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
    uint64_t serial = 0; // changes with the shape
};

// A PipeWire video input stream on a portal's remote: accepts BGRx, BGRA, RGBx and RGBA in
// shared memory, and DMA-BUF where the buffer can be mapped (a linear layout); follows the
// format the compositor negotiates, so a size change mid-stream comes out as pictures of
// the new size. The compositor sends a picture only when the screen changes.
//
// Threads: PipeWire's loop thread ("ov-pipewire") receives the buffers and publishes each
// picture under `mutex_`; any thread reads the latest through Latest/Pointer. Nothing is
// ever called back.
class PipeWireScreenStream {
public:
    enum class State { Connecting, Streaming, Ended };

    // Takes the portal's PipeWire remote descriptor and connects to `node`; `cursorMetadata`:
    // ask for the pointer as metadata (the compositor does not embed it).
    PipeWireScreenStream(UniqueFd remote, uint32_t node, bool cursorMetadata);
    ~PipeWireScreenStream();
    PipeWireScreenStream(const PipeWireScreenStream&) = delete;
    PipeWireScreenStream& operator=(const PipeWireScreenStream&) = delete;

    State GetState() const { return state_; }
    // The newest picture, null before the first.
    std::shared_ptr<const ScreenPicture> Latest() const;
    // The pointer as of the newest metadata; false when the stream carries none.
    bool Pointer(ScreenPointer& pointer) const;
    // A paused stream lets the compositor skip producing pictures nobody reads.
    void SetActive(bool active);

    // PipeWire's callbacks (C linkage trampolines land here, on the loop thread).
    void OnStateChanged(int state, const char* error);
    void OnParamChanged(uint32_t id, const struct spa_pod* param);
    void OnProcess();
    void OnGlobalRemoved(uint32_t id);

private:
    void ReadCursor(const struct spa_buffer* buffer);

    static constexpr size_t kPicturePool = 4;

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    pw_registry* registry_ = nullptr; // tells when the node goes (the cast ended)
    uint32_t node_ = 0;
    std::unique_ptr<struct spa_hook> listener_;
    std::unique_ptr<struct spa_hook> registryListener_;
    bool cursorMetadata_ = false;
    std::atomic<State> state_{State::Connecting};

    // Loop thread only.
    uint32_t format_ = 0; // spa_video_format
    int width_ = 0;
    int height_ = 0;
    uint64_t sequence_ = 0;
    std::unique_ptr<PicturePool> pool_; // a picture comes back when its last reader drops it

    mutable std::mutex mutex_; // guards the two below
    std::shared_ptr<const ScreenPicture> latest_;
    ScreenPointer pointer_;
    bool hasPointer_ = false;
};
