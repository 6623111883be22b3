#pragma once

// Helpers for tests of the audio sources: a tone player, a recording sink, tone checks.

#include "TestTools.h"
#include "pipeline/CAudioSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

extern char** environ;

namespace audiotest {

using Clock = std::chrono::steady_clock;

// Standard output of a shell command without its trailing newline.
inline std::string Shell(const std::string& command) {
    std::string out = testtools::Shell(command);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

// A 1 kHz tone played into the default sink in real time, for as long as the object lives.
class TonePlayer {
public:
    explicit TonePlayer(uint32_t rate) {
        const std::string sine = "sine=frequency=1000:sample_rate=" + std::to_string(rate);
        std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi",
                                         "-i", sine, "-t", "30", "-ac", "2", "-f", "pulse",
                                         "-buffer_duration",
                                         // A deep playback buffer: a busy machine must not
                                         // starve the player and put gaps into the tone.
                                         "500", "default"};
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = 0;
        }
    }
    ~TonePlayer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool Started() const { return pid_ > 0; }

private:
    pid_t pid_ = 0;
};

// Records what a source delivers and when; stops by a predicate checked on every call.
class RecordingSink : public IOVAudioSink {
public:
    // Room for 20 s up front: no reallocation slows the calls.
    explicit RecordingSink(uint32_t rate) : rate_(rate) { pcm_.reserve(size_t(rate) * 4 * 20); }

    void OnAudioData(const uint8_t* data, uint32_t bytes, int32_t* stop,
                     int32_t reserved) override {
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        ++calls_;
        if (bytes % 4 != 0 || bytes > 4096 || reserved != 0) {
            ++badCalls_;
        }
        const size_t at = pcm_.size();
        pcm_.resize(at + bytes);
        if (data != nullptr) {
            std::memcpy(pcm_.data() + at, data, bytes);
        } else {
            std::memset(pcm_.data() + at, 0, bytes);
        }
        const double elapsed = std::chrono::duration<double>(now - start_).count();
        // The lag counts once per burst of calls (one poll of the source): what was delivered
        // by the burst's end against the time the burst began. A backlog goes out in
        // 1024-frame pieces, and the pieces before the last are no lasting delay; nor is the
        // time this busy machine takes to run the burst. Polls are 10 ms apart, so calls
        // more than 5 ms apart belong to different polls.
        if (calls_ == 1 || now - lastCall_ > std::chrono::milliseconds(5)) {
            if (calls_ > 1) {
                Account();
            }
            burstStart_ = elapsed;
        }
        lastCall_ = now;
        lastLag_ = burstStart_ * rate_ - double(pcm_.size() / 4);
        *stop = stopped_ ? 1 : 0;
        if (stopWhen_ && stopWhen_(pcm_, elapsed)) {
            Stop();
        }
    }
    bool IsStopped() override { return stopped_.load(); }

    void Account() {
        maxBehind_ = std::max(maxBehind_, lastLag_);
        maxAhead_ = std::max(maxAhead_, -lastLag_);
    }
    void Stop() {
        stopped_ = true;
        cv_.notify_all();
    }
    // Runs the source on its own thread until the predicate (called under the lock with
    // the PCM so far and the seconds since start) says stop, or `limit` passes.
    template <typename Pred>
    int32_t RunUntil(CAudioSource& source, Pred pred, std::chrono::seconds limit) {
        {
            std::lock_guard lock(mutex_);
            stopWhen_ = pred;
        }
        start_ = Clock::now();
        auto done = std::async(std::launch::async, [&] {
            const int32_t r = source.Run(*this);
            std::lock_guard lock(mutex_);
            finished_ = true;
            cv_.notify_all();
            return r;
        });
        {
            std::unique_lock lock(mutex_);
            cv_.wait_for(lock, limit, [&] { return stopped_.load() || finished_; });
        }
        Stop();
        stopAt_ = Clock::now();
        const int32_t result = done.get();
        returnedAfter_ = Clock::now() - stopAt_;
        if (calls_ > 0) {
            Account();
        }
        return result;
    }

    std::vector<int16_t> Mono(size_t fromFrame) const {
        std::vector<int16_t> out;
        for (size_t f = fromFrame; 4 * f + 4 <= pcm_.size(); ++f) {
            int16_t l;
            std::memcpy(&l, pcm_.data() + 4 * f, 2);
            out.push_back(l);
        }
        return out;
    }

    uint32_t rate_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<bool> stopped_{false};
    bool finished_ = false; // Run has returned
    std::function<bool(const std::vector<uint8_t>&, double)> stopWhen_;
    std::vector<uint8_t> pcm_;
    size_t calls_ = 0;
    size_t badCalls_ = 0;
    Clock::time_point lastCall_;
    double burstStart_ = 0; // seconds since start
    double lastLag_ = 0;
    double maxBehind_ = 0; // sample frames the delivery ran behind wall time, at worst
    double maxAhead_ = 0;
    Clock::time_point start_;
    Clock::time_point stopAt_;
    Clock::duration returnedAfter_{};
};

// First frame index from which the left channel is clearly not silent; npos if never.
inline size_t FirstSound(const std::vector<uint8_t>& pcm) {
    for (size_t f = 0; 4 * f + 2 <= pcm.size(); ++f) {
        int16_t l;
        std::memcpy(&l, pcm.data() + 4 * f, 2);
        if (std::abs(int(l)) > 1000) {
            return f;
        }
    }
    return std::string::npos;
}

using testtools::ToneShare;

// Share of 100 ms blocks that are clearly the tone. A server stall longer than the pacing
// band is covered by silence (a short gap), so a loaded machine may spoil a block or two.
inline double ToneBlocks(const std::vector<int16_t>& x, double hz, uint32_t rate) {
    const size_t block = rate / 10;
    size_t blocks = 0;
    size_t tone = 0;
    for (size_t at = 0; at + block <= x.size(); at += block, ++blocks) {
        const std::vector<int16_t> part(x.begin() + at, x.begin() + at + block);
        tone += ToneShare(part, hz, rate) > 0.9;
    }
    return blocks == 0 ? 0.0 : double(tone) / blocks;
}

// Captures until one second of sound has come after the tone appeared.
inline bool OneSecondOfTone(const std::vector<uint8_t>& pcm, uint32_t rate) {
    const size_t first = FirstSound(pcm);
    return first != std::string::npos && pcm.size() / 4 >= first + rate + rate / 4;
}

// How far the delivered count may stray from wall time in a live run: one audio frame, as
// audio_pacer_tests proves exactly on an injected clock, plus 10 ms for a busy machine that
// delays the capture thread between its look at the clock and the delivery.
inline double LiveLagBound(uint32_t rate) {
    return 1024.0 + rate / 100.0;
}

inline DeviceProfile Profile(uint32_t rate) {
    DeviceProfile p{};
    p.samplerate = rate;
    p.samplesize = 16;
    return p;
}

} // namespace audiotest
