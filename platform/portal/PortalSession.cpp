/*
 * Runs the desktop's ScreenCast portal exchange on its own thread, with a private D-Bus connection
 * and GLib main context. The thread reads the portal's version and cursor modes, then Negotiate
 * walks CreateSession, SelectSources, Start and OpenPipeWireRemote, each Request step waiting on
 * its Response signal. Success publishes the PipeWire descriptor, node and cursor mode under
 * mutex_ as Started; other threads read them through GetState, TakeStream and Reason. A kept
 * restore token is tried first and, when the portal no longer honours it, removed before the user
 * is asked. After a start the thread waits for the session's Closed signal or a stop.
 */
#include "platform/portal/PortalSession.h"

#include "platform/DebugOutput.h"
#include "platform/portal/RestoreTokenFile.h"
#include "platform/sync/ThreadEntry.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr const char* kPortalBus = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";

// SelectSources values.
constexpr uint32_t kSourceMonitor = 1;
constexpr uint32_t kCursorHidden = 1;
constexpr uint32_t kCursorEmbedded = 2;
constexpr uint32_t kCursorMetadata = 4;
constexpr uint32_t kPersistUntilRevoked = 2;
// persist_mode and restore_token are sent only to a portal reporting at least this version.
constexpr uint32_t kFirstVersionWithPersistence = 4;

constexpr int kCloseTimeoutMs = 3000;

// Request responses.
constexpr uint32_t kResponseSuccess = 0;
constexpr uint32_t kResponseCancelled = 1;

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;
struct GVariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;
struct GObjectUnref {
    void operator()(void* o) const { g_object_unref(o); }
};
using GDBusConnectionPtr = std::unique_ptr<GDBusConnection, GObjectUnref>;
using GUnixFDListPtr = std::unique_ptr<GUnixFDList, GObjectUnref>;
// Destroying detaches the source from its context, so a timer outliving WaitFor never fires on the
// flag it pointed to.
struct GSourceFree {
    void operator()(GSource* s) const {
        g_source_destroy(s);
        g_source_unref(s);
    }
};
using GSourcePtr = std::unique_ptr<GSource, GSourceFree>;
struct GFree {
    void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

// A null error still yields a message.
std::string Message(const GErrorPtr& e) {
    return e ? e->message : "unknown error";
}

// What a Request's Response signal brought.
struct Pending {
    bool done = false;
    // Starts as neither kResponseSuccess nor kResponseCancelled, so a Pending that no Response
    // filled never reads as success or as a refusal.
    uint32_t code = 2;
    GVariantPtr results;
};

void OnResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                GVariant* parameters, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    guint32 code = 2;
    GVariant* results = nullptr;
    // `@a{sv}` hands over a new reference to the results, which `pending->results` then owns;
    // `done` is set last, once code and results are in place.
    g_variant_get(parameters, "(u@a{sv})", &code, &results);
    pending->code = code;
    pending->results.reset(results);
    pending->done = true;
}

// `data` is the Bus's `closed` flag, which the WaitFor in Run watches.
void OnClosed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
              gpointer data) {
    *static_cast<bool*>(data) = true;
}

// Shared by every session of the process, so each request and session token it forms is distinct
// within the process.
std::atomic<uint32_t> g_tokenCounter{0};

// Why the exchange stopped, and the state that leaves the session in.
struct Failure {
    PortalSession::State state;
    std::string why;
};

// Returns false so a step can fail with a single `return Fail(...)`.
bool Fail(Failure& failure, PortalSession::State state, std::string why) {
    failure = {state, std::move(why)};
    return false;
}

} // namespace

// The thread's bus connection, what it knows about the portal, and the exchange's steps.
struct PortalSession::Bus {
    GMainContext* context = nullptr;
    GCancellable* cancel = nullptr; // cancelled by a stop: no call outlasts it
    GDBusConnectionPtr connection;
    std::string sender; // unique name as it appears in request paths
    uint32_t version = 0;
    uint32_t cursorModes = 0;
    std::string sessionPath;
    bool closed = false;
    guint closedSubscription = 0;

    // Runs before the members are destroyed, so the connection still exists when the Closed
    // subscription is removed.
    ~Bus() {
        if (closedSubscription != 0) {
            g_dbus_connection_signal_unsubscribe(connection.get(), closedSubscription);
        }
    }

