/*
 * A process-wide atomic count that objects raise while alive; LockCount reads it.
 */
#include "device/CModule.h"

#include <atomic>

namespace {
std::atomic<int32_t> gLockCount{0};
}

void CModule::Lock() {
    gLockCount.fetch_add(1, std::memory_order_relaxed);
}

void CModule::Unlock() {
    gLockCount.fetch_sub(1, std::memory_order_acq_rel);
}

int32_t CModule::LockCount() {
    return gLockCount.load(std::memory_order_acquire);
}
