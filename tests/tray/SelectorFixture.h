#pragma once

// The fixture of the selector's desktop tests: a settings folder, the harness on it, target
// windows, a private session bus; and what they read back (selectrect, geometry, colours).

#include "TestEnv.h"
#include "tray/SelectorBed.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace selectorbed {

using namespace std::chrono_literals;

constexpr int kBorder = 5;

struct SelectRect {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const SelectRect&) const = default;
};

inline std::ostream& operator<<(std::ostream& o, const SelectRect& r) {
    return o << "{" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << "}";
}

// What the settings get for a shared portion: width and height trimmed to multiples of 16.
inline SelectRect Trimmed(int left, int top, int right, int bottom) {
    return {left, top, right - (right - left) % 16, bottom - (bottom - top) % 16};
}

inline std::optional<SelectRect> ParseRect(const std::string& line) {
    SelectRect r;
    if (std::sscanf(line.c_str(), "rect %d %d %d %d", &r.left, &r.top, &r.right, &r.bottom) != 4) {
        return std::nullopt;
    }
    return r;
}

inline bool Near(uint32_t colour, uint32_t want, int tolerance = 12) {
    for (int shift : {16, 8, 0}) {
        const int a = static_cast<int>((colour >> shift) & 0xFF);
        const int b = static_cast<int>((want >> shift) & 0xFF);
        if (std::abs(a - b) > tolerance) {
            return false;
        }
    }
    return true;
}

class SelectorFixture : public ::testing::Test {
protected:
    void SetUp() override {
        OV_REQUIRE_DISPLAY();
        char tmpl[] = "/tmp/ovselector.XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        Shell("xdotool mousemove 1900 1060");
    }
    void TearDown() override {
        if (harness_) {
            EXPECT_TRUE(harness_->Finish(10s)) << "the harness did not end at the end of its input";
        }
        harness_.reset();
        targets_.clear();
        bus_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // The settings file of the installed default with `full` and the aspect mode
    // (0: 4/3, 1: 16/9, 2: free) set; the harness on it, `full` clear unless asked.
    void StartHarness(int aspectMode, bool serve = false) {
        port_ = 0;
        std::ifstream in(std::string(OV_DATA_DIR) + "/OVConfig.ovx", std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        std::string text = s.str();
        Replace(text, "full=\"1\"", "full=\"0\"");
        Replace(text, "aspectratiomode=\"2\"",
                "aspectratiomode=\"" + std::to_string(aspectMode) + "\"");
        const std::string folder = dir_ + "/Quillonet/Orvella/";
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "OVConfig.ovx", std::ios::binary) << text;

        std::vector<std::string> args{std::string(OV_BIN_DIR) + "/selector-harness"};
        if (serve) {
            args.push_back("--serve");
        }
        std::optional<std::string> ready;
        // A second try when the first connection to the busy X server was dropped.
        for (int attempt = 0; attempt < 2 && !ready; ++attempt) {
            harness_ = std::make_unique<Process>(args, true, Env());
            ready = harness_->WaitLine([](const std::string& l) { return StartsWith(l, "ready "); },
                                       20s);
        }
        ASSERT_TRUE(ready) << "the harness did not start";
        std::istringstream r(ready->substr(6));
        r >> frame_ >> caption_;
        ASSERT_GT(caption_, 0);
        if (serve) {
            const std::optional<std::string> port =
                harness_->WaitLine([](const std::string& l) { return StartsWith(l, "port "); }, 1s);
            ASSERT_TRUE(port) << "the harness serves no stream";
            port_ = std::stoi(port->substr(5));
        }
        ASSERT_TRUE(WaitUntil([&] { return Shown(); }, 10s)) << "the frame is not shown";
    }

    // A GTK window WxH+X+Y (the client area) of one colour, with an optional button.
    std::string StartTarget(const std::string& geometry, const std::string& colour,
                            const std::string& block = "") {
        std::vector<std::string> args{
            "/usr/bin/python3", std::string(OV_TEST_DIR) + "/gtk_target.py",
            "--geometry",       geometry,
            "--colour",         colour};
        if (!block.empty()) {
            args.insert(args.end(), {"--block", block});
        }
        std::vector<std::string> env = Env();
        if (!bus_) {
            env.push_back("NO_AT_BRIDGE=1");
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            targets_.push_back(std::make_unique<Process>(args, true, env));
            Process& p = *targets_.back();
            if (p.WaitLine([](const std::string& l) { return l == "ready"; }, 20s)) {
                return WindowOf(p.Pid(), 10s);
            }
            targets_.pop_back();
        }
        ADD_FAILURE() << "the GTK window did not show";
        return {};
    }

    // A private session bus, so the accessibility bus that GTK and the frame find on it
    // belongs to this test.
    void StartBus() {
        bus_ = std::make_unique<Process>(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1",
                                     "--address=unix:path=" + dir_ + "/bus"},
            true);
        const std::optional<std::string> address =
            bus_->WaitLine([](const std::string& l) { return StartsWith(l, "unix:"); }, 10s);
        ASSERT_TRUE(address) << "dbus-daemon did not start";
        busAddress_ = *address;
    }

    std::vector<std::string> Env() const {
        return {"XDG_CONFIG_HOME=" + dir_,
                "DBUS_SESSION_BUS_ADDRESS=" + (bus_ ? busAddress_ : std::string("disabled:"))};
    }

    bool Shown() {
        bool viewable = false;
        return WindowBox(frame_, &viewable) && viewable;
    }
    Box Frame() { return WindowBox(frame_).value_or(Box{}); }

    // The latest selectrect the harness reported, waiting up to `bound` for `want`.
    std::optional<SelectRect> WaitRect(const SelectRect& want, std::chrono::milliseconds bound) {
        std::optional<SelectRect> last;
        WaitUntil(
            [&] {
                for (const std::string& l : harness_->Lines()) {
                    if (auto r = ParseRect(l)) {
                        last = r;
                    }
                }
                return last == want;
            },
            bound);
        return last;
    }
    // The shared portion of the frame where it is now.
    SelectRect PortionOf(const Box& f) const {
        return Trimmed(f.x + kBorder, f.y + kBorder + caption_, f.x + f.w - kBorder,
                       f.y + f.h - kBorder);
    }
    size_t Notifications() {
        size_t n = 0;
        for (const std::string& l : harness_->Lines()) {
            n += l == "notify";
        }
        return n;
    }
    // Waits for the frame to stop moving (the window manager and the size rule settle).
    Box Settled() {
        // Unchanged for 600 ms: longer than the frame waits after a window manager's
        // operation before its size rule has the last word.
        Box last = Frame();
        int still = 0;
        for (int i = 0; i < 80 && still < 6; ++i) {
            std::this_thread::sleep_for(100ms);
            const Box now = Frame();
            still = now == last ? still + 1 : 0;
            last = now;
        }
        return last;
    }

    static void Replace(std::string& text, const std::string& from, const std::string& to) {
        const size_t at = text.find(from);
        if (at != std::string::npos) {
            text.replace(at, from.size(), to);
        }
    }

    std::string dir_;
    std::unique_ptr<Process> bus_;
    std::string busAddress_;
    std::unique_ptr<Process> harness_;
    std::vector<std::unique_ptr<Process>> targets_;
    std::string frame_;
    int caption_ = 0;
    int port_ = 0;
};

} // namespace selectorbed
