#pragma once

#include <cstdlib>
#include <gtest/gtest.h>

// The test bed (scripts/test) starts Xvfb, a PulseAudio server with a null sink and a
// D-Bus session, and sets ORVELLA_TEST_ENV=1. Under it a missing piece is a failure;
// run by hand without it, tests that need the piece are skipped with the reason.
inline bool UnderTestBed() {
    const char* v = std::getenv("ORVELLA_TEST_ENV");
    return v != nullptr && *v == '1';
}

#define OV_REQUIRE_ENV(var, what)                                                                  \
    do {                                                                                           \
        const char* ov_v_ = std::getenv(var);                                                      \
        if (ov_v_ == nullptr || *ov_v_ == '\0') {                                                  \
            if (UnderTestBed()) {                                                                  \
                FAIL() << what << " missing: " var " is not set";                                  \
            }                                                                                      \
            GTEST_SKIP() << what << " not available (" var " unset); run under scripts/test";      \
        }                                                                                          \
    } while (0)

#define OV_REQUIRE_DISPLAY() OV_REQUIRE_ENV("DISPLAY", "X display")
#define OV_REQUIRE_PULSE() OV_REQUIRE_ENV("PULSE_SERVER", "PulseAudio server")