    // A synchronous call on the private connection, cut short by `cancel`; on failure it returns
    // null and sets `error` to the method name and the GLib message, and on success leaves `error`
    // alone.
    GVariantPtr Call(const char* path, const char* iface, const char* method, GVariant* args,
                     const char* replyType, std::string& error, int timeoutMs) {
        GError* e = nullptr;
        GVariant* reply =
            g_dbus_connection_call_sync(connection.get(), kPortalBus, path, iface, method, args,
                                        replyType != nullptr ? G_VARIANT_TYPE(replyType) : nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, timeoutMs, cancel, &e);
        GErrorPtr err(e);
        if (reply == nullptr) {
            error = std::string(method) + ": " + Message(err);
        }
        return GVariantPtr(reply);
    }

    // Ends the portal session this connection opened, if any is still open. Before a new
    // session the portal's answer is awaited (bounded, and cut short by a stop): some portals
    // open no second dialog while the first session lives. After a stop it is not awaited
    // (a stop must not wait for the portal): the message only has to leave, which a flush
    // of the local socket bounds.
    void CloseSession() {
        // Nothing is sent when no session was opened or the portal already closed it; the path is
        // cleared either way, so a second call does nothing.
        if (!sessionPath.empty() && !closed) {
            if (!g_cancellable_is_cancelled(cancel)) {
                GError* e = nullptr;
                // The answer and any error are dropped: only the wait matters.
                GVariantPtr reply(g_dbus_connection_call_sync(
                    connection.get(), kPortalBus, sessionPath.c_str(), kSession, "Close", nullptr,
                    nullptr, G_DBUS_CALL_FLAGS_NONE, kCloseTimeoutMs, cancel, &e));
                GErrorPtr err(e);
            } else {
                GDBusMessage* message = g_dbus_message_new_method_call(
                    kPortalBus, sessionPath.c_str(), kSession, "Close");
                g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
                g_dbus_connection_send_message(connection.get(), message,
                                               G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
                g_object_unref(message);
                g_dbus_connection_flush_sync(connection.get(), nullptr, nullptr);
            }
        }
        sessionPath.clear();
    }

    uint32_t Property(const char* name) {
        std::string error;
        GVariantPtr reply =
            Call(kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", kScreenCast, name), "(v)", error, kCallTimeoutMs);
        // Any failure gives 0; a version of 0 then makes Negotiate skip every step and keep its
        // default failure.
        if (!reply) {
            return 0;
        }
        GVariant* inner = nullptr;
        g_variant_get(reply.get(), "(v)", &inner);
        GVariantPtr value(inner);
        return g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)
                   ? g_variant_get_uint32(value.get())
                   : 0;
    }

    // Waits, iterating the thread's context, until `done` or a stop; `timeoutMs` < 0: no
    // bound but the stop.
    bool WaitFor(const bool& done, std::stop_token& stop, int timeoutMs) {
        GSourcePtr timer;
        bool expired = false;
        // A negative timeout attaches no timer, so only `done` or a stop end the wait.
        if (timeoutMs >= 0) {
            timer.reset(g_timeout_source_new(static_cast<guint>(timeoutMs)));
            g_source_set_callback(
                timer.get(),
                [](gpointer flag) -> gboolean {
                    *static_cast<bool*>(flag) = true;
                    return G_SOURCE_REMOVE;
                },
                &expired, nullptr);
            g_source_attach(timer.get(), context);
        }
        // Each iteration blocks until a source on the thread's context is ready: a signal, the
        // timer, or the wakeup sent by the stop callback in Run.
        while (!done && !expired && !stop.stop_requested()) {
            g_main_context_iteration(context, TRUE);
        }
        // True only when the answer came; an expiry and a stop both give false.
        return done;
    }

    // Calls a method that answers through a Request object and waits for its Response.
    // The arguments are `leading` (floating references, taken) followed by `options`.
    bool Request(const char* method, std::initializer_list<GVariant*> leading,
                 GVariantBuilder& options, std::stop_token& stop, int timeoutMs, Pending& pending,
                 std::string& error) {
        char token[32];
        std::snprintf(token, sizeof token, "ov%u", ++g_tokenCounter);
        // The path the portal will give this Request, formed from the sender name and a fresh
        // token, so the Response can be subscribed to before the call.
        const std::string path = std::string(kPortalPath) + "/request/" + sender + "/" + token;
        // Subscribed before the call: the answer may come before the call returns.
        const guint subscription = g_dbus_connection_signal_subscribe(
            connection.get(), kPortalBus, kRequest, "Response", path.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, OnResponse, &pending, nullptr);
        // The token goes into the options so that the portal uses this path.
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token));
        std::vector<GVariant*> children(leading);
        children.push_back(g_variant_builder_end(&options));
        // The tuple takes the floating leading values and the finished options, and the call takes
        // the floating tuple.
        GVariant* args = g_variant_new_tuple(children.data(), children.size());
        GVariantPtr reply =
            Call(kPortalPath, kScreenCast, method, args, "(o)", error, kCallTimeoutMs);
        bool answered = false;
        if (reply) {
            // The Response is awaited only when the call itself returned; a missing answer, but
            // not a stop, is named in `error`.
            answered = WaitFor(pending.done, stop, timeoutMs);
            if (!answered && !stop.stop_requested()) {
                error = std::string(method) + ": no answer";
            }
        }
        // The subscription is removed on every path, so a late Response cannot write into a
        // `pending` that has left scope.
        g_dbus_connection_signal_unsubscribe(connection.get(), subscription);
        return answered;
    }

    // The exchange's steps in order; each returns false with `failure` filled in.

    // CreateSession: keeps the session's path and listens for its Closed signal.
    bool CreateSession(std::stop_token& stop, Failure& failure) {
        Pending created;
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        char sessionToken[32];
        // Drawn from the same counter as the request tokens, with its own prefix.
        std::snprintf(sessionToken, sizeof sessionToken, "ovsession%u", ++g_tokenCounter);
        g_variant_builder_add(&options, "{sv}", "session_handle_token",
                              g_variant_new_string(sessionToken));
        if (!Request("CreateSession", {}, options, stop, kRequestTimeoutMs, created, failure.why)) {
            return Fail(failure, State::Failed, failure.why);
        }
        if (created.code != kResponseSuccess) {
            return Fail(failure, State::Failed, "CreateSession refused");
        }
        const gchar* handle = nullptr;
        if (!g_variant_lookup(created.results.get(), "session_handle", "&s", &handle)) {
            return Fail(failure, State::Failed, "CreateSession: no session handle");
        }
        sessionPath = handle;
        closed = false;
        // A previous Negotiate's subscription is dropped first; `closed` was reset above so that
        // the earlier session's end does not end this one.
        if (closedSubscription != 0) {
            g_dbus_connection_signal_unsubscribe(connection.get(), closedSubscription);
        }
        closedSubscription = g_dbus_connection_signal_subscribe(
            connection.get(), kPortalBus, kSession, "Closed", sessionPath.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, OnClosed, &closed, nullptr);
        return true;
    }

    // SelectSources: one monitor, the given pointer mode, kept until revoked where the
    // portal can (with the restore token, if any).
    bool SelectSources(uint32_t cursor, const std::string& token, std::stop_token& stop,
                       Failure& failure) {
        Pending selected;
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kSourceMonitor));
        g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
        // cursor_mode is sent only when the portal reports some available mode, which also covers
        // a portal whose property could not be read.
        if (cursorModes != 0) {
            g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(cursor));
        }
        if (version >= kFirstVersionWithPersistence) {
            g_variant_builder_add(&options, "{sv}", "persist_mode",
                                  g_variant_new_uint32(kPersistUntilRevoked));
            if (!token.empty()) {
                g_variant_builder_add(&options, "{sv}", "restore_token",
                                      g_variant_new_string(token.c_str()));
            }
        }
        // No timeout: a portal may show its dialog at this step, and only the user or a stop ends
        // the wait.
        if (!Request("SelectSources", {g_variant_new_object_path(sessionPath.c_str())}, options,
                     stop, -1, selected, failure.why)) {
            return Fail(failure, State::Failed, failure.why);
        }
        if (selected.code != kResponseSuccess) {
            // A cancelled response counts as the user's refusal, any other non-success code as a
            // failure.
            return Fail(failure,
                        selected.code == kResponseCancelled ? State::Refused : State::Failed,
                        "SelectSources answered " + std::to_string(selected.code));
        }
        return true;
    }

    // Start: where a dialog shows, this waits for the user's answer (or a stop). Gives the
    // stream's node and the new restore token ("" when the portal sent none).
    bool Start(std::stop_token& stop, uint32_t& node, std::string& restoreToken, Failure& failure) {
        Pending answer;
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        if (!Request("Start",
                     {g_variant_new_object_path(sessionPath.c_str()), g_variant_new_string("")},
                     options, stop, -1, answer, failure.why)) {
            return Fail(failure, State::Failed, failure.why);
        }
        if (answer.code != kResponseSuccess) {
            return Fail(failure, answer.code == kResponseCancelled ? State::Refused : State::Failed,
                        "Start answered " + std::to_string(answer.code));
        }
        GVariantPtr streams(
            g_variant_lookup_value(answer.results.get(), "streams", G_VARIANT_TYPE("a(ua{sv})")));
        if (!streams || g_variant_n_children(streams.get()) == 0) {
            return Fail(failure, State::Failed, "Start: no stream");
        }
        GVariant* properties = nullptr;
        // Only the first stream is used; its node id is read and its properties dropped.
        g_variant_get_child(streams.get(), 0, "(u@a{sv})", &node, &properties);
        GVariantPtr props(properties);
        const gchar* token = nullptr;
        // The restore token is optional: restoreToken stays empty when the portal sends none, and
        // Negotiate then writes nothing.
        if (g_variant_lookup(answer.results.get(), "restore_token", "&s", &token) &&
            token != nullptr) {
            restoreToken = token;
        }
        return true;
    }

    // OpenPipeWireRemote: a descriptor of a PipeWire connection that sees only this stream.
    bool OpenRemote(UniqueFd& fd, Failure& failure) {
        GError* e = nullptr;
        GUnixFDList* fdsOut = nullptr;
        GVariantBuilder none;
        g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
        // The descriptor comes in a Unix fd list beside the reply, which carries only its index.
        GVariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
            connection.get(), kPortalBus, kPortalPath, kScreenCast, "OpenPipeWireRemote",
            g_variant_new("(oa{sv})", sessionPath.c_str(), &none), G_VARIANT_TYPE("(h)"),
            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fdsOut, cancel, &e));
        GErrorPtr err(e);
        GUnixFDListPtr fds(fdsOut);
        if (!reply || !fds) {
            return Fail(failure, State::Failed, "OpenPipeWireRemote: " + Message(err));
        }
        gint32 index = -1;
        g_variant_get(reply.get(), "(h)", &index);
        // g_unix_fd_list_get returns a duplicate the caller owns, so the UniqueFd stays valid
        // after the list is released.
        fd = UniqueFd(g_unix_fd_list_get(fds.get(), index, &e));
        err.reset(e);
        if (!fd.Valid()) {
            return Fail(failure, State::Failed, "OpenPipeWireRemote: " + Message(err));
        }
        return true;
    }
};

