#include "ConsoleReport.h"

#include "platform/sync/ThreadEntry.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <unistd.h>

namespace {
constexpr int kPollMs = 100;         // how often a blocked write looks at the stop flag
constexpr int kStopBudgetPolls = 10; // at stop: about a second for what is still queued
} // namespace

ConsoleReport::ConsoleReport(int fd, size_t maxLines)
    : fd_(fd), maxLines_(maxLines),
      thread_([this] { RunThread("ov-console", [this] { Run(); }); }) {}

ConsoleReport::~ConsoleReport() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void ConsoleReport::Line(std::string text) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (lines_.size() >= maxLines_) {
            ++dropped_;
            return;
        }
        text += '\n';
        lines_.push_back(std::move(text));
    }
    wake_.notify_one();
}

void ConsoleReport::Run() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        wake_.wait(hold, [this] { return stopping_ || !lines_.empty(); });
        if (lines_.empty()) {
            return; // stopping, and everything is out
        }
        std::string text = std::move(lines_.front());
        lines_.pop_front();
        const size_t dropped = dropped_;
        dropped_ = 0;
        hold.unlock();
        if (dropped > 0) {
            text = std::to_string(dropped) +
                   " report lines dropped: standard output was not read\n" + text;
        }
        const bool written = WriteAll(text);
        hold.lock();
        if (!written) {
            return; // stopping with the output still full: the rest is given up
        }
    }
}

bool ConsoleReport::WriteAll(const std::string& text) {
    size_t done = 0;
    int stopPolls = 0;
    while (done < text.size()) {
        pollfd p{fd_, POLLOUT, 0};
        const int ready = ::poll(&p, 1, kPollMs);
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (ready == 1) {
            if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                return false; // nobody will ever read it
            }
            // Writable means room for at least a line in a pipe, so this does not block.
            const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return false;
            }
        }
        std::lock_guard<std::mutex> hold(lock_);
        if (stopping_ && ++stopPolls >= kStopBudgetPolls) {
            return false;
        }
    }
    return true;
}
