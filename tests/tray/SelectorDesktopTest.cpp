// The real frame on a real desktop: Xvfb, openbox, the selector harness, target windows
// (GTK, xterm) and a pointer driven by xdotool. Each test reads what the user would see
// (screenshots, window geometry) and what the capture reads (the settings' selectrect).

#include "TestEnv.h"
#include "tray/SelectorFixture.h"

#include <gtest/gtest.h>

namespace {

using namespace selectorbed;
using namespace std::chrono_literals;

// openbox for the whole suite: started once, stopped at the end.
class WindowManager : public ::testing::Environment {
public:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            return;
        }
        // A busy X server now and then drops a new connection during its handshake, and
        // openbox then ends at once: start it again.
        for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
            wm_ = std::make_unique<Process>(
                std::vector<std::string>{"openbox", "--sm-disable"}, false,
                std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=disabled:"});
            // Ready once the root names a check window that answers as openbox.
            ready_ = WaitUntil(
                [this] {
                    const std::string check =
                        Shell("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null");
                    const size_t hash = check.find("# ");
                    return wm_->Running() && hash != std::string::npos &&
                           Shell("xprop -id " + check.substr(hash + 2) +
                                 " _NET_WM_NAME 2>/dev/null")
                                   .find("Openbox") != std::string::npos;
                },
                10s);
        }
    }
    void TearDown() override { wm_.reset(); }
    static bool Ready() { return ready_; }

private:
    std::unique_ptr<Process> wm_;
    static inline bool ready_ = false;
};

::testing::Environment* const g_wm = ::testing::AddGlobalTestEnvironment(new WindowManager);

class SelectorDesktop : public SelectorFixture {
protected:
    void SetUp() override {
        SelectorFixture::SetUp();
        if (!IsSkipped() && !HasFatalFailure()) {
            ASSERT_TRUE(WindowManager::Ready()) << "openbox did not start";
        }
    }
};

TEST_F(SelectorDesktop, TheFrameShowsWhereTheSettingsSayAndItsInsideBelongsToTheWindowBeneath) {
    StartTarget("900x800+0+0", "#D02020");
    // 4/3 from the settings at once: 640 wide, 472 + 10 + caption high, at the top left.
    StartHarness(0);
    const Box frame = Settled();
    EXPECT_EQ(frame, (Box{0, 0, 640, 472 + 10 + caption_}));
    EXPECT_EQ(WaitRect(PortionOf(frame), 3s), PortionOf(frame));

    // The border's gradient, the band, and the window beneath showing through the inside.
    EXPECT_TRUE(Near(PixelAt(1, 300), 0xFFC800)) << std::hex << PixelAt(1, 300);
    EXPECT_TRUE(Near(PixelAt(638, 300), 0xFF8000)) << std::hex << PixelAt(638, 300);
    EXPECT_TRUE(Near(PixelAt(320, caption_ + 2), 0xFFA400, 16))
        << std::hex << PixelAt(320, caption_ + 2);
    EXPECT_TRUE(Near(PixelAt(320, 300), 0xD02020)) << std::hex << PixelAt(320, 300);
    EXPECT_TRUE(Near(PixelAt(6, caption_ + 6), 0xD02020)) << std::hex << PixelAt(6, caption_ + 6);

    // A click inside reaches the window beneath; one on the border does not.
    Click(320, 300, 1);
    EXPECT_TRUE(
        targets_[0]->WaitLine([](const std::string& l) { return l == "press 320 300"; }, 5s))
        << "the click inside the frame did not reach the window beneath";
    // A press on the border hands the pointer to the window manager (a resize), so it is
    // let go only once the manager has it, as a hand's click does; a zero-length drag.
    Drag(300, 2, 300, 2);
    // A second click inside marks the end: the window beneath gets its presses in order, so
    // once the marker is there a border press that leaked through would be there too.
    Click(330, 310, 1);
    ASSERT_TRUE(
        targets_[0]->WaitLine([](const std::string& l) { return l == "press 330 310"; }, 5s));
    for (const std::string& l : targets_[0]->Lines()) {
        EXPECT_NE(l, "press 300 2");
    }
}

