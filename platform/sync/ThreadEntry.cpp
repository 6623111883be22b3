/*
 * Names threads through pthreads and reports exceptions that reached a thread's entry on the debug
 * channel.
 */
#include "platform/sync/ThreadEntry.h"

#include "platform/DebugOutput.h"

#include <pthread.h>

namespace {
constexpr size_t kMaxNameBytes = 15; // the kernel's limit, without the NUL
}

void SetCurrentThreadName(const std::string& name) {
    // pthread_setname_np refuses names over 15 bytes, so the name is cut first: a 20-byte name
    // keeps its first 15 bytes.
    const std::string cut = name.substr(0, kMaxNameBytes);
    pthread_setname_np(pthread_self(), cut.c_str());
}

std::string CurrentThreadName() {
    char name[kMaxNameBytes + 1] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) {
        return {};
    }
    return name;
}

void ReportThreadException(const char* what) noexcept {
    try {
        DebugOutputAtF(DebugLevel::Error, "Thread %s ended by an exception: %s\n",
                       CurrentThreadName().c_str(), what);
    } catch (...) {
        // Nothing more can be said.
    }
}
