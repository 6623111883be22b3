// The frame on a desktop without a window manager: nobody offers to move or size windows,
// so the frame follows the pointer itself from the press to the release.

#include "TestEnv.h"
#include "tray/SelectorFixture.h"

#include <gtest/gtest.h>

namespace {

using namespace selectorbed;
using namespace std::chrono_literals;

class SelectorWithoutWindowManager : public SelectorFixture {
protected:
    void SetUp() override {
        SelectorFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // Qt asks the window manager only when the root says one supports it.
        ASSERT_EQ(Shell("xprop -root _NET_SUPPORTED 2>&1").find("_NET_WM_MOVERESIZE"),
                  std::string::npos)
            << "a window manager runs on this display";
    }
};

TEST_F(SelectorWithoutWindowManager, TheFrameMovesAndSizesByHand) {
    StartHarness(1); // 16/9
    Box frame = Settled();
    ASSERT_EQ(frame, (Box{0, 0, 640, 354 + 10 + caption_}));
    const size_t before = Notifications();

    Drag(320, caption_ / 2, 620, 200 + caption_ / 2);
    frame = Settled();
    EXPECT_EQ(frame, (Box{300, 200, 640, 354 + 10 + caption_}));
    EXPECT_EQ(WaitRect(PortionOf(frame), 3s), PortionOf(frame));
    // A marker notification after the move: had the move notified, it would come first.
    harness_->Send("notify-thread");
    ASSERT_TRUE(WaitUntil([&] { return Notifications() > before; }, 3s));
    EXPECT_EQ(Notifications(), before + 1) << "a pure move notified the listeners";

    // The right edge: wider, and the height follows the aspect.
    Drag(frame.x + frame.w - 2, frame.y + 200, frame.x + frame.w + 198, frame.y + 260);
    frame = Settled();
    EXPECT_EQ(frame, (Box{300, 200, 840, caption_ + 10 + static_cast<int>(830 / (16.0f / 9.0f))}));
    EXPECT_EQ(WaitRect(PortionOf(frame), 3s), PortionOf(frame));
    EXPECT_TRUE(WaitUntil([&] { return Notifications() > before + 1; }, 3s));

    // The top left corner: the corner follows the pointer, the height the width.
    Drag(frame.x + 1, frame.y + 1, frame.x - 99, frame.y - 49);
    frame = Settled();
    EXPECT_EQ(frame.x, 200);
    EXPECT_EQ(frame.y, 150);
    EXPECT_EQ(frame.w, 940);
    EXPECT_EQ(frame.h, caption_ + 10 + static_cast<int>(930 / (16.0f / 9.0f)));
}

} // namespace
