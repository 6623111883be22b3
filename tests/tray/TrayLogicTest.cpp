// The tray controller and the options page as a user drives them, on the offscreen
// platform: menu check marks, button visibility, the page's settings round trip, renderer
// counting with its balloons, and file hand-over.

#include "TrayTestSupport.h"
#include "hosting/CSharingServices.h"
#include "platform/UserNotice.h"
#include "platform/com/ThreadApartment.h"
#include "tray/CGeneralPropPage.h"
#include "tray/COVAppDlg.h"
#include "tray/COVAppService.h"
#include "tray/COVPropSheet.h"
#include "tray/CSharedWindowDlg.h"
#include "tray/QtApartment.h"

#include <QAction>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>

#include <atomic>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <vector>

// For leak-checking builds: fontconfig keeps its caches until the process ends, and the
// one QApplication of the test program is never torn down. Only fontconfig's own frames.
extern "C" const char* __lsan_default_suppressions() {
    // The sanitizer runtime reads this text once at start-up, one rule per line, so every rule has
    // to end with a newline; the pattern matches frames by the shared object's file name.
    return "leak:libfontconfig.so*\n";
}

// For thread-sanitizer builds: Qt is not instrumented, so the hand-over inside its own thread
// pool (image work for menus and icons) looks like races. Only reports in Qt's frames. This
// list replaces the pulse backend's, so its libpulse free-list lines are repeated here.
extern "C" const char* __tsan_default_suppressions() {
    // Each line is a report kind and a pattern. The Qt rules match by library file name, while the
    // libpulse rules match by function-name prefix, so they cover only those functions and not the
    // whole library.
    return "race:libQt6Core.so*\nrace:libQt6Gui.so*\n"
           "race:pa_tagstruct_*\nrace:pa_packet_*\nrace:pa_iochannel_read_with_ancil_data\n"
           "race:pa_flist_*\nrace:pa_mutex_*\n";
}

namespace {

// The controller sharing on loopback without publishing a device.
class ControllerTest : public TraySettingsTest {
protected:
    // The base set-up runs first so that the QApplication and a fresh settings object exist before
    // the controller is built on them.
    void SetUp() override {
        TraySettingsTest::SetUp();
        COVAppDlg::Options options;
        // Port 0 leaves the choice of a free port to the system, so test runs cannot clash on a
        // fixed port; the stop-streaming test reads the chosen port back through Port().
        options.services.port = 0;
        options.services.bindAddress = 0x7F000001;
        options.services.publish = false;
        options.trayWaitMs = 0;
        // Errors are collected instead of shown, so a test can assert that an operation raised
        // none.
        options.showError = [this](const QString& text) { errors_.push_back(text); };
        controller_ = std::make_unique<COVAppDlg>(apartment_, options);
        // Every balloon the controller emits is stored in order as a title and text pair, so the
        // tests can count and compare them.
        QObject::connect(controller_.get(), &COVAppDlg::balloonShown,
                         [this](const QString& title, const QString& text) {
                             balloons_.emplace_back(title, text);
                         });
    }
    // The controller is destroyed before the base tear-down destroys the settings object, so it
    // never outlives the settings it was built against.
    void TearDown() override {
        controller_.reset();
        TraySettingsTest::TearDown();
    }
    // The balloons list is cleared after Initialize, so each test counts only the balloons that
    // its own steps cause.
    void Start() {
        controller_->Initialize(); // listener, then sharing
        ASSERT_TRUE(controller_->IsSharing());
        balloons_.clear();
    }
    // Runs `fn` on a thread of its own, as the HTTP server's connection threads do.
    static void OnOtherThread(const std::function<void()>& fn) { std::thread(fn).join(); }
    // The condition never holds, so PumpUntil runs the Qt loop for the full 100 ms. This gives
    // queued slots and change notifications time to run before the next check.
    void Settle() {
        PumpUntil([] { return false; }, 100);
    }

