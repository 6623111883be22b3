/*
 * Checks the debug output functions: a capture hook that receives the text, the category each
 * source file takes from its folder, and the parsing of a selection string into per-category level
 * thresholds. Those thresholds decide which lines reach standard error. SetDebugCapture and
 * SetDebugSelection change process-wide state, so each test that sets them restores them at its
 * end.
 */
#include "platform/DebugOutput.h"
#include "platform/DebugSelection.h"

#include <gtest/gtest.h>

TEST(DebugOutput, CaptureReceivesTheFixedTexts) {
    std::string seen;
    // The hook collects the text of every call, and in this test the Detail-level line reaches it
    // too.
    SetDebugCapture([&](const std::string& text) { seen += text; });
    DebugOutput("Dropping Video Frame\n");
    DebugOutputF("Resending frame %u\n", 42u);
    DebugOutputAt(DebugLevel::Detail, "decreasing datarate\n");
    // An empty function turns capture off again, so the next line is not collected.
    SetDebugCapture({});
    DebugOutput("not captured\n");
    EXPECT_EQ(seen, "Dropping Video Frame\nResending frame 42\ndecreasing datarate\n");
}

TEST(DebugOutput, CategoryIsTheSourceFolder) {
    struct Case {
        std::string_view path;
        std::string_view category;
    };
    constexpr Case cases[] = {
        {"/home/u/orvella/platform/upnp/GlibSide.cpp", "upnp"},
        {"/home/u/orvella/pipeline/CMediaManager.cpp", "pipeline"},
        {"http/CHTTPServer.cpp", "http"},
        {"main.cpp", "main"},
        {"/main.cpp", "main"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DebugCategoryFromPath(c.path), c.category) << c.path;
    }
    // DebugCategoryOf works at compile time on this file's own path, which lies in the platform
    // folder.
    static_assert(DebugCategoryOf(__FILE__) == "platform");
}

TEST(DebugSelection, PicksCategoriesAndLevels) {
    struct Case {
        const char* spec;
        std::string_view category;
        int threshold;
    };
    // The cases show the spec rules. Empty turns everything off, and 1 or yes gives every category
    // kDefault. Entries are comma-separated category:level pairs. A lone * matches every category
    // and a trailing * matches a prefix. Spaces are trimmed, a later entry overrides an earlier
    // one, and an unnamed category gets 0.
    const Case cases[] = {
        {"", "pipeline", 0},
        {"1", "pipeline", DebugSelection::kDefault}, // the old on/off switch
        {"yes", "upnp", DebugSelection::kDefault},
        {"pipeline:2,upnp:3", "pipeline", 2},
        {"pipeline:2,upnp:3", "upnp", 3},
        {"pipeline:2,upnp:3", "http", 0},
        {"*:4", "portal", 4},
        {"*:2,portal:4", "portal", 4},
        {"*:2,portal:4", "http", 2},
        {"portal:4,*:2", "portal", 2}, // a later entry wins
        {"1,upnp:0", "upnp", 0},
        {"1,upnp:0", "x11", DebugSelection::kDefault},
        {"plat*:1", "platform", 1},
        {"plat*:1", "pipeline", 0},
        {" http : 4 , ", "http", 4},
        {"http:x,http:12,:3", "http", 0}, // malformed entries are ignored
    };
    // A non-number, a level of 12 and an empty category all count as malformed here, so http keeps
    // 0.
    for (const Case& c : cases) {
        EXPECT_EQ(DebugSelection::Parse(c.spec).ThresholdFor(c.category), c.threshold)
            << '"' << c.spec << "\" for " << c.category;
    }
}

TEST(DebugOutput, StandardErrorShowsTheSelectedLinesUnchanged) {
    // This file's category is "platform".
    struct Case {
        const char* spec;
        std::string expected;
    };
    // Plain DebugOutput passes at platform:2, the Info line needs the default level or more, and
    // the Detail line passes only at 4, so platform:1 shows nothing.
    const Case cases[] = {
        {"", ""},
        {"1", "Settings listener failed\nScreen size now 640x480\n"},
        {"platform:2", "Settings listener failed\n"},
        {"pipeline:4", ""},
        {"*:4", "Settings listener failed\nScreen size now 640x480\nResending frame 7\n"},
        {"platform:1", ""},
    };
    for (const Case& c : cases) {
        SetDebugSelection(c.spec);
        testing::internal::CaptureStderr();
        DebugOutput("Settings listener failed\n");
        DebugOutputAtF(DebugLevel::Info, "Screen size now %dx%d\n", 640, 480);
        DebugOutputAtF(DebugLevel::Detail, "Resending frame %u\n", 7u);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected) << c.spec;
    }
    // Restores the off state so that later tests start with nothing selected.
    SetDebugSelection("");
}
