#include "platform/DebugOutput.h"

#include <gtest/gtest.h>

TEST(DebugOutput, CaptureReceivesTheFixedTexts) {
    std::string seen;
    SetDebugCapture([&](const std::string& text) { seen += text; });
    DebugOutput("Dropping Video Frame\n");
    DebugOutputF("Resending frame %u\n", 42u);
    SetDebugCapture({});
    DebugOutput("not captured\n");
    EXPECT_EQ(seen, "Dropping Video Frame\nResending frame 42\n");
}