    // This member is declared before controller_, so it is built first and destroyed last; the
    // controller receives it in its constructor.
    ThreadApartment apartment_;
    std::unique_ptr<COVAppDlg> controller_;
    std::vector<std::pair<QString, QString>> balloons_;
    std::vector<QString> errors_;
};

// These are the four settings that one menu case sets before the menu is checked.
struct MenuCase {
    bool full, tv, audio, video;
};

class MenuStateTest : public ControllerTest, public ::testing::WithParamInterface<MenuCase> {};

// The settings are written directly and then announced with NotifyChanged. The menu can match them
// only if the controller reacts to that notification, because Start has already built the menu.
TEST_P(MenuStateTest, CheckMarksAndGreyingFollowTheSettings) {
    Start();
    const MenuCase c = GetParam();
    CConfig* config = GetConfig();
    config->full = c.full;
    config->tv = c.tv;
    config->audio = c.audio;
    config->video = c.video;
    config->NotifyChanged();
    Settle();
    EXPECT_EQ(controller_->fullScreenAction()->isChecked(), c.full);
    EXPECT_EQ(controller_->audioAction()->isChecked(), c.audio);
    EXPECT_EQ(controller_->displayAction()->isChecked(), c.video);
    // "Optimize for video" is greyed and unchecked while "Full Screen" is checked.
    EXPECT_EQ(controller_->optimizeAction()->isEnabled(), !c.full);
    EXPECT_EQ(controller_->optimizeAction()->isChecked(), !c.full && c.tv);
    // No renderer is connected after Start, so Stop Streaming must be disabled in all sixteen
    // cases.
    EXPECT_FALSE(controller_->stopStreamingAction()->isEnabled());
    // The check compares pointers: the options action must be the very QAction that the menu holds
    // as its default.
    EXPECT_TRUE(controller_->menu()->defaultAction() == controller_->optionsAction());
}

std::vector<MenuCase> AllMenuCases() {
    std::vector<MenuCase> cases;
    // Each of the four low bits of the counter sets one field: bit 0 sets full, bit 1 tv, bit 2
    // audio and bit 3 video. For example, bits = 5 gives full and audio on with tv and video off.
    // Counting to 15 covers all sixteen combinations once.
    for (int bits = 0; bits < 16; ++bits) {
        cases.push_back({(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0});
    }
    return cases;
}

// gtest needs a distinct name for each case. The four words encode the four flags, so bits = 5 is
// named FullDeskAudioBlank.
INSTANTIATE_TEST_SUITE_P(Every, MenuStateTest, ::testing::ValuesIn(AllMenuCases()),
                         [](const auto& info) {
                             const MenuCase& c = info.param;
                             return std::string(c.full ? "Full" : "Portion") +
                                    (c.tv ? "Tv" : "Desk") + (c.audio ? "Audio" : "Mute") +
                                    (c.video ? "Video" : "Blank");
                         });

TEST_F(ControllerTest, MenuTogglesChangeTheSettingsAndTheMenu) {
    // The test starts from full on and tv off. Each trigger flips one setting, and Settle follows
    // each trigger so the menu has caught up before the next action is checked or used.
    Start();
    CConfig* config = GetConfig();
    config->full = true;
    config->tv = false;
    config->audio = true;
    config->NotifyChanged();
    Settle();
    controller_->fullScreenAction()->trigger();
    Settle();
    EXPECT_FALSE(config->full);
    // Optimize can be triggered next only because turning full screen off enabled it again.
    EXPECT_TRUE(controller_->optimizeAction()->isEnabled());
    controller_->optimizeAction()->trigger();
    Settle();
    EXPECT_TRUE(config->tv);
    EXPECT_TRUE(controller_->optimizeAction()->isChecked());
    controller_->optimizeAction()->trigger();
    Settle();
    EXPECT_FALSE(config->tv);
    controller_->audioAction()->trigger();
    Settle();
    EXPECT_FALSE(config->audio);
    EXPECT_FALSE(controller_->audioAction()->isChecked());
}

TEST_F(ControllerTest, TwoConnectionsFromOneRendererGiveOneBalloonEachWay) {
    Start();
    // With tv off, the second line of the connected balloon reads Presentation Mode; the next test
    // sets tv and gets Video Mode instead.
    GetConfig()->tv = false;
    // Both connections share one address and name. The count reaches two, but only one Connected
    // balloon is raised.
    OnOtherThread([&] { controller_->OnClientConnected("10.0.0.7", "Default", 1); });
    OnOtherThread([&] { controller_->OnClientConnected("10.0.0.7", "Default", 2); });
    // The connections are reported from other threads, so the count is polled while the loop runs
    // until the UI thread has taken both.
    ASSERT_TRUE(PumpUntil([&] { return controller_->clientCount() == 2; }));
    ASSERT_EQ(balloons_.size(), 1u);
    EXPECT_EQ(balloons_[0].first, "Device Connected");
    EXPECT_EQ(balloons_[0].second, "Default\nPresentation Mode");
    EXPECT_TRUE(controller_->IsStreaming());
    EXPECT_TRUE(controller_->streamingIcon());
    EXPECT_EQ(controller_->trayIcon()->toolTip(), "Orvella\nDevice Connected: Default");
    EXPECT_TRUE(controller_->stopStreamingAction()->isEnabled());

    // Dropping one of the two connections leaves the count at one. There is no balloon, and
    // streaming goes on.
    OnOtherThread([&] { controller_->OnClientDisconnected(1); });
    ASSERT_TRUE(PumpUntil([&] { return controller_->clientCount() == 1; }));
    EXPECT_EQ(balloons_.size(), 1u);
    EXPECT_TRUE(controller_->IsStreaming());
    OnOtherThread([&] { controller_->OnClientDisconnected(2); });
    ASSERT_TRUE(PumpUntil([&] { return controller_->clientCount() == 0; }));
    ASSERT_EQ(balloons_.size(), 2u);
    EXPECT_EQ(balloons_[1].first, "Device Disconnected");
    EXPECT_EQ(balloons_[1].second, "Default");
    EXPECT_FALSE(controller_->IsStreaming());
    EXPECT_FALSE(controller_->streamingIcon());
    EXPECT_EQ(controller_->trayIcon()->toolTip(), "Orvella");
    EXPECT_FALSE(controller_->stopStreamingAction()->isEnabled());

    // A stray disconnect with nobody counted changes nothing.
    OnOtherThread([&] { controller_->OnClientDisconnected(3); });
    // Nothing should change here, so the loop runs for a fixed time instead of waiting for a
    // condition.
    Settle();
    EXPECT_EQ(balloons_.size(), 2u);
}

TEST_F(ControllerTest, ASecondRendererTakesOverTheDisplayAndTheFirstLeavesQuietly) {
    Start();
    GetConfig()->full = false;
    GetConfig()->tv = true;
    // Different addresses and names give two Connected balloons. The newer renderer's name becomes
    // the one the controller shows.
    OnOtherThread([&] { controller_->OnClientConnected("10.0.0.7", "Default", 1); });
    OnOtherThread([&] { controller_->OnClientConnected("10.0.0.9", "PS3", 2); });
    ASSERT_TRUE(PumpUntil([&] { return balloons_.size() == 2; }));
    EXPECT_EQ(balloons_[1].second, "PS3\nVideo Mode");
    EXPECT_EQ(controller_->clientCount(), 2);
    EXPECT_EQ(controller_->clientName(), "PS3");
    // The first renderer leaving while the second still watches: no notice, still streaming.
    OnOtherThread([&] { controller_->OnClientDisconnected(1); });
    ASSERT_TRUE(PumpUntil([&] { return controller_->clientCount() == 1; }));
    Settle();
    EXPECT_EQ(balloons_.size(), 2u);
    EXPECT_TRUE(controller_->IsStreaming());
    EXPECT_TRUE(controller_->streamingIcon());
    EXPECT_EQ(controller_->clientName(), "PS3");
    // The last one leaving is told, with its own name.
    OnOtherThread([&] { controller_->OnClientDisconnected(2); });
    ASSERT_TRUE(PumpUntil([&] { return balloons_.size() == 3; }));
    EXPECT_EQ(balloons_[2], std::make_pair(QString("Device Disconnected"), QString("PS3")));
    EXPECT_FALSE(controller_->IsStreaming());
}

// Here the renderer whose name is shown, the second one, leaves first. The name falls back to the
// one still connected, without a balloon, and the tooltip follows.
TEST_F(ControllerTest, TheNamedRendererLeavingHandsTheIconToOneStillWatching) {
    Start();
    OnOtherThread([&] { controller_->OnClientConnected("10.0.0.7", "Default", 1); });
    OnOtherThread([&] { controller_->OnClientConnected("10.0.0.9", "PS3", 2); });
    ASSERT_TRUE(PumpUntil([&] { return balloons_.size() == 2; }));
    OnOtherThread([&] { controller_->OnClientDisconnected(2); });
    // Polling on the name rather than the count waits until the name itself has changed hands, not
    // just the number.
    ASSERT_TRUE(PumpUntil([&] { return controller_->clientName() == "Default"; }));
    EXPECT_EQ(balloons_.size(), 2u);
    EXPECT_TRUE(controller_->IsStreaming());
    EXPECT_EQ(controller_->trayIcon()->toolTip(), "Orvella\nDevice Connected: Default");
}

TEST_F(ControllerTest, HandedOverFilesAreSharedOnceWithTheirBalloons) {
    Start();
    TempDir files;
    files.Write("clip.mkv", "x");
    // The full path is built by appending the name to the folder path, which is already joined
    // this way when the file is written.
    const QString path = QString::fromStdString(files.Path() + "clip.mkv");
    controller_->HandOverFile(path);
    // Without a published device the file is served but not announced: no balloon.
    Settle();
    EXPECT_TRUE(balloons_.empty());
    // Sharing the same path again directly answers AlreadyShared, which shows that the hand-over
    // really shared the file.
    EXPECT_EQ(controller_->services().ShareFile(path.toStdString()),
              CSharingServices::ShareResult::AlreadyShared);
    // Only this repeat raises a balloon, and its text says the file is already shared.
    controller_->HandOverFile(path); // a second hand-over of the same path
    ASSERT_TRUE(PumpUntil([&] { return !balloons_.empty(); }));
    EXPECT_EQ(balloons_[0],
              std::make_pair(QString("Orvella RadodAzudid"), QString("File is already shared")));
}

TEST_F(ControllerTest, FilesHandedOverTogetherAreEachShared) {
    Start();
    TempDir files;
    files.Write("first.mkv", "x");
    files.Write("second.mkv", "x");
    const QString first = QString::fromStdString(files.Path() + "first.mkv");
    const QString second = QString::fromStdString(files.Path() + "second.mkv");
    // Within one turn of the event loop, as two quick "Open With" calls arrive.
    controller_->HandOverFile(first);
    controller_->HandOverFile(second);
    controller_->HandOverFile(second);
    // The third hand-over's balloon proves the ones before it were handled.
    ASSERT_TRUE(PumpUntil([&] { return !balloons_.empty(); }));
    // Exactly one balloon appears, from the duplicate. The two first shares stay silent because no
    // device is published.
    EXPECT_EQ(balloons_.size(), 1u);
    EXPECT_EQ(controller_->services().ShareFile(first.toStdString()),
              CSharingServices::ShareResult::AlreadyShared);
    EXPECT_EQ(controller_->services().ShareFile(second.toStdString()),
              CSharingServices::ShareResult::AlreadyShared);
}

// A notice the streaming side raises on its own thread (no sound server) shows as a balloon.
TEST_F(ControllerTest, NoticesFromTheStreamingSideShowAsBalloons) {
    Start();
    // The notice is raised off the UI thread, so its balloon appears only after the loop has
    // carried it over.
    OnOtherThread([] { ReportUserNotice("No sound server answers."); });
    ASSERT_TRUE(PumpUntil([&] { return !balloons_.empty(); }));
    EXPECT_EQ(balloons_[0].second, QString("No sound server answers."));
}

TEST_F(ControllerTest, StopStreamingListensAgainOnTheSamePort) {
    Start();
    const uint16_t port = controller_->services().Port();
    ASSERT_NE(port, 0);
    // The action is enabled by hand, as if a renderer were connected, before OnStopStreaming is
    // called directly.
    controller_->stopStreamingAction()->setEnabled(true);
    controller_->OnStopStreaming();
    EXPECT_TRUE(controller_->services().IsServing());
    // After stopping, the server is serving again on the port it had before, and no error was
    // reported.
    EXPECT_EQ(controller_->services().Port(), port);
    EXPECT_TRUE(errors_.empty());
}

TEST(SharedFileExtension, IsTheTextAfterTheLastDotOrTheWholePath) {
    // The extension is the text after the last dot of the whole path, even when that dot lies in a
    // folder name: /m/a.b/clip gives b/clip. A path with no dot comes back whole, and a trailing
    // dot gives an empty string.
    const std::pair<const char*, const char*> cases[] = {
        {"/m/clip.mkv", "mkv"},      {"/m/a.b/clip", "b/clip"}, {"/m/noext", "/m/noext"},
        {"/m/archive.tar.gz", "gz"}, {"/m/trailing.", ""},
    };
    for (const auto& [path, extension] : cases) {
        EXPECT_EQ(SharedFileExtension(path), extension) << path;
    }
}

TEST_F(TraySettingsTest, FileWithoutAKnownExtensionIsVideoAvi) {
    // For the extensionless path the lookup receives the whole path, which matches no known
    // extension, so the lookup falls back to video/avi.
    EXPECT_EQ(GetConfig()->GetExtMime(SharedFileExtension("/m/noext").c_str()), "video/avi");
    EXPECT_EQ(GetConfig()->GetExtMime(SharedFileExtension("/m/song.mp3").c_str()), "audio/mpeg");
}

TEST(COVAppService, RefusesPathsThatAreNotReadableRegularFiles) {
    TempDir dir;
    dir.Write("ok.mp4", "x");
    ::mkfifo((dir.Path() + "fifo.mp4").c_str(), 0600);
    const std::pair<std::string, bool> cases[] = {
        {dir.Path() + "ok.mp4", true},
        {"ok.mp4", false},                   // relative
        {"", false},                         // empty
        {dir.Path() + "missing.mp4", false}, // does not exist
        {dir.Path(), false},                 // a folder
        {dir.Path() + "fifo.mp4", false},    // not a regular file
    };
    for (const auto& [path, ok] : cases) {
        // CheckShareablePath returns an empty string for a path that may be shared and non-empty
        // text otherwise, so isEmpty is compared with the expected verdict.
        EXPECT_EQ(COVAppService::CheckShareablePath(QString::fromStdString(path)).isEmpty(), ok)
            << path;
    }
}

// The options page against a recording controller.
class RecordingEvents : public IOVPropertiesEvents {
public:
    // This stub counts the start, stop and exit requests and returns the preset sharing and
    // streaming states; selector requests are ignored.
    void ShowSelector(bool, bool, bool) override {}
    void StartSharing() override { ++starts; }
    void StopStreaming() override { ++stops; }
    void ExitProgram() override { ++exits; }
    bool IsStreaming() override { return streaming; }
    bool IsSharing() override { return sharing; }
    bool streaming = false;
    bool sharing = false;
    int starts = 0, stops = 0, exits = 0;
};

// The first three fields are inputs to the page, and the last three are the expected visibility of
// the Start, Stop Streaming and Stop Sharing buttons.
struct ButtonCase {
    bool sharing, streaming, plainstart;
    bool start, stopStreaming, stopSharing; // visible
};

class ButtonsTest : public TraySettingsTest, public ::testing::WithParamInterface<ButtonCase> {};

TEST_P(ButtonsTest, VisibilityFollowsSharingAndStreaming) {
    const ButtonCase c = GetParam();
    RecordingEvents events;
    events.sharing = c.sharing;
    events.streaming = c.streaming;
    CGeneralPropPage page(&events, c.plainstart);
    // The page is never shown, so isVisible would be false for every button. !isHidden reads the
    // visibility the page set explicitly.
    page.UpdateButtons();
    EXPECT_EQ(!page.startButton()->isHidden(), c.start);
    EXPECT_EQ(!page.stopStreamingButton()->isHidden(), c.stopStreaming);
    EXPECT_EQ(!page.stopSharingButton()->isHidden(), c.stopSharing);
    EXPECT_TRUE(page.screenGroup()->isHidden()); // no desktop composition switch here
}

// While sharing, Stop Sharing shows, and Stop Streaming shows only while streaming. Start shows
// only when idle and plainstart is false.
INSTANTIATE_TEST_SUITE_P(Table, ButtonsTest,
                         ::testing::Values(ButtonCase{true, true, true, false, true, true},
                                           ButtonCase{true, false, true, false, false, true},
                                           ButtonCase{true, false, false, false, false, true},
                                           ButtonCase{false, false, true, false, false, false},
                                           ButtonCase{false, false, false, true, false, false}),
                         [](const auto& info) {
                             // The three inputs differ in every row, so names such as
                             // SharingStreamingPlain or IdleWithArgument are unique.
                             const ButtonCase& c = info.param;
                             return std::string(c.sharing ? "Sharing" : "Idle") +
                                    (c.streaming ? "Streaming" : "") +
                                    (c.plainstart ? "Plain" : "WithArgument");
                         });

TEST_F(TraySettingsTest, AspectRatioShowsAsTheNearestRadio) {
    const std::pair<float, int> cases[] = {
        {0.0f, 2}, {1.3333334f, 0}, {1.45f, 1}, {16.0f / 9.0f, 1}};
    RecordingEvents events;
    for (const auto& [ratio, index] : cases) {
        EXPECT_EQ(CGeneralPropPage::AspectIndex(ratio), index) << ratio;
        GetConfig()->aspectratio = ratio;
        // The page is built after the ratio is stored, so its constructor must read the setting to
        // check the right radio.
        CGeneralPropPage page(&events, true);
        EXPECT_TRUE(page.aspectRadio(index)->isChecked()) << ratio;
    }
}

TEST_F(TraySettingsTest, RadiosChangeTheSettingsAtOnceAndCheckBoxesWaitForApply) {
    RecordingEvents events;
    CConfig* config = GetConfig();
    config->full = true;
    config->audio = true;
    CGeneralPropPage page(&events, true);
    // With full on, the aspect label and the tv box start disabled; choosing the portion radio
    // enables them.
    EXPECT_FALSE(page.aspectLabel()->isEnabled());
    EXPECT_FALSE(page.tvBox()->isEnabled());

    page.portionRadio()->click();
    EXPECT_FALSE(config->full);
    EXPECT_TRUE(page.aspectLabel()->isEnabled());
    EXPECT_TRUE(page.tvBox()->isEnabled());
    page.aspectRadio(1)->click();
    // The second radio stores exactly 16/9, which is compared within float tolerance.
    EXPECT_FLOAT_EQ(config->aspectratio, 16.0f / 9.0f);
    page.tvBox()->click();
    EXPECT_TRUE(config->tv);
    // The page counts as changed even though the radio and tv values are already in the settings.
    EXPECT_TRUE(page.IsChanged());

    page.audioBox()->click();
    EXPECT_TRUE(config->audio); // waits for Apply
    // A notification from elsewhere (the streams' rate rule) keeps the unapplied edit.
    config->NotifyChanged();
    PumpUntil([] { return false; }, 100);
    EXPECT_FALSE(page.audioBox()->isChecked());
    // Apply writes the unchecked audio box into the settings and clears the page's changed flag.
    page.ApplyPage();
    EXPECT_FALSE(config->audio);
    EXPECT_FALSE(page.IsChanged());
}

TEST_F(TraySettingsTest, ApplyWritesTheCompositionBoxIntoNetAndAero) {
    RecordingEvents events;
    CConfig* config = GetConfig();
    // Each pass starts net and aero at the opposite of the box, so a write that never happened
    // would fail the check in both passes.
    for (bool checked : {true, false}) {
        config->net = !checked;
        config->aero = !checked;
        CGeneralPropPage page(&events, true);
        page.aeroBox()->setChecked(checked);
        page.ApplyPage();
        EXPECT_EQ(config->net, checked);
        EXPECT_EQ(config->aero, checked);
    }
}

TEST_F(TraySettingsTest, OkSavesTheChoicesToTheFile) {
    RecordingEvents events;
    GetConfig()->full = true;
    COVPropSheet sheet(&events, true);
    // Apply stays disabled until a control on the page changes.
    EXPECT_FALSE(sheet.applyButton()->isEnabled());
    sheet.page()->portionRadio()->click();
    sheet.page()->startupBox()->click();
    EXPECT_TRUE(sheet.applyButton()->isEnabled());
    ASSERT_TRUE(sheet.Apply());
    // The file is read from the private XDG_CONFIG_HOME that the base fixture set up. It must hold
    // full as 0, because the portion radio was chosen.
    const std::string file = home_.Read("Quillonet/Orvella/OVConfig.ovx");
    EXPECT_NE(file.find("full=\"0\""), std::string::npos);
    // After a successful Apply, the button is disabled again.
    EXPECT_FALSE(sheet.applyButton()->isEnabled());
}

TEST(QtApartment, RunsCallsFromOtherThreadsOnTheUiThreadAndDropsThoseNotTakenUp) {
    TrayTestApp();
    QtApartment apartment;
    std::atomic<bool> onUi{false};
    std::atomic<bool> called{false};
    std::atomic<bool> ok{false};
    // This thread blocks in Call until the UI thread runs the function or five seconds pass.
    // Meanwhile the main thread pumps the loop, which is what lets the function run.
    std::thread caller([&] {
        ok = apartment.Call(
            [&] {
                // IsCurrentThread, evaluated inside the function, records whether the function ran
                // on the apartment's own thread.
                onUi = apartment.IsCurrentThread();
                called = true;
            },
            std::chrono::seconds(5));
    });
    PumpUntil([&] { return called.load(); });
    caller.join();
    EXPECT_TRUE(ok);
    EXPECT_TRUE(onUi);

    // The UI thread does not run its loop: the call times out and must never run later.
    std::atomic<bool> late{false};
    // The main thread only joins and does not pump, so the queued function cannot run within 50
    // ms, and Call returns false.
    std::thread waiter(
        [&] { ok = apartment.Call([&] { late = true; }, std::chrono::milliseconds(50)); });
    waiter.join();
    EXPECT_FALSE(ok);
    // Pumping afterwards gives the stale queued function its chance. late staying false shows that
    // a timed-out call is dropped, not merely delayed.
    PumpUntil([] { return false; }, 100);
    EXPECT_FALSE(late);
}

} // namespace

// In a Wayland session the screen is the portal's monitor picture, whatever platform Qt runs
// on (XWayland included): the selector frame stays hidden and says why.
TEST(SharedWindowAvailability, NotInAWaylandSession) {
    // The session type is saved and then restored, or unset if it was unset before, so later tests
    // in the process see the original environment.
    const char* before = std::getenv("XDG_SESSION_TYPE");
    // The value is copied because setenv may overwrite or free the string that getenv returned.
    const std::string saved = before != nullptr ? before : "";
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    QString why;
    EXPECT_FALSE(CSharedWindowDlg::IsAvailable(&why));
    EXPECT_TRUE(why.contains(QStringLiteral("Wayland"))) << why.toStdString();
    if (before != nullptr) {
        ::setenv("XDG_SESSION_TYPE", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_SESSION_TYPE");
    }
}
