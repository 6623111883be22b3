#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

// The server's report on standard output, written by a thread of its own. Connection
// threads only queue a line: a reader that stops reading (a full pipe, a stopped terminal)
// must not hold up serving or stopping. Past `maxLines` waiting, new lines are dropped and
// counted; the count is reported once the output moves again.
class ConsoleReport {
public:
    explicit ConsoleReport(int fd = 1, size_t maxLines = 256);
    ~ConsoleReport(); // writes what it can within about a second, then gives up
    ConsoleReport(const ConsoleReport&) = delete;
    ConsoleReport& operator=(const ConsoleReport&) = delete;

    void Line(std::string text); // without the newline

private:
    void Run();
    bool WriteAll(const std::string& text); // false when stopping and the output stays full

    const int fd_;
    const size_t maxLines_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::string> lines_;
    size_t dropped_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};
