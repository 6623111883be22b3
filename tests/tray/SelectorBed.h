#pragma once

// What the selector's desktop tests run around the frame: a window manager (openbox), the
// selector harness, target windows (GTK, xterm), a private session bus with the
// accessibility bus, and xdotool to press the pointer. Everything started here is stopped
// by its process id when its owner goes.

#include "TestTools.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace selectorbed {

using Clock = std::chrono::steady_clock;
using testtools::Shell;

// A child process; with `pipes`, its standard input and output are ours to use.
class Process {
public:
    Process(std::vector<std::string> args, bool pipes, std::vector<std::string> env = {}) {
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> envText;
        for (char** e = environ; *e != nullptr; ++e) {
            envText.emplace_back(*e);
        }
        for (const std::string& e : env) {
            const std::string key = e.substr(0, e.find('=') + 1);
            std::erase_if(envText, [&](const std::string& v) { return v.rfind(key, 0) == 0; });
            envText.push_back(e);
        }
        std::vector<char*> envp;
        for (std::string& e : envText) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int in[2] = {-1, -1};
        int out[2] = {-1, -1};
        if (pipes && ::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0) {
            posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
            posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        }
        if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        if (pipes) {
            ::close(in[0]);
            ::close(out[1]);
            in_ = in[1];
            out_ = out[0];
        }
    }
    ~Process() { Stop(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t Pid() const { return pid_; }
    bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

    // Ends the process: SIGTERM, then SIGKILL after 5 s.
    void Stop() {
        CloseInput();
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            if (!Reaped(50)) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                pid_ = -1;
            }
        }
        if (out_ >= 0) {
            ::close(out_);
            out_ = -1;
        }
    }

    // Closes its input, which asks a harness to end by itself through its whole shutdown
    // (where the sanitizers have their say); true when it ended within `bound`.
    bool Finish(std::chrono::milliseconds bound) {
        CloseInput();
        return pid_ <= 0 || Reaped(static_cast<int>(bound.count() / 100));
    }

    void Send(const std::string& line) {
        const std::string text = line + "\n";
        (void)!::write(in_, text.data(), text.size());
    }

    // Every output line so far (read without waiting).
    const std::vector<std::string>& Lines() {
        Pump(std::chrono::milliseconds(0));
        return lines_;
    }

    // Waits up to `bound` for a line from index `from` on that satisfies `match`.
    std::optional<std::string> WaitLine(const std::function<bool(const std::string&)>& match,
                                        std::chrono::milliseconds bound, size_t from = 0) {
        const auto end = Clock::now() + bound;
        for (;;) {
            for (size_t i = from; i < lines_.size(); ++i) {
                if (match(lines_[i])) {
                    return lines_[i];
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0 || !Pump(left)) {
                return std::nullopt;
            }
        }
    }

private:
    void CloseInput() {
        if (in_ >= 0) {
            ::close(in_);
            in_ = -1;
        }
    }

    // Waits up to `tenths` × 100 ms for the process to end; true (and forgotten) if it did.
    bool Reaped(int tenths) {
        for (int i = 0; i <= tenths; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // Reads what is there (waiting at most `wait` for something); false at the end.
    bool Pump(std::chrono::milliseconds wait) {
        if (out_ < 0) {
            return false;
        }
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
            return wait.count() == 0;
        }
        char buf[4096];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) {
            return false;
        }
        partial_.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
            lines_.push_back(partial_.substr(0, nl));
            partial_.erase(0, nl + 1);
        }
        return true;
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string partial_;
    std::vector<std::string> lines_;
};

inline bool StartsWith(const std::string& s, const std::string& prefix) {
    return s.rfind(prefix, 0) == 0;
}

inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto end = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

struct Box {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Box&) const = default;
};

inline std::ostream& operator<<(std::ostream& o, const Box& b) {
    return o << b.w << "x" << b.h << "+" << b.x << "+" << b.y;
}

// A window's client rectangle on screen and whether it is shown (xwininfo).
inline std::optional<Box> WindowBox(const std::string& id, bool* viewable = nullptr) {
    std::istringstream in(Shell("xwininfo -id " + id + " 2>/dev/null"));
    Box b;
    int found = 0;
    for (std::string line; std::getline(in, line);) {
        auto value = [&](const char* key, int& out) {
            const size_t at = line.find(key);
            if (at != std::string::npos) {
                out = std::stoi(line.substr(at + std::strlen(key)));
                ++found;
            }
        };
        value("Absolute upper-left X:", b.x);
        value("Absolute upper-left Y:", b.y);
        value("Width:", b.w);
        value("Height:", b.h);
        if (viewable != nullptr && line.find("Map State:") != std::string::npos) {
            *viewable = line.find("IsViewable") != std::string::npos;
        }
    }
    return found == 4 ? std::optional<Box>(b) : std::nullopt;
}

// The rectangle with the window manager's frame (_NET_FRAME_EXTENTS: left, right, top, bottom).
inline std::optional<Box> OuterBox(const std::string& id) {
    std::optional<Box> b = WindowBox(id);
    const std::string e = Shell("xprop -id " + id + " _NET_FRAME_EXTENTS");
    int l = 0, r = 0, t = 0, bo = 0;
    const size_t eq = e.find('=');
    if (!b || eq == std::string::npos ||
        std::sscanf(e.c_str() + eq + 1, " %d, %d, %d, %d", &l, &r, &t, &bo) != 4) {
        return std::nullopt;
    }
    return Box{b->x - l, b->y - t, b->w + l + r, b->h + t + bo};
}

// The colour of one screen pixel as 0xRRGGBB.
inline uint32_t PixelAt(int x, int y) {
    const std::string t = Shell("import -window root -crop 1x1+" + std::to_string(x) + "+" +
                                std::to_string(y) + " -depth 8 txt:- 2>/dev/null");
    const size_t pixel = t.find("0,0:");
    const size_t hash = pixel == std::string::npos ? pixel : t.find('#', pixel);
    return hash == std::string::npos || hash + 7 > t.size()
               ? 0xFFFFFFFF
               : static_cast<uint32_t>(std::stoul(t.substr(hash + 1, 6), nullptr, 16));
}

// The first window of a process (xdotool), waiting up to `bound` for it.
inline std::string WindowOf(pid_t pid, std::chrono::milliseconds bound) {
    std::string id;
    WaitUntil(
        [&] {
            std::istringstream in(Shell("xdotool search --onlyvisible --pid " +
                                        std::to_string(pid) + " 2>/dev/null"));
            std::getline(in, id);
            return !id.empty();
        },
        bound);
    return id;
}

// A left-button drag in small steps, as a hand would, so the window manager sees motion.
inline void Drag(int x0, int y0, int x1, int y1) {
    std::string cmd = "xdotool mousemove " + std::to_string(x0) + " " + std::to_string(y0) +
                      " mousedown 1 sleep 0.4";
    for (int i = 1; i <= 10; ++i) {
        cmd += " mousemove " + std::to_string(x0 + (x1 - x0) * i / 10) + " " +
               std::to_string(y0 + (y1 - y0) * i / 10) + " sleep 0.05";
    }
    Shell(cmd + " sleep 0.2 mouseup 1");
}

inline void Click(int x, int y, int button) {
    Shell("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click " +
          std::to_string(button));
}

} // namespace selectorbed
