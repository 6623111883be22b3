#pragma once

#include "platform/portal/PipeWireScreenStream.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

// The few pictures the screen stream fills in turn, so that a steady stream allocates
// nothing. A picture handed out comes back by itself: the deleter of its last holder marks
// it free with release ordering, and Take hands out only pictures so marked (acquire), so
// the producer never writes into a picture that a reader may still be reading. A picture
// may outlive its pool.
//
// Take: one producer thread. The pictures: any thread.
class PicturePool {
public:
    explicit PicturePool(size_t capacity) : capacity_(capacity) {}

    // A picture nobody holds, or null when all `capacity` pictures are held.
    std::shared_ptr<ScreenPicture> Take();

private:
    struct Slot {
        ScreenPicture picture;
        std::atomic<bool> free{true};
    };

    size_t capacity_;
    std::vector<std::shared_ptr<Slot>> slots_;
};
