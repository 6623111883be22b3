#pragma once

#include <exception>
#include <string>

// Every thread of the program starts its body through RunThread: the thread gets a name
// that `top -H`, gdb and a crash report show ("ov-accept", "ov-conn-7", "ov-capture"), and
// no exception leaves the body, so a failure costs that thread's work, never the process.

// Names the calling thread; names longer than the kernel's 15 bytes are cut.
void SetCurrentThreadName(const std::string& name);
// The calling thread's name ("" when it cannot be read).
std::string CurrentThreadName();
// One line on the diagnostics channel for an exception that reached a thread's entry.
void ReportThreadException(const char* what) noexcept;

// Runs `body` as the calling thread's whole life under `name`. An exception ends the body
// with a diagnostic; `onFailure` (if given) then runs, and may not throw itself.
template <typename Body, typename OnFailure>
void RunThread(const std::string& name, Body&& body, OnFailure&& onFailure) noexcept {
    try {
        SetCurrentThreadName(name);
        body();
        return;
    } catch (const std::exception& e) {
        ReportThreadException(e.what());
    } catch (...) {
        ReportThreadException("unknown exception");
    }
    try {
        onFailure();
    } catch (...) {
        ReportThreadException("failure handler threw");
    }
}

template <typename Body> void RunThread(const std::string& name, Body&& body) noexcept {
    RunThread(name, std::forward<Body>(body), [] {});
}
