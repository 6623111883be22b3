#include "platform/portal/PicturePool.h"

std::shared_ptr<ScreenPicture> PicturePool::Take() {
    std::shared_ptr<Slot> slot;
    for (const auto& s : slots_) {
        if (s->free.load(std::memory_order_acquire)) {
            slot = s;
            break;
        }
    }
    if (!slot) {
        if (slots_.size() >= capacity_) {
            return nullptr;
        }
        slot = std::make_shared<Slot>();
        slots_.push_back(slot);
    }
    slot->free.store(false, std::memory_order_relaxed);
    // The deleter keeps the slot alive, so a picture held past the pool stays valid.
    return std::shared_ptr<ScreenPicture>(&slot->picture, [slot](ScreenPicture*) {
        slot->free.store(true, std::memory_order_release);
    });
}