PortalSession::PortalSession(std::string tokenFile)
    : tokenFile_(std::move(tokenFile)), context_(g_main_context_new()) {
    // The thread starts at once; `context_` exists before it because Run pushes it as the thread's
    // default. The second handler given to RunThread marks the session Failed.
    thread_ = std::jthread([this](std::stop_token stop) {
        RunThread(
            "ov-portal", [&] { Run(stop); },
            [this] { Finish(State::Failed, "portal thread failed"); });
    });
}

PortalSession::~PortalSession() {
    // The stop triggers the callback in Run, which cancels a call under way and wakes the context,
    // so the join does not wait for an open dialog.
    thread_.request_stop();
    if (thread_.joinable()) {
        thread_.join();
    }
    // The context is released only after the thread that uses it has ended.
    g_main_context_unref(context_);
}

PortalSession::State PortalSession::GetState() const {
    std::lock_guard lock(mutex_);
    return state_;
}

bool PortalSession::TakeStream(UniqueFd& fd, uint32_t& node, bool& cursorMetadata) {
    std::lock_guard lock(mutex_);
    if (state_ != State::Started || !fd_.Valid()) {
        return false;
    }
    // The descriptor is moved out, so a second call returns false: one stream per session.
    fd = std::move(fd_);
    node = node_;
    cursorMetadata = cursorMetadata_;
    return true;
}