TEST_F(SelectorDesktop, DraggingTheBandMovesAndDraggingACornerResizesKeepingTheAspect) {
    StartHarness(1); // 16/9
    Box frame = Settled();
    ASSERT_EQ(frame, (Box{0, 0, 640, 354 + 10 + caption_}));
    size_t before = Notifications();

    // The band moves the frame; selectrect follows without a change notification.
    Drag(320, caption_ / 2, 620, 200 + caption_ / 2);
    frame = Settled();
    EXPECT_EQ(frame, (Box{300, 200, 640, 354 + 10 + caption_}));
    EXPECT_EQ(WaitRect(PortionOf(frame), 3s), PortionOf(frame));
    // A marker notification after the move: had the move notified, it would come first.
    harness_->Send("notify-thread");
    ASSERT_TRUE(WaitUntil([&] { return Notifications() > before; }, 3s));
    EXPECT_EQ(Notifications(), before + 1) << "a pure move notified the listeners";
    before = Notifications();

    // The bottom right corner sizes both ways; the height follows the width's aspect.
    Drag(frame.x + frame.w - 2, frame.y + frame.h - 2, frame.x + frame.w + 198,
         frame.y + frame.h + 30);
    frame = Settled();
    EXPECT_EQ(frame.x, 300);
    EXPECT_EQ(frame.y, 200);
    EXPECT_EQ(frame.w, 840);
    EXPECT_EQ(frame.h, caption_ + 10 + static_cast<int>((840 - 10) / (16.0f / 9.0f)));
    EXPECT_EQ(WaitRect(PortionOf(frame), 3s), PortionOf(frame));
    EXPECT_TRUE(WaitUntil([&] { return Notifications() > before; }, 3s))
        << "a resize did not notify the listeners";

    // The top left corner: the window manager moves the corner, the height follows.
    Drag(frame.x + 1, frame.y + 1, frame.x - 99, frame.y + 1);
    frame = Settled();
    EXPECT_EQ(frame.x, 200);
    EXPECT_EQ(frame.w, 940);
    EXPECT_EQ(frame.h, caption_ + 10 + static_cast<int>((940 - 10) / (16.0f / 9.0f)));
}

TEST_F(SelectorDesktop, ARightClickSnapsToTheOuterRectangleOfTheWindowBeneath) {
    targets_.push_back(std::make_unique<Process>(
        std::vector<std::string>{"xterm", "-geometry", "80x24+300+200"}, false, Env()));
    const std::string xterm = WindowOf(targets_.back()->Pid(), 20s);
    ASSERT_FALSE(xterm.empty()) << "xterm did not show";
    Shell("xdotool windowsize " + xterm + " 1024 768 windowmove " + xterm + " 300 200");
    ASSERT_TRUE(WaitUntil(
        [&] {
            auto b = WindowBox(xterm);
            return b && b->w > 900;
        },
        5s));
    std::this_thread::sleep_for(300ms);
    const std::optional<Box> outer = OuterBox(xterm);
    ASSERT_TRUE(outer);

    StartHarness(0); // 4/3 until the first right click
    Box frame = Settled();
    const size_t before = Notifications();
    // The band lies over the xterm's title; 20 pixels below is the xterm.
    Drag(320, caption_ / 2, 320 + 100, outer->y + 2 + caption_ / 2);
    frame = Settled();
    ASSERT_EQ(frame.y, outer->y + 2);
    Click(frame.x + 200, frame.y + caption_ / 2, 3);

    const SelectRect want = Trimmed(outer->x, outer->y, outer->x + outer->w, outer->y + outer->h);
    EXPECT_EQ(WaitRect(want, 5s), want) << "xterm's outer rectangle " << *outer;
    frame = Settled();
    EXPECT_EQ(frame, (Box{outer->x - kBorder, outer->y - kBorder - caption_, outer->w + 2 * kBorder,
                          outer->h + 2 * kBorder + caption_}));
    EXPECT_TRUE(WaitUntil([&] { return Notifications() > before; }, 3s));

    // A window of 100 pixels or less leaves the frame where it is...
    const std::string small = StartTarget("98x200+200+100", "#2040D0");
    const std::optional<Box> smallOuter = OuterBox(small);
    ASSERT_TRUE(smallOuter);
    ASSERT_LE(smallOuter->w, 100);
    // The frame's left end over the small window, its right bottom corner still on screen.
    Drag(frame.x + 50, frame.y + caption_ / 2, smallOuter->x + 20,
         smallOuter->y + 2 + caption_ / 2);
    frame = Settled();
    ASSERT_EQ(frame.x, smallOuter->x - 30);
    Click(smallOuter->x + 20, frame.y + caption_ / 2, 3);

    // ...with free proportions from the first right click on: a corner drag sizes freely.
    // The frame handles the drag after the click (one pointer, events in order), and the drag
    // starts at the corner where the frame was: the whole box shows the click left it there.
    Drag(frame.x + frame.w - 2, frame.y + frame.h - 2, frame.x + frame.w - 302,
         frame.y + frame.h - 52);
    const Box resized = Settled();
    EXPECT_EQ(resized, (Box{frame.x, frame.y, frame.w - 300, frame.h - 50}));
}

