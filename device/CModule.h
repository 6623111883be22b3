#pragma once

#include <cstdint>

// The library's lock count: live objects, class-factory references and LockServer calls.
// The library may be unloaded only while it is zero.
class CModule {
public:
    static void Lock();
    static void Unlock();
    static int32_t LockCount();
};