std::string PortalSession::Reason() const {
    std::lock_guard lock(mutex_);
    return reason_;
}

void PortalSession::Finish(State state, const std::string& reason) {
    std::lock_guard lock(mutex_);
    state_ = state;
    reason_ = reason;
}

void PortalSession::Run(std::stop_token stop) {
    // Pushed as the thread default so that signal subscriptions made on this thread dispatch on
    // `context_`, which WaitFor iterates.
    g_main_context_push_thread_default(context_);
    std::unique_ptr<GCancellable, GObjectUnref> cancel(g_cancellable_new());
    // A stop wakes the context wherever the thread waits in it, and cancels a call under way.
    std::stop_callback wake(stop, [this, &cancel] {
        g_cancellable_cancel(cancel.get());
        g_main_context_wakeup(context_);
    });
    Bus bus;
    bus.context = context_;
    bus.cancel = cancel.get();
    {
        GError* e = nullptr;
        GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e));
        GErrorPtr err(e);
        if (address) {
            // A private connection: its signals reach this thread's context only.
            bus.connection.reset(g_dbus_connection_new_for_address_sync(
                address.get(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, cancel.get(), &e));
            err.reset(e);
        }
        // Without a connection the session ends as Failed at once, with the GLib message as the
        // reason.
        if (!bus.connection) {
            Finish(State::Failed, "no session bus: " + Message(err));
            g_main_context_pop_thread_default(context_);
            return;
        }
    }
    g_dbus_connection_set_exit_on_close(bus.connection.get(), FALSE);
    // Worked out: a unique name ":1.42" becomes ":1_42" here and "1_42" below, the form it takes
    // in request paths.
    std::string unique = g_dbus_connection_get_unique_name(bus.connection.get());
    for (char& c : unique) {
        c = c == '.' ? '_' : c;
    }
    bus.sender = unique.substr(1);
    // Both properties read as 0 when the portal is missing or does not report them.
    bus.version = bus.Property("version");
    bus.cursorModes = bus.Property("AvailableCursorModes");

    // A token is tried only when the portal can persist and the file holds one.
    bool useToken =
        bus.version >= kFirstVersionWithPersistence && !RestoreTokenFile(tokenFile_).Read().empty();
    State failedAs = State::Failed;
    std::string why;
    bool started = Negotiate(bus, stop, useToken, failedAs, why);
    // The retry follows only a token run that failed outright; a refusal or a stop is final.
    if (!started && useToken && failedAs == State::Failed && !stop.stop_requested()) {
        // A token the portal no longer honours: ask the user instead. The state stays Asking
        // meanwhile: a watcher that saw Failed would give the session up and cut the retry.
        DebugOutput("Screen-sharing permission not restored; asking again\n");
        // The stale token is removed first, so a later session does not try it again.
        std::remove(tokenFile_.c_str());
        bus.CloseSession();
        started = Negotiate(bus, stop, false, failedAs, why);
    }
    // After a stop no end state is recorded.
    if (!started && !stop.stop_requested()) {
        Finish(failedAs, why);
    }
    if (started) {
        // A started session stays open until the portal sends Closed or a stop comes; only the
        // former marks it Closed.
        bus.WaitFor(bus.closed, stop, -1);
        if (bus.closed) {
            DebugOutput("Screen sharing ended by the desktop\n");
            Finish(State::Closed, "the desktop ended the session");
        }
    }
    // Reached on every path once a connection exists; after a stop, CloseSession sends Close
    // without waiting for the answer.
    bus.CloseSession();
    g_main_context_pop_thread_default(context_);
}