TEST_F(SelectorDesktop, FullScreenHidesTheFrameAndSelectingAPortionShowsItWhereItWas) {
    StartHarness(2);
    Drag(320, caption_ / 2, 720, 300 + caption_ / 2);
    const Box frame = Settled();
    ASSERT_EQ(frame.x, 400);
    harness_->Send("full 1");
    EXPECT_TRUE(WaitUntil([&] { return !Shown(); }, 5s)) << "full screen left the frame up";
    harness_->Send("full 0");
    EXPECT_TRUE(WaitUntil([&] { return Shown(); }, 5s)) << "the frame did not come back";
    EXPECT_EQ(Settled(), frame);
    // Above every window, and no taskbar entry, also after being hidden.
    const std::string state = Shell("xprop -id " + frame_ + " _NET_WM_STATE");
    EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
    EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
    // A notification from another thread is handed to the UI thread.
    harness_->Send("notify-thread");
    harness_->Send("full 1");
    harness_->Send("notify-thread");
    EXPECT_TRUE(WaitUntil([&] { return !Shown(); }, 5s));
}

TEST_F(SelectorDesktop, ARightClickOverAnAccessibleApplicationSnapsToTheElementUnderTheCursor) {
    StartBus();
    // The button: 400 × 200 at (100, 150) inside a window whose client area is at (300, 250).
    const std::string target = StartTarget("800x500+300+250", "#20C040", "400x200+100+150");
    const std::optional<Box> client = WindowBox(target);
    ASSERT_TRUE(client);
    StartHarness(2);
    const int blockX = client->x + 100;
    const int blockY = client->y + 150;
    // Put the band 10 pixels above the button's top; the probe lands on the button.
    Drag(320, caption_ / 2, 320 + 100, blockY - 10 + caption_ / 2 - caption_ / 2);
    const Box frame = Settled();
    const int clickY = frame.y + caption_ / 2;
    ASSERT_GE(clickY + 20, blockY);
    Click(blockX + 100, clickY, 3);
    const SelectRect want = Trimmed(blockX, blockY, blockX + 400, blockY + 200);
    EXPECT_EQ(WaitRect(want, 5s), want) << "the button is at " << blockX << "," << blockY;
}

