#include "platform/pulse/PulseMonitorRecorder.h"

#include "platform/DebugOutput.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

struct MainloopDeleter {
    void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextDeleter {
    void operator()(pa_context* c) const {
        pa_context_disconnect(c);
        pa_context_unref(c);
    }
};
struct StreamDeleter {
    void operator()(pa_stream* s) const {
        pa_stream_disconnect(s);
        pa_stream_unref(s);
    }
};
using MainloopPtr = std::unique_ptr<pa_mainloop, MainloopDeleter>;
using ContextPtr = std::unique_ptr<pa_context, ContextDeleter>;
using StreamPtr = std::unique_ptr<pa_stream, StreamDeleter>;
struct OperationDeleter {
    void operator()(pa_operation* o) const {
        pa_operation_cancel(o);
        pa_operation_unref(o);
    }
};
using OperationPtr = std::unique_ptr<pa_operation, OperationDeleter>;

constexpr const char* kClientName = "Orvella";

} // namespace

#if defined(__SANITIZE_THREAD__)
// Thread-sanitizer builds only. Every pipeline runs its own libpulse main loop on its own
// thread, but libpulse keeps process-wide lock-free free lists (pa_flist) of tag structs
// and packets, built on atomics in the uninstrumented library. A block one thread frees
// there and another takes again looks unsynchronised, so overlapping pipelines report
// "races" whose both sides are libpulse's own memcpy/recvmsg on those blocks. Its mutexes
// are published the same way (a block allocated on one thread, handed over through the
// library's own atomics, locked on its main-loop thread; seen through ALSA's pulse plugin).
// Only those functions are suppressed; our code's accesses stay checked. Weak, so that a test
// program with suppressions of its own defines the one list (and repeats these lines in it).
extern "C" __attribute__((weak)) const char* __tsan_default_suppressions() {
    return "race:pa_tagstruct_*\n"
           "race:pa_packet_*\n"
           "race:pa_iochannel_read_with_ancil_data\n"
           "race:pa_flist_*\n"
           "race:pa_mutex_*\n";
}
#endif

namespace {

// A client connection on a private, non-threaded main loop. The context is declared after
// the loop so it is disconnected before the loop goes.
struct Client {
    MainloopPtr loop;
    ContextPtr context;

    bool Connect() {
        loop.reset(pa_mainloop_new());
        if (!loop) {
            return false;
        }
        context.reset(pa_context_new(pa_mainloop_get_api(loop.get()), kClientName));
        return context &&
               pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    }

    // Runs the loop until `done` is true or the deadline passes; false on time-out or error.
    template <typename Done> bool RunUntil(Clock::time_point deadline, Done done) {
        while (!done()) {
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) {
                return false;
            }
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
            if (pa_mainloop_prepare(loop.get(), static_cast<int>(us)) < 0 ||
                pa_mainloop_poll(loop.get()) < 0 || pa_mainloop_dispatch(loop.get()) < 0) {
                return false;
            }
        }
        return true;
    }

    bool WaitReady(Clock::time_point deadline) {
        bool ready = false;
        const bool ok = RunUntil(deadline, [&] {
            const pa_context_state_t s = pa_context_get_state(context.get());
            ready = s == PA_CONTEXT_READY;
            return ready || !PA_CONTEXT_IS_GOOD(s);
        });
        return ok && ready;
    }
};