bool PortalSession::Negotiate(Bus& bus, std::stop_token& stop, bool useToken, State& failedAs,
                              std::string& why) {
    // The default failure stands when `bus.version` is 0, because no step then runs.
    Failure failure{State::Failed, "no ScreenCast portal on the session bus"};
    // The pointer embedded where offered, else as metadata.
    const uint32_t cursor = (bus.cursorModes & kCursorEmbedded)   ? kCursorEmbedded
                            : (bus.cursorModes & kCursorMetadata) ? kCursorMetadata
                                                                  : kCursorHidden;
    // The token is read again here; empty means none is sent.
    const std::string token = useToken ? RestoreTokenFile(tokenFile_).Read() : std::string();
    std::string newToken;
    uint32_t node = 0;
    UniqueFd fd;
    // The steps run in order and the chain stops at the first false, whose `failure` then holds
    // the state and the reason.
    const bool started = bus.version != 0 && bus.CreateSession(stop, failure) &&
                         bus.SelectSources(cursor, token, stop, failure) &&
                         bus.Start(stop, node, newToken, failure) && bus.OpenRemote(fd, failure);
    // A new token is kept even when a later step failed; the warning is left out when no token
    // file was set, since then nothing is meant to be kept.
    if (!newToken.empty() && !RestoreTokenFile(tokenFile_).Write(newToken) && !tokenFile_.empty()) {
        DebugOutput("Cannot keep the screen-sharing permission\n");
    }
    if (!started) {
        failedAs = failure.state;
        why = failure.why;
        return false;
    }
    // Everything a watcher reads is published together under the lock, with Started set and the
    // reason cleared.
    std::lock_guard lock(mutex_);
    fd_ = std::move(fd);
    node_ = node;
    cursorMetadata_ = cursor == kCursorMetadata;
    state_ = State::Started;
    reason_.clear();
    return true;
}