// The bounding box of the pixels of one colour on the screen, or nullopt when none.
std::optional<Box> ColourBox(const std::string& folder, const std::string& colour) {
    const std::string shot = folder + "/screen.png";
    Shell("import -window root " + shot + " 2>/dev/null");
    const std::string box = Shell("convert " + shot + " -fill black +opaque '" + colour +
                                  "' -format '%@' info: 2>/dev/null");
    Box b;
    if (std::sscanf(box.c_str(), "%dx%d+%d+%d", &b.w, &b.h, &b.x, &b.y) != 4 || b.w < 10) {
        return std::nullopt;
    }
    return b;
}

TEST_F(SelectorDesktop, ARightClickOverAWebPageSnapsToThePageElementUnderTheCursor) {
    StartBus();
    const std::string page = dir_ + "/page.html";
    std::ofstream(page) << "<!DOCTYPE html><html><body style=\"margin:0;background:#204080\">"
                           "<div style=\"position:absolute;left:200px;top:150px;width:640px;"
                           "height:360px;background:#E0A020\"></div></body></html>";
    // Chromium builds its accessibility tree only when told that assistive technology is on.
    std::vector<std::string> env = Env();
    env.push_back("ACCESSIBILITY_ENABLED=1");
    targets_.push_back(std::make_unique<Process>(
        std::vector<std::string>{"chromium", "--no-sandbox", "--force-renderer-accessibility",
                                 "--user-data-dir=" + dir_ + "/chromium", "--no-first-run",
                                 "--disable-gpu", "--window-position=100,100",
                                 "--window-size=1200,800", "file://" + page},
        false, env));
    const pid_t browser = targets_.back()->Pid();
    ASSERT_FALSE(WindowOf(browser, 60s).empty()) << "chromium did not show";
    std::optional<Box> block;
    ASSERT_TRUE(WaitUntil([&] { return (block = ColourBox(dir_, "#E0A020")).has_value(); }, 30s))
        << "the page did not show";
    ASSERT_EQ(block->w, 640);
    ASSERT_EQ(block->h, 360);
    // Until chromium has put the page on the accessibility bus, a snap takes the window.
    const std::string probe =
        "/usr/bin/python3 -c \"import gi; gi.require_version('Atspi', '2.0'); "
        "from gi.repository import Atspi; d = Atspi.get_desktop(0); "
        "apps = [d.get_child_at_index(i) for i in range(d.get_child_count())]; "
        "print(any(a.get_process_id() == " +
        std::to_string(browser) + " and a.get_child_count() > 0 for a in apps))\"";
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Shell("DBUS_SESSION_BUS_ADDRESS=" + busAddress_ + " timeout 10 " + probe)
                       .find("True") != std::string::npos;
        },
        30s))
        << "chromium never joined the accessibility bus";

    StartHarness(2);
    Drag(320, caption_ / 2, block->x + 100, block->y - 10 + caption_ / 2);
    const Box frame = Settled();
    ASSERT_EQ(frame.y, block->y - 10);
    const SelectRect want = Trimmed(block->x, block->y, block->x + 640, block->y + 360);
    // The first lookup may still find the tree half built: then the frame snaps to the
    // window and the test says so.
    Click(block->x + 200, frame.y + caption_ / 2, 3);
    EXPECT_EQ(WaitRect(want, 5s), want) << "the page's block is " << *block;
}

// The mean colour of the middle of every decoded picture, in stream order, and each
// picture's time stamp in seconds.
struct Picture {
    double seconds = 0;
    uint32_t colour = 0;
};

std::vector<Picture> Pictures(const std::string& ts) {
    std::vector<Picture> pictures;
    std::istringstream times(Shell("ffprobe -v error -select_streams v -show_entries "
                                   "frame=pts_time -of csv=p=0 " +
                                   ts));
    const std::string rgb = Shell("ffmpeg -v error -i " + ts +
                                  " -map 0:v -vf crop=iw/2:ih/2,scale=1:1 -fps_mode passthrough "
                                  "-f rawvideo -pix_fmt rgb24 -");
    size_t at = 0;
    for (std::string line; std::getline(times, line) && at + 3 <= rgb.size(); at += 3) {
        const auto* p = reinterpret_cast<const uint8_t*>(rgb.data() + at);
        pictures.push_back({line.empty() || line == "N/A" ? 0.0 : std::stod(line),
                            uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]});
    }
    return pictures;
}