Clock::time_point DeadlineIn(int timeoutMs) {
    return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

class PulseMonitorRecorder final : public IPulseMonitorRecorder {
public:
    PulseMonitorRecorder(uint32_t rate, uint32_t fragmentBytes)
        : rate_(rate), fragmentBytes_(fragmentBytes) {}

    bool Start() { return client_.Connect(); }

    State Poll(const Deliver& deliver) override {
        if (state_ == State::Failed) {
            return state_;
        }
        // Dispatch whatever is pending, without blocking; bounded so a chatty server cannot
        // hold the audio thread.
        for (int i = 0; i < 64; ++i) {
            const int n = pa_mainloop_iterate(client_.loop.get(), 0, nullptr);
            if (n < 0) {
                return Fail("PulseAudio main loop failed\n");
            }
            if (n == 0) {
                break;
            }
        }
        const pa_context_state_t cs = pa_context_get_state(client_.context.get());
        if (!PA_CONTEXT_IS_GOOD(cs)) {
            return Fail("PulseAudio connection failed\n");
        }
        if (cs != PA_CONTEXT_READY) {
            return state_;
        }
        if (!stream_) {
            if (!lookup_) {
                // The monitor of the default sink, by its own name: PipeWire's pulse server
                // resolves @DEFAULT_MONITOR@ to the default source, which can be another
                // sink's monitor once the default sink has changed.
                lookup_.reset(pa_context_get_sink_info_by_name(client_.context.get(),
                                                               "@DEFAULT_SINK@", OnSinkInfo, this));
                if (!lookup_) {
                    lookupDone_ = true;
                }
            }
            if (!lookupDone_) {
                return state_;
            }
            if (!OpenStream()) {
                return Fail("PulseAudio record stream refused\n");
            }
        }
        const pa_stream_state_t ss = pa_stream_get_state(stream_.get());
        if (!PA_STREAM_IS_GOOD(ss)) {
            return Fail("PulseAudio record stream failed\n");
        }
        if (ss != PA_STREAM_READY) {
            return state_;
        }
        state_ = State::Recording;
        while (pa_stream_readable_size(stream_.get()) > 0) {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(stream_.get(), &data, &bytes) < 0) {
                return Fail("PulseAudio read failed\n");
            }
            if (bytes == 0) {
                break; // nothing queued after all
            }
            // data null with bytes > 0 is a hole: the server lost that span.
            deliver(static_cast<const uint8_t*>(data), static_cast<uint32_t>(bytes));
            pa_stream_drop(stream_.get());
        }
        return state_;
    }

private:
    static void OnSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* user) {
        auto* self = static_cast<PulseMonitorRecorder*>(user);
        try {
            if (eol != 0) {
                self->lookupDone_ = true; // also when no sink was found: the fallback name
            } else if (info != nullptr && info->monitor_source_name != nullptr) {
                self->monitor_ = info->monitor_source_name;
            }
        } catch (...) {
            self->lookupDone_ = true;
        }
    }

    bool OpenStream() {
        pa_sample_spec format{};
        format.format = PA_SAMPLE_S16LE;
        format.rate = rate_;
        format.channels = 2;
        stream_.reset(pa_stream_new(client_.context.get(), "Orvella capture", &format, nullptr));
        if (!stream_) {
            return false;
        }
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = static_cast<uint32_t>(-1);
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(-1);
        attr.fragsize = fragmentBytes_;
        return pa_stream_connect_record(stream_.get(), monitor_.c_str(), &attr,
                                        PA_STREAM_ADJUST_LATENCY) >= 0;
    }

    State Fail(const char* why) {
        if (state_ != State::Failed) {
            DebugOutput(why);
        }
        state_ = State::Failed;
        return state_;
    }

    const uint32_t rate_;
    const uint32_t fragmentBytes_;
    Client client_;
    std::string monitor_ = "@DEFAULT_MONITOR@";
    bool lookupDone_ = false;
    // After client_: released before the context goes.
    OperationPtr lookup_;
    StreamPtr stream_;
    State state_ = State::Connecting;
};

} // namespace

bool PulseServerAnswers(int timeoutMs) {
    Client client;
    return client.Connect() && client.WaitReady(DeadlineIn(timeoutMs));
}

uint32_t PulseDefaultSinkRate(int timeoutMs) {
    const auto deadline = DeadlineIn(timeoutMs);
    Client client;
    if (!client.Connect() || !client.WaitReady(deadline)) {
        return 0;
    }
    struct Query {
        bool done = false;
        uint32_t rate = 0;
    } query;
    // The sink's own rate, not the server's default sample format: the monitor runs at it.
    pa_operation* op = pa_context_get_sink_info_by_name(
        client.context.get(), "@DEFAULT_SINK@",
        [](pa_context*, const pa_sink_info* info, int eol, void* user) {
            auto* q = static_cast<Query*>(user);
            if (eol != 0) {
                q->done = true;
            } else if (info != nullptr) {
                q->rate = info->sample_spec.rate;
            }
        },
        &query);
    if (op == nullptr) {
        return 0;
    }
    const bool ok = client.RunUntil(deadline, [&] { return query.done; });
    pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok ? query.rate : 0;
}

std::unique_ptr<IPulseMonitorRecorder> CreatePulseMonitorRecorder(uint32_t rate,
                                                                  uint32_t fragmentBytes) {
    auto recorder = std::make_unique<PulseMonitorRecorder>(rate, fragmentBytes);
    if (!recorder->Start()) {
        return nullptr;
    }
    return recorder;
}