// The span of the picture time stamps in a stream being written; 0 before any.
double VideoSeconds(const std::string& ts) {
    std::istringstream in(Shell("ffprobe -v quiet -select_streams v -show_entries "
                                "packet=pts_time -of csv=p=0 " +
                                ts));
    double first = -1;
    double last = -1;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line != "N/A") {
            last = std::stod(line);
            first = first < 0 ? last : first;
        }
    }
    return first < 0 ? 0 : last - first;
}

TEST_F(SelectorDesktop, TheStreamShowsWhatTheFrameHoldsAndFollowsItsMoves) {
    OV_REQUIRE_PULSE();
    // Two coloured windows side by side; the frame's inside lies wholly in the red one.
    StartTarget("900x700+0+0", "#D02020");
    StartTarget("900x700+1000+0", "#2040D0");
    StartHarness(2, true);
    const Box frame = Settled();
    ASSERT_EQ(frame, (Box{0, 0, 640, 640}));

    const std::string ts = dir_ + "/display.ts";
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/Display";
    const auto start = Clock::now();
    auto fetch = std::make_unique<Process>(
        std::vector<std::string>{"curl", "-s", "-m", "60", "-o", ts, url}, false);
    // The drag waits for the proof that the stream runs: three seconds of pictures arrived.
    // What arrived by then was taken before the drag, so it must all be red.
    ASSERT_TRUE(WaitUntil([&] { return VideoSeconds(ts) >= 3.0; }, 30s))
        << "the stream did not start";
    const double beforeDrag = VideoSeconds(ts);
    // Over to the blue window; the capture reads the new place from the next picture on.
    Drag(320, caption_ / 2, 1320, caption_ / 2);
    const double moved = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(Settled().x, 1000);
    // Three seconds of stream past the drag hold the blue pictures.
    ASSERT_TRUE(WaitUntil([&] { return VideoSeconds(ts) >= beforeDrag + 3.0; }, 30s));
    fetch.reset();

    const std::vector<Picture> pictures = Pictures(ts);
    ASSERT_GT(pictures.size(), 20u);
    EXPECT_TRUE(Near(pictures.front().colour, 0xD02020, 24)) << std::hex << pictures.front().colour;
    EXPECT_TRUE(Near(pictures.back().colour, 0x2040D0, 24)) << std::hex << pictures.back().colour;
    // The whole picture is the red window: its corners too.
    const std::string png = dir_ + "/first.png";
    Shell("ffmpeg -v error -i " + ts +
          " -frames:v 1 -vf scale=4:4:flags=neighbor -f rawvideo "
          "-pix_fmt rgb24 " +
          png + ".rgb");
    std::ifstream in(png + ".rgb", std::ios::binary);
    const std::string corners((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    ASSERT_EQ(corners.size(), 48u);
    for (size_t i = 0; i < 48; i += 3) {
        const auto* p = reinterpret_cast<const uint8_t*>(corners.data() + i);
        EXPECT_TRUE(Near(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2], 0xD02020, 24))
            << "sample " << i / 3;
    }
    // Blue within a second of the drag's end, counted in stream time from the first picture
    // (the stream starts with the fetch, give or take its start-up).
    const double first = pictures.front().seconds;
    double blueAt = -1;
    for (const Picture& p : pictures) {
        if (Near(p.colour, 0x2040D0, 24)) {
            blueAt = p.seconds - first;
            break;
        }
    }
    ASSERT_GE(blueAt, 0) << "the stream never showed the blue window";
    EXPECT_LE(blueAt, moved + 1.0) << "the drag ended " << moved << " s into the stream";
    EXPECT_GE(blueAt, beforeDrag) << "blue before the frame moved";
}

} // namespace
