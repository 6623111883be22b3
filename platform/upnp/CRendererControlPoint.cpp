/*
 * Discovers UPnP media renderers and pushes one stream at a time to a chosen renderer, through
 * GUPnP on the device host's GLib thread. The public methods of CRendererControlPoint post or run
 * closures on that loop, and Glib's members are worked on inside those closures. A push goes
 * GetProtocolInfo, planner, LastChange subscription, SetAVTransportURI, Play, then volume queries
 * and polling. Each step is an asynchronous call whose answer is checked against the session id,
 * so an answer meant for a replaced session is dropped. Published renderer lists and statuses are
 * copied under a mutex for readers on other threads.
 */
#include "platform/upnp/CRendererControlPoint.h"

#include "platform/DebugOutput.h"
#include "platform/sysinfo/SysInfo.h"
#include "platform/upnp/CUPnPDeviceHost.h"
#include "platform/upnp/GlibSide.h"
#include "platform/upnp/GlibThread.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kRendererType = "urn:schemas-upnp-org:device:MediaRenderer:1";
constexpr const char* kAvTransport = "urn:schemas-upnp-org:service:AVTransport:1";
constexpr const char* kConnectionManager = "urn:schemas-upnp-org:service:ConnectionManager:1";
constexpr const char* kRenderingControl = "urn:schemas-upnp-org:service:RenderingControl:1";

// How long the owner's thread waits for the GLib thread to start or stop us.
constexpr std::chrono::milliseconds kGlibWait = 10s;
// Without an event for this long, the transport state is asked for.
constexpr std::chrono::milliseconds kPollInterval = 3s;
// The same 3 s as kPollInterval, in the unit that GLib timeout sources take.
constexpr guint kPollIntervalMs = 3000;
// How long the push waits for the first event of its subscription before it sends the URI
// anyway. Waiting keeps SUBSCRIBE and the first action apart: gmediarender 0.1 aborts when
// its initial event and an action meet (its LastChange collector is not thread-safe).
constexpr guint kFirstEventWaitMs = 2000;
// A renderer still not playing this long after Play has failed to.
constexpr std::chrono::milliseconds kStartLimit = 30s;
// At shutdown, how long the renderer gets to answer Stop.
constexpr std::chrono::milliseconds kStopWait = 3s;
// Bound on remembered SSDP senders (a flood of made-up locations must not grow it).
constexpr size_t kMaxSources = 512;

// UPnP errors after which SetAVTransportURI is sent again without metadata: 714 illegal MIME
// type, 402 invalid args, 500 (some answer with a bare HTTP 500), 716 resource not found.
bool RetryWithoutMetadata(const GError* error) {
    if (error == nullptr) {
        return false;
    }
    if (error->domain == GUPNP_CONTROL_ERROR) {
        return error->code == 714 || error->code == 402 || error->code == 500 || error->code == 716;
    }
    // A bare HTTP 500 arrives as a server-side error rather than a UPnP fault, hence the second
    // domain check.
    return error->domain == GUPNP_SERVER_ERROR &&
           error->code == GUPNP_SERVER_ERROR_INTERNAL_SERVER_ERROR;
}

// No answer at all, the connection dropped half-way: a renderer that crashed and is being
// started again does this. A SOAP fault or an HTTP error is a live renderer's answer.
bool ConnectionDropped(const GError* error) {
    if (error == nullptr || error->domain == GUPNP_CONTROL_ERROR) {
        return false;
    }
    // An error from any domain other than control or server, such as an I/O error, counts as
    // dropped, as does GUPnP's catch-all server error.
    return error->domain != GUPNP_SERVER_ERROR || error->code == GUPNP_SERVER_ERROR_OTHER;
}

// A push whose renderer dropped the connection starts over this often, this far apart.
constexpr int kMaxPushRestarts = 3;
constexpr unsigned kPushRestartDelayMs = 3000;

std::string Describe(const GError* error) {
    if (error == nullptr) {
        return "no answer";
    }
    if (error->domain == GUPNP_CONTROL_ERROR) {
        return "UPnP error " + std::to_string(error->code) + " " + error->message;
    }
    return error->message;
}

std::string Text(const char* s) {
    return s != nullptr ? s : "";
}

std::string TakeText(char* s) {
    GCharPtr owned(s);
    return Text(owned.get());
}

std::string Dotted(uint32_t a) {
    in_addr in{};
    in.s_addr = htonl(a);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

// The host part of "http://A.B.C.D[:port]/...": empty when it is not an IPv4 literal.
std::string UrlHost(const std::string& url) {
    constexpr std::string_view kScheme = "http://";
    if (url.compare(0, kScheme.size(), kScheme) != 0) {
        return {};
    }
    std::string host = url.substr(kScheme.size());
    host = host.substr(0, host.find_first_of(":/?#"));
    in_addr parsed{};
    return inet_pton(AF_INET, host.c_str(), &parsed) == 1 ? host : std::string();
}

} // namespace

// ---- the GLib thread's state --------------------------------------------------------------

struct CRendererControlPoint::Glib {
    // A renderer admitted to the list, together with the proxy reference through which its
    // services are reached.
    struct Entry {
        RendererInfo info;
        GPtr<GUPnPDeviceProxy> proxy;
    };
    // One push to one renderer, replaced or reset whenever a push starts, stops or ends, and
    // identified by id so that late answers can tell it is no longer current.
    struct Session {
        uint64_t id = 0;
        RendererInfo info;
        GPtr<GUPnPServiceProxy> cm, avt, rc;
        PushPlan plan;
        PlaybackStatus status;
        bool notifying = false; // LastChange handler added
        bool retried = false;   // SetAVTransportURI sent again without metadata
        bool uriSent = false;   // SetAVTransportURI sent (the first time)
        bool played = false;    // Play answered
        bool sawActivity = false;
        int restarts = 0; // times this push started over after a dropped connection
        // Time of the last LastChange event, or of the subscription start; Poll skips
        // GetTransportInfo while it is recent.
        Clock::time_point lastEvent;
        Clock::time_point playAnswered;
        // Timeout sources owned by the session, one reference each, destroyed by StopSession.
        GSource* poll = nullptr;
        GSource* firstEventWait = nullptr;
    };
    // What an action's answer carries to its continuation: ok only when both the call and the
    // reading of every requested out-argument succeeded.
    struct CallResult {
        bool ok = false;
        GErrorPtr error;
        std::map<std::string, std::string> outs;
    };
    using Then = std::function<void(CallResult&)>;
    // Heap-allocated per call and freed in OnCallDone; alive is a copy of the shared flag, so the
    // answer can learn that Glib has shut down without touching it.
    struct PendingCall {
        Glib* glib;
        std::shared_ptr<bool> alive;
        GUPnPServiceProxyAction* action;
        std::vector<std::string> outs;
        Then then;
    };

    explicit Glib(CRendererControlPoint& o) : owner(o) {}

    bool Start(std::string* why);
    void Shutdown();
    void OnSsdpMessage(const char* from, SoupMessageHeaders* headers);
    void OnAvailable(GUPnPDeviceProxy* proxy);
    void OnUnavailable(GUPnPDeviceProxy* proxy);
    bool Admit(GUPnPDeviceInfo* info, RendererInfo* out, std::string* why);
    void PublishList();

    void Call(GUPnPServiceProxy* proxy, const char* name,
              const std::vector<std::pair<const char*, std::string>>& ins,
              std::vector<std::string> outs, Then then);
    static void OnCallDone(GObject* source, GAsyncResult* result, gpointer data);

    void StartPush(const std::string& udn, int restarts = 0);
    // The renderer dropped the connection: the push starts over after a pause, a bounded
    // number of times. False when it has used them up.
    bool RestartPush(uint64_t id);
    void CancelRestart();
    void AfterProtocolInfo(uint64_t id, const std::string& sinks);
    void SendUri(uint64_t id, const std::string& metadata);
    void SendUriOnce(uint64_t id); // the first SetAVTransportURI, after the first event
    void SendPlay(uint64_t id);
    void QueryVolume(uint64_t id);
    void OnTransportState(uint64_t id, const std::string& state, bool fromEvent);
    void Poll();
    void StopSession(bool tellRenderer);
    void EndSession(PlaybackState state, const std::string& why);
    void Changed(); // publishes the session's status
    // Null when id belongs to a session that has since been replaced or stopped; the continuations
    // of session calls check this before anything else.
    Session* Current(uint64_t id) { return session && session->id == id ? session.get() : nullptr; }
    void SetVolume(int percent);
    void SetMute(bool muted);

    CRendererControlPoint& owner;
    // Shared with each PendingCall and set false in Shutdown, so answers arriving afterwards
    // return before touching this object.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    GPtr<GUPnPContext> context;
    GPtr<GUPnPControlPoint> cp;
    gulong ssdpHandler = 0;
    std::string interfaceName;
    // Filled from every SSDP message before the control point acts on it, and cleared all at once
    // when it reaches kMaxSources.
    std::map<std::string, std::string> sourceOfLocation; // SSDP LOCATION -> sender
    std::map<std::string, Entry> renderers;              // by UDN
    std::vector<IRendererListener*> listeners;
    std::unique_ptr<Session> session;
    // Published by Changed when there is no session, so a final Failed or Ended status is repeated
    // rather than replaced.
    PlaybackStatus last; // the last status published
    uint64_t nextSession = 0;
    // Calls sent but not yet answered; Shutdown iterates the loop until this falls to zero or the
    // Stop wait runs out.
    int outstanding = 0;
    // A pending restart timer, with the udn and attempt number that StartPush will get when it
    // fires; CancelRestart drops it.
    GSource* restart = nullptr; // a push waiting to start over
    std::string restartUdn;
    int restartCount = 0;
    // Passed to every action call and cancelled in Shutdown, ending calls still in flight.
    GPtr<GCancellable> cancel{g_cancellable_new()};
};

namespace {

using Glib = CRendererControlPoint::Glib;

// GLib signal handlers are C callbacks, so each trampoline catches exceptions itself: none may
// cross GLib's C frames.
void OnSsdp(GSSDPClient*, const char* from, guint, gint, SoupMessageHeaders* headers,
            gpointer data) {
    try {
        static_cast<Glib*>(data)->OnSsdpMessage(from, headers);
    } catch (...) {
        DebugOutput("Control point: an SSDP message failed with an exception\n");
    }
}

void OnProxyAvailable(GUPnPControlPoint*, GUPnPDeviceProxy* proxy, gpointer data) {
    try {
        static_cast<Glib*>(data)->OnAvailable(proxy);
    } catch (...) {
        DebugOutput("Control point: a new renderer failed with an exception\n");
    }
}

void OnProxyUnavailable(GUPnPControlPoint*, GUPnPDeviceProxy* proxy, gpointer data) {
    try {
        static_cast<Glib*>(data)->OnUnavailable(proxy);
    } catch (...) {
        DebugOutput("Control point: a leaving renderer failed with an exception\n");
    }
}

void OnLastChange(GUPnPServiceProxy*, const char*, GValue* value, gpointer data) {
    try {
        auto* glib = static_cast<Glib*>(data);
        if (glib->session && value != nullptr && G_VALUE_HOLDS_STRING(value)) {
            const std::string state = TransportStateOfLastChange(Text(g_value_get_string(value)));
            glib->session->lastEvent = Clock::now();
            // Any LastChange counts as the first event: it releases the held SetAVTransportURI,
            // which SendUriOnce sends once per session, even when the event carries no transport
            // state.
            glib->SendUriOnce(glib->session->id);
            if (!state.empty()) {
                glib->OnTransportState(glib->session->id, state, true);
            }
        }
    } catch (...) {
        DebugOutput("Control point: an AVTransport event failed with an exception\n");
    }
}

// Fires kFirstEventWaitMs after subscribing; if an event has already sent the URI, SendUriOnce
// does nothing.
gboolean OnFirstEventWait(gpointer data) {
    try {
        auto* glib = static_cast<Glib*>(data);
        if (glib->session) {
            glib->SendUriOnce(glib->session->id);
        }
    } catch (...) {
        DebugOutput("Control point: starting a push failed with an exception\n");
    }
    return G_SOURCE_REMOVE;
}

gboolean OnPollTimer(gpointer data) {
    try {
        static_cast<Glib*>(data)->Poll();
    } catch (...) {
        DebugOutput("Control point: polling the renderer failed with an exception\n");
    }
    // Returning CONTINUE keeps the poll repeating until StopSession destroys the source.
    return G_SOURCE_CONTINUE;
}

GPtr<GUPnPServiceProxy> ServiceOf(GUPnPDeviceProxy* proxy, const char* type) {
    GUPnPServiceInfo* info = gupnp_device_info_get_service(GUPNP_DEVICE_INFO(proxy), type);
    // The service info is a new reference that GPtr takes over; a device without that service type
    // gives a null pointer.
    return GPtr<GUPnPServiceProxy>(info != nullptr ? GUPNP_SERVICE_PROXY(info) : nullptr);
}

} // namespace

bool Glib::Start(std::string* why) {
    // Takes its own reference to the host's context, so resetting it in Shutdown releases only
    // this one.
    context.reset(GUPNP_CONTEXT(g_object_ref(owner.host_.glib_->context.get())));
    interfaceName = owner.host_.interface_.name;
    // Connected before the control point's browser exists, so the sender is known by the
    // time the browser acts on the message.
    ssdpHandler = g_signal_connect(context.get(), "message-received", G_CALLBACK(OnSsdp), this);
    // The control point limits SSDP results to the MediaRenderer device type.
    cp.reset(gupnp_control_point_new(context.get(), kRendererType));
    if (!cp) {
        *why = "no control point";
        return false;
    }
    g_signal_connect(cp.get(), "device-proxy-available", G_CALLBACK(OnProxyAvailable), this);
    g_signal_connect(cp.get(), "device-proxy-unavailable", G_CALLBACK(OnProxyUnavailable), this);
    // Activating the browser starts the SSDP search; device-proxy-available then fires for each
    // renderer found.
    gssdp_resource_browser_set_active(GSSDP_RESOURCE_BROWSER(cp.get()), TRUE);
    return true;
}

void Glib::Shutdown() {
    CancelRestart();
    // A renderer that answered Play is told to Stop, and the loop is iterated here because
    // Shutdown runs on the GLib thread itself: waiting any other way would block the very answer
    // it waits for.
    if (session && session->played) {
        StopSession(true);
        const auto deadline = Clock::now() + kStopWait;
        GMainContext* own = g_main_context_get_thread_default();
        while (outstanding > 0 && Clock::now() < deadline) {
            if (!g_main_context_iteration(own, FALSE)) {
                // Sleeps 1 ms when nothing was ready, instead of spinning.
                std::this_thread::sleep_for(1ms);
            }
        }
    } else if (session) {
        StopSession(false);
    }
    *alive = false; // answers still on their way find nobody
    // Cancelling after alive is cleared means the cancelled completions find the flag false and
    // return.
    g_cancellable_cancel(cancel.get());
    if (cp) {
        // Disconnects every handler this object attached to the control point, both proxy signals
        // included.
        g_signal_handlers_disconnect_by_data(cp.get(), this);
        gssdp_resource_browser_set_active(GSSDP_RESOURCE_BROWSER(cp.get()), FALSE);
    }
    if (ssdpHandler != 0) {
        g_signal_handler_disconnect(context.get(), ssdpHandler);
        ssdpHandler = 0;
    }
    renderers.clear();
    cp.reset();
    context.reset();
    listeners.clear();
}

void Glib::OnSsdpMessage(const char* from, SoupMessageHeaders* headers) {
    const char* location =
        headers != nullptr ? soup_message_headers_get_one(headers, "Location") : nullptr;
    if (from == nullptr || location == nullptr) {
        return;
    }
    // Clears everything at the cap rather than evicting one entry; a location missing from the map
    // only skips Admit's sender check.
    if (sourceOfLocation.size() >= kMaxSources) {
        sourceOfLocation.clear();
    }
    // A later message for the same location replaces its sender.
    sourceOfLocation[location] = from;
}

bool Glib::Admit(GUPnPDeviceInfo* info, RendererInfo* out, std::string* why) {
    const std::string location = Text(gupnp_device_info_get_location(info));
    const std::string host = UrlHost(location);
    if (host.empty()) {
        *why = "its description is not at an IPv4 address: " + location;
        return false;
    }
    auto source = sourceOfLocation.find(location);
    // A known sender must match the description's host; a location never seen in an SSDP message,
    // for instance after the map was cleared, passes this check.
    if (source != sourceOfLocation.end() && source->second != host) {
        *why = "announced by " + source->second + " with a description on " + host;
        return false;
    }
    // Only renderers on a subnet of the interface Orvella serves.
    in_addr parsed{};
    // Cannot fail here: UrlHost has already accepted the text as an IPv4 literal.
    inet_pton(AF_INET, host.c_str(), &parsed);
    const uint32_t remote = ntohl(parsed.s_addr);
    std::string local;
    for (const Ipv4Address& row : GetIpv4AddressTable()) {
        if (row.interfaceName == interfaceName && (row.address & row.mask) == (remote & row.mask)) {
            local = Dotted(row.address);
            break;
        }
    }
    if (local.empty()) {
        *why = host + " is not on a subnet of " + interfaceName;
        return false;
    }
    GList* services = gupnp_device_info_list_services(info);
    bool ok = true;
    for (GList* l = services; l != nullptr; l = l->next) {
        // list_services returns new references; wrapping each in GPtr releases it, and g_list_free
        // then frees only the list cells.
        GPtr<GUPnPServiceInfo> service(GUPNP_SERVICE_INFO(l->data));
        for (std::string url :
             {TakeText(gupnp_service_info_get_control_url(service.get())),
              TakeText(gupnp_service_info_get_event_subscription_url(service.get()))}) {
            // Once one URL fails, the loop keeps going only to release the remaining services, and
            // why keeps the first bad URL.
            if (ok && !url.empty() && !UrlHostIs(url, host)) {
                *why = "a service URL points at another host: " + url;
                ok = false;
            }
        }
    }
    g_list_free(services);
    if (!ok) {
        return false;
    }
    out->udn = Text(gupnp_device_info_get_udn(info));
    out->friendlyName = TakeText(gupnp_device_info_get_friendly_name(info));
    out->manufacturer = TakeText(gupnp_device_info_get_manufacturer(info));
    out->modelName = TakeText(gupnp_device_info_get_model_name(info));
    out->iconUrl = TakeText(gupnp_device_info_get_icon_url(info, nullptr, -1, -1, -1, FALSE,
                                                           nullptr, nullptr, nullptr, nullptr));
    out->address = host;
    out->localAddress = local;
    GList* types = gupnp_device_info_list_service_types(info);
    for (GList* l = types; l != nullptr; l = l->next) {
        // Each string is handed to TakeText, and g_list_free then frees only the list cells.
        out->services.push_back(TakeText(static_cast<char*>(l->data)));
    }
    g_list_free(types);
    // A renderer without a friendly name is listed by its UDN.
    if (out->friendlyName.empty()) {
        out->friendlyName = out->udn;
    }
    // A device without a UDN is refused with why left empty.
    return !out->udn.empty();
}

void Glib::OnAvailable(GUPnPDeviceProxy* proxy) {
    RendererInfo info;
    std::string why;
    if (!Admit(GUPNP_DEVICE_INFO(proxy), &info, &why)) {
        DebugOutputF("Control point: renderer refused: %s\n", why.c_str());
        return;
    }
    DebugOutputF("Control point: renderer %s at %s\n", info.Label().c_str(), info.address.c_str());
    std::string udn = info.udn;
    // An announcement for a UDN already listed replaces its info and proxy.
    renderers[udn] =
        Entry{std::move(info), GPtr<GUPnPDeviceProxy>(GUPNP_DEVICE_PROXY(g_object_ref(proxy)))};
    PublishList();
}

void Glib::OnUnavailable(GUPnPDeviceProxy* proxy) {
    const std::string udn = Text(gupnp_device_info_get_udn(GUPNP_DEVICE_INFO(proxy)));
    auto it = renderers.find(udn);
    if (it == renderers.end()) {
        return;
    }
    DebugOutputF("Control point: renderer %s left\n", it->second.info.Label().c_str());
    renderers.erase(it);
    // The session's renderer leaving ends the push as Ended, not Failed.
    if (session && session->info.udn == udn) {
        EndSession(PlaybackState::Ended, "it left the network");
    }
    PublishList();
}

void Glib::PublishList() {
    std::vector<RendererInfo> list;
    for (const auto& [udn, entry] : renderers) {
        list.push_back(entry.info);
    }
    // Sorted by friendly name, then UDN, so two renderers with the same name keep a stable order.
    std::sort(list.begin(), list.end(), [](const RendererInfo& a, const RendererInfo& b) {
        return a.friendlyName != b.friendlyName ? a.friendlyName < b.friendlyName : a.udn < b.udn;
    });
    owner.PublishRenderers(std::move(list));
}

void Glib::Call(GUPnPServiceProxy* proxy, const char* name,
                const std::vector<std::pair<const char*, std::string>>& ins,
                std::vector<std::string> outs, Then then) {
    GList* names = nullptr;
    GList* values = nullptr;
    // held is sized once up front, so the pointers appended to values stay valid while the list is
    // built.
    std::vector<GValue> held(ins.size());
    for (size_t i = 0; i < ins.size(); ++i) {
        held[i] = G_VALUE_INIT;
        g_value_init(&held[i], G_TYPE_STRING);
        g_value_set_string(&held[i], ins[i].second.c_str());
        // The names point at the caller's strings, so only the list cells are freed afterwards.
        names = g_list_append(names, const_cast<char*>(ins[i].first));
        values = g_list_append(values, &held[i]);
    }
    GUPnPServiceProxyAction* action = gupnp_service_proxy_action_new_from_list(name, names, values);
    g_list_free(names);
    g_list_free(values);
    for (GValue& v : held) {
        g_value_unset(&v);
    }
    // Counted before sending so Shutdown can wait for the answer.
    ++outstanding;
    auto* pending = new PendingCall{this, alive, action, std::move(outs), std::move(then)};
    // The answer comes back through OnCallDone on the thread-default main context of this thread,
    // and OnCallDone takes ownership of pending.
    gupnp_service_proxy_call_action_async(proxy, action, cancel.get(), &Glib::OnCallDone, pending);
}

void Glib::OnCallDone(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes ownership at once so every path below frees the PendingCall.
    std::unique_ptr<PendingCall> pending(static_cast<PendingCall*>(data));
    CallResult outcome;
    GError* raw = nullptr;
    GUPnPServiceProxyAction* action =
        gupnp_service_proxy_call_action_finish(GUPNP_SERVICE_PROXY(source), result, &raw);
    // On failure the out-arguments are not read, and outcome.ok stays false.
    if (action != nullptr && raw == nullptr) {
        GList* names = nullptr;
        GList* types = nullptr;
        for (const std::string& n : pending->outs) {
            names = g_list_append(names, const_cast<char*>(n.c_str()));
            types = g_list_append(types, GSIZE_TO_POINTER(G_TYPE_STRING));
        }
        GList* values = nullptr;
        // Each requested out-argument is read as a string, in the order given.
        outcome.ok = gupnp_service_proxy_action_get_result_list(action, names, types, &values,
                                                                &raw) != FALSE;
        size_t i = 0;
        for (GList* l = values; l != nullptr; l = l->next, ++i) {
            auto* v = static_cast<GValue*>(l->data);
            if (outcome.ok && i < pending->outs.size() && G_VALUE_HOLDS_STRING(v)) {
                outcome.outs[pending->outs[i]] = Text(g_value_get_string(v));
            }
            // Each returned GValue is allocated for the caller, so it is unset and freed even when
            // it is not used.
            g_value_unset(v);
            g_free(v);
        }
        g_list_free(values);
        g_list_free(names);
        g_list_free(types);
    }
    // A reading error after a successful call still makes the result not ok, and its GError is
    // kept for Describe.
    outcome.ok = outcome.ok && raw == nullptr;
    outcome.error.reset(raw);
    // The action is released on every path, including answers that arrive after Shutdown.
    gupnp_service_proxy_action_unref(pending->action);
    // After Shutdown the Glib object may be gone, so neither outstanding nor the continuation is
    // touched.
    if (!*pending->alive) {
        return;
    }
    Glib* glib = pending->glib;
    --glib->outstanding;
    try {
        pending->then(outcome);
    } catch (...) {
        DebugOutput("Control point: handling an answer failed with an exception\n");
    }
}

void Glib::Changed() {
    // With no session it publishes the last status again.
    if (session) {
        last = session->status;
    }
    owner.PublishPlayback(last);
}

void Glib::StartPush(const std::string& udn, int restarts) {
    CancelRestart();
    // A running session is replaced, and its renderer is told to Stop only if it had answered
    // Play.
    if (session) {
        StopSession(session->played);
    }
    auto it = renderers.find(udn);
    // The renderer left between PlayOn's check on the owner's thread and this closure; the failure
    // is published without a session.
    if (it == renderers.end()) {
        PlaybackStatus failed;
        failed.state = PlaybackState::Failed;
        failed.udn = udn;
        failed.error = "it is not on the network any more";
        last = failed;
        owner.PublishPlayback(last);
        return;
    }
    session = std::make_unique<Session>();
    Session& s = *session;
    // Ids start at 1 and grow by one per push, so a continuation holding an older id finds Current
    // null.
    s.id = ++nextSession;
    s.restarts = restarts;
    s.info = it->second.info;
    s.status.udn = udn;
    s.status.name = s.info.friendlyName;
    s.status.address = s.info.address;
    s.status.state = PlaybackState::Starting;
    s.cm = ServiceOf(it->second.proxy.get(), kConnectionManager);
    s.avt = ServiceOf(it->second.proxy.get(), kAvTransport);
    s.rc = ServiceOf(it->second.proxy.get(), kRenderingControl);
    // ConnectionManager and RenderingControl are optional; only AVTransport is required.
    if (!s.avt) {
        EndSession(PlaybackState::Failed, "it offers no AVTransport service");
        return;
    }
    Changed();
    const uint64_t id = s.id;
    // Without ConnectionManager the planner gets an empty sink list, the same as when
    // GetProtocolInfo fails.
    if (!s.cm) {
        AfterProtocolInfo(id, "");
        return;
    }
    Call(s.cm.get(), "GetProtocolInfo", {}, {"Source", "Sink"}, [this, id](CallResult& r) {
        if (!r.ok) {
            DebugOutputF("Control point: GetProtocolInfo failed: %s\n",
                         Describe(r.error.get()).c_str());
        }
        // outs is a std::map, so a missing Sink reads as empty.
        AfterProtocolInfo(id, r.ok ? r.outs["Sink"] : "");
    });
}

void Glib::AfterProtocolInfo(uint64_t id, const std::string& sinks) {
    Session* s = Current(id);
    if (s == nullptr) {
        return;
    }
    try {
        // The planner is the owner's callback, run here on the GLib thread; an exception from it
        // fails the push.
        s->plan = owner.planner_(s->info, sinks);
    } catch (...) {
        EndSession(PlaybackState::Failed, "no stream could be offered to it");
        return;
    }
    // A non-empty refusal from the planner ends the push with that text as the error.
    if (!s->plan.refusal.empty()) {
        EndSession(PlaybackState::Failed, s->plan.refusal);
        return;
    }
    s->status.url = s->plan.url;
    s->status.profile = s->plan.profile;
    s->status.note = s->plan.note;
    // Events first, so the renderer's first LastChange after the URI is not missed.
    gupnp_service_proxy_add_notify(s->avt.get(), "LastChange", G_TYPE_STRING, OnLastChange, this);
    s->notifying = true;
    gupnp_service_proxy_set_subscribed(s->avt.get(), TRUE);
    s->lastEvent = Clock::now();
    // Both timers are owned by the session and attached to the GLib thread's context: the poll
    // runs every 3 s, and the first-event wait fires once after 2 s.
    s->poll = g_timeout_source_new(kPollIntervalMs);
    g_source_set_callback(s->poll, OnPollTimer, this, nullptr);
    g_source_attach(s->poll, g_main_context_get_thread_default());
    s->firstEventWait = g_timeout_source_new(kFirstEventWaitMs);
    g_source_set_callback(s->firstEventWait, OnFirstEventWait, this, nullptr);
    g_source_attach(s->firstEventWait, g_main_context_get_thread_default());
}

void Glib::SendUriOnce(uint64_t id) {
    Session* s = Current(id);
    if (s == nullptr || s->uriSent) {
        return;
    }
    // Marked before sending so that a second event or the timer cannot send it twice.
    s->uriSent = true;
    SendUri(id, s->plan.metadata);
}

void Glib::SendUri(uint64_t id, const std::string& metadata) {
    Session* s = Current(id);
    // InstanceID 0 is the transport instance every call here addresses; metadata is empty on the
    // retry.
    Call(s->avt.get(), "SetAVTransportURI",
         {{"InstanceID", "0"}, {"CurrentURI", s->plan.url}, {"CurrentURIMetaData", metadata}}, {},
         [this, id, withMetadata = !metadata.empty()](CallResult& r) {
             Session* s = Current(id);
             if (s == nullptr) {
                 return;
             }
             if (r.ok) {
                 SendPlay(id);
                 return;
             }
             // The retry without metadata happens at most once per session, and only when the
             // first attempt carried metadata.
             if (withMetadata && !s->retried && RetryWithoutMetadata(r.error.get())) {
                 DebugOutputF("Control point: %s refused the metadata (%s); sent again without\n",
                              s->info.friendlyName.c_str(), Describe(r.error.get()).c_str());
                 s->retried = true;
                 SendUri(id, "");
                 return;
             }
             // A dropped connection restarts the whole push, from GetProtocolInfo onward, up to
             // kMaxPushRestarts times; any other error fails it.
             if (ConnectionDropped(r.error.get()) && RestartPush(id)) {
                 return;
             }
             EndSession(PlaybackState::Failed,
                        "it refused the stream's address (" + Describe(r.error.get()) + ")");
         });
}

void Glib::SendPlay(uint64_t id) {
    Session* s = Current(id);
    Call(s->avt.get(), "Play", {{"InstanceID", "0"}, {"Speed", "1"}}, {},
         [this, id](CallResult& r) {
             Session* s = Current(id);
             if (s == nullptr) {
                 return;
             }
             if (!r.ok) {
                 if (ConnectionDropped(r.error.get()) && RestartPush(id)) {
                     return;
                 }
                 EndSession(PlaybackState::Failed,
                            "it refused to play (" + Describe(r.error.get()) + ")");
                 return;
             }
             // played gates Poll and OnTransportState, so transport states reported before Play
             // are ignored.
             s->played = true;
             s->playAnswered = Clock::now();
             if (s->retried) {
                 s->status.note += std::string(s->status.note.empty() ? "" : " ") +
                                   "It accepted the stream only without metadata.";
             }
             Changed();
             QueryVolume(id);
             Poll(); // the state at once, not in a few seconds
         });
}

gboolean OnPushRestart(gpointer data) {
    auto* glib = static_cast<Glib*>(data);
    try {
        // The source fires once, so its reference is dropped and the pointer cleared before
        // StartPush, whose CancelRestart would otherwise destroy and unref it again.
        g_source_unref(glib->restart);
        glib->restart = nullptr;
        glib->StartPush(glib->restartUdn, glib->restartCount);
    } catch (...) {
        DebugOutput("Control point: starting a push over failed with an exception\n");
    }
    return G_SOURCE_REMOVE;
}

bool Glib::RestartPush(uint64_t id) {
    Session* s = Current(id);
    // Current also checks that id is the live session; restarts carries over from earlier
    // attempts, so the bound spans the whole push.
    if (s == nullptr || s->restarts >= kMaxPushRestarts) {
        return false;
    }
    DebugOutputF("Control point: %s dropped the connection; starting over\n",
                 s->info.friendlyName.c_str());
    restartUdn = s->status.udn;
    restartCount = s->restarts + 1;
    StopSession(false); // the status stays "starting" meanwhile
    // Any earlier restart timer is dropped so that only one is pending.
    CancelRestart();
    restart = g_timeout_source_new(kPushRestartDelayMs);
    g_source_set_callback(restart, OnPushRestart, this, nullptr);
    g_source_attach(restart, g_main_context_get_thread_default());
    return true;
}

void Glib::CancelRestart() {
    if (restart != nullptr) {
        g_source_destroy(restart);
        g_source_unref(restart);
        restart = nullptr;
    }
}

void Glib::QueryVolume(uint64_t id) {
    Session* s = Current(id);
    if (s->rc == nullptr) {
        return;
    }
    Call(s->rc.get(), "GetVolume", {{"InstanceID", "0"}, {"Channel", "Master"}}, {"CurrentVolume"},
         [this, id](CallResult& r) {
             Session* s = Current(id);
             if (s == nullptr || !r.ok) {
                 return; // no volume control then
             }
             s->status.volumeAvailable = true;
             // atoi gives 0 for non-numeric text, and the value is clamped to 0..100, so 150 shows
             // as 100.
             s->status.volume = std::clamp(std::atoi(r.outs["CurrentVolume"].c_str()), 0, 100);
             Changed();
             // GetMute is asked only after GetVolume succeeded, since volumeAvailable gates both
             // controls.
             Call(s->rc.get(), "GetMute", {{"InstanceID", "0"}, {"Channel", "Master"}},
                  {"CurrentMute"}, [this, id](CallResult& m) {
                      Session* s = Current(id);
                      if (s != nullptr && m.ok) {
                          const std::string v = m.outs["CurrentMute"];
                          // UPnP booleans may come as 1, true or True; anything else counts as not
                          // muted.
                          s->status.muted = v == "1" || v == "true" || v == "True";
                          Changed();
                      }
                  });
         });
}

void Glib::SetVolume(int percent) {
    // Ignored until GetVolume has answered, and after a refused SetVolume or SetMute.
    if (!session || !session->rc || !session->status.volumeAvailable) {
        return;
    }
    const uint64_t id = session->id;
    percent = std::clamp(percent, 0, 100);
    Call(session->rc.get(), "SetVolume",
         {{"InstanceID", "0"}, {"Channel", "Master"}, {"DesiredVolume", std::to_string(percent)}},
         {}, [this, id, percent](CallResult& r) {
             Session* s = Current(id);
             if (s == nullptr) {
                 return;
             }
             if (r.ok) {
                 // The status changes only when the renderer accepts the value, never ahead of its
                 // answer.
                 s->status.volume = percent;
             } else {
                 // Hidden from now on: the renderer does not take it.
                 s->status.volumeAvailable = false;
                 DebugOutputF("Control point: SetVolume refused: %s\n",
                              Describe(r.error.get()).c_str());
             }
             Changed();
         });
}

void Glib::SetMute(bool muted) {
    if (!session || !session->rc || !session->status.volumeAvailable) {
        return;
    }
    const uint64_t id = session->id;
    Call(session->rc.get(), "SetMute",
         {{"InstanceID", "0"}, {"Channel", "Master"}, {"DesiredMute", muted ? "1" : "0"}}, {},
         [this, id, muted](CallResult& r) {
             Session* s = Current(id);
             if (s == nullptr) {
                 return;
             }
             if (r.ok) {
                 s->status.muted = muted;
             } else {
                 // A refused SetMute hides volume and mute control together.
                 s->status.volumeAvailable = false;
             }
             Changed();
         });
}

void Glib::Poll() {
    if (!session || !session->played) {
        return;
    }
    Session& s = *session;
    // Only while still Starting: if 30 s pass after Play answered without a PLAYING state, the
    // push fails and the error names the last state seen.
    if (s.status.state == PlaybackState::Starting && Clock::now() - s.playAnswered > kStartLimit) {
        EndSession(PlaybackState::Failed,
                   "it did not start playing (state " + s.status.transportState + ")");
        return;
    }
    // Skips the query only when an event came in the last 3 s and the renderer has shown PLAYING
    // or TRANSITIONING; until then it is asked on every tick.
    if (Clock::now() - s.lastEvent < kPollInterval && s.sawActivity) {
        return; // it events: no need to ask
    }
    const uint64_t id = s.id;
    Call(s.avt.get(), "GetTransportInfo", {{"InstanceID", "0"}},
         {"CurrentTransportState", "CurrentTransportStatus", "CurrentSpeed"},
         [this, id](CallResult& r) {
             // A failed GetTransportInfo is ignored; the next tick asks again.
             if (r.ok) {
                 OnTransportState(id, r.outs["CurrentTransportState"], false);
             }
         });
}

void Glib::OnTransportState(uint64_t id, const std::string& state, bool fromEvent) {
    Session* s = Current(id);
    if (s == nullptr || !s->played) {
        return; // the state before our Play says nothing about it
    }
    (void)fromEvent;
    const bool changed = s->status.transportState != state;
    s->status.transportState = state;
    // sawActivity guards the end checks below: a STOPPED seen right after Play, before the
    // renderer has started, does not end the push.
    if (state == "PLAYING" || state == "TRANSITIONING") {
        s->sawActivity = true;
    }
    // Playing is set once; later PLAYING reports change only the transport state.
    if (state == "PLAYING" && s->status.state != PlaybackState::Playing) {
        s->status.state = PlaybackState::Playing;
        Changed();
        return;
    }
    if ((state == "STOPPED" || state == "NO_MEDIA_PRESENT") && s->sawActivity) {
        const bool wasPlaying = s->status.state == PlaybackState::Playing;
        // Stopping after Playing is a normal end; stopping after only TRANSITIONING is a failure.
        EndSession(wasPlaying ? PlaybackState::Ended : PlaybackState::Failed,
                   wasPlaying ? "it stopped playing" : "it stopped without playing");
        return;
    }
    if (changed) {
        Changed();
    }
}

void Glib::StopSession(bool tellRenderer) {
    if (!session) {
        return;
    }
    Session& s = *session;
    // Destroying detaches each timer from the context, and the unref drops the session's own
    // reference.
    for (GSource** source : {&s.poll, &s.firstEventWait}) {
        if (*source != nullptr) {
            g_source_destroy(*source);
            g_source_unref(*source);
            *source = nullptr;
        }
    }
    if (s.notifying) {
        // Unsubscribes, so no further LastChange for this session reaches OnLastChange.
        gupnp_service_proxy_remove_notify(s.avt.get(), "LastChange", OnLastChange, this);
        gupnp_service_proxy_set_subscribed(s.avt.get(), FALSE);
        s.notifying = false;
    }
    if (tellRenderer && s.avt) {
        const std::string name = s.info.friendlyName;
        // The Stop answer is only logged: the session is gone by the time it arrives, so the
        // lambda keeps a copy of the name instead of an id.
        Call(s.avt.get(), "Stop", {{"InstanceID", "0"}}, {}, [name](CallResult& r) {
            if (!r.ok) {
                DebugOutputF("Control point: %s did not stop: %s\n", name.c_str(),
                             Describe(r.error.get()).c_str());
            }
        });
    }
    session.reset();
}

void Glib::EndSession(PlaybackState state, const std::string& why) {
    if (!session) {
        return;
    }
    // The status is copied before StopSession destroys the session.
    PlaybackStatus status = session->status;
    status.state = state;
    status.error = why;
    status.volumeAvailable = false;
    StopSession(false);
    last = status;
    owner.PublishPlayback(last);
}

// ---- the owner's side -----------------------------------------------------------------------

std::unique_ptr<IRendererControl> CreateRendererControl(IUPnPRegistrar& host, PushPlanner planner) {
    // Only a CUPnPDeviceHost works here; any other registrar yields null.
    auto* gupnpHost = dynamic_cast<CUPnPDeviceHost*>(&host);
    if (gupnpHost == nullptr) {
        return nullptr;
    }
    return CRendererControlPoint::Start(*gupnpHost, std::move(planner));
}

std::unique_ptr<CRendererControlPoint> CRendererControlPoint::Start(CUPnPDeviceHost& host,
                                                                    PushPlanner planner) {
    std::unique_ptr<CRendererControlPoint> cp(new CRendererControlPoint(host, std::move(planner)));
    bool started = false;
    std::string why = "the UPnP thread did not answer";
    // Glib::Start runs on the GLib thread; when Run fails, why keeps its default text about the
    // thread not answering.
    if (!cp->loop_.Run([&] { started = cp->glib_->Start(&why); }, kGlibWait) || !started) {
        DebugOutputF("Control point: not started: %s\n", why.c_str());
        return nullptr; // the destructor lets go of what Start made, on the GLib thread
    }
    return cp;
}

CRendererControlPoint::CRendererControlPoint(CUPnPDeviceHost& host, PushPlanner planner)
    : host_(host), loop_(*host.loop_), planner_(std::move(planner)),
      glib_(std::make_unique<Glib>(*this)) {}

CRendererControlPoint::~CRendererControlPoint() {
    if (!loop_.Run([this] { glib_->Shutdown(); }, kGlibWait)) {
        // Its objects belong to the GLib thread; freeing them here would race with it.
        DebugOutput("Control point: the UPnP thread did not stop it in time\n");
        (void)glib_.release();
        return;
    }
    glib_.reset();
}

std::vector<RendererInfo> CRendererControlPoint::Renderers() const {
    std::lock_guard lock(mutex_);
    return renderers_;
}

PlaybackStatus CRendererControlPoint::Playback() const {
    std::lock_guard lock(mutex_);
    return playback_;
}

void CRendererControlPoint::PublishRenderers(std::vector<RendererInfo> renderers) {
    {
        std::lock_guard lock(mutex_);
        // Copied under the mutex for Renderers(); the listeners are then called outside the lock,
        // on the GLib thread.
        renderers_ = renderers;
    }
    // Iterates a copy of the listener list, so changes to glib_->listeners during a callback do
    // not disturb this loop.
    for (IRendererListener* l : std::vector<IRendererListener*>(glib_->listeners)) {
        l->OnRenderersChanged(renderers);
    }
}

void CRendererControlPoint::PublishPlayback(const PlaybackStatus& status) {
    {
        std::lock_guard lock(mutex_);
        playback_ = status;
    }
    for (IRendererListener* l : std::vector<IRendererListener*>(glib_->listeners)) {
        l->OnPlaybackChanged(status);
    }
}

void CRendererControlPoint::AddListener(IRendererListener* listener) {
    loop_.Post([this, listener] {
        // A new listener is first told the current list and status, read from the mutex-guarded
        // copies.
        glib_->listeners.push_back(listener);
        listener->OnRenderersChanged(Renderers());
        listener->OnPlaybackChanged(Playback());
    });
}

void CRendererControlPoint::RemoveListener(IRendererListener* listener) {
    // Run, unlike Post, waits up to kGlibWait for the removal before returning.
    loop_.Run(
        [this, listener] {
            auto& ls = glib_->listeners;
            ls.erase(std::remove(ls.begin(), ls.end(), listener), ls.end());
        },
        kGlibWait);
}

void CRendererControlPoint::SearchAgain() {
    loop_.Post([this] {
        if (glib_->cp) {
            gssdp_resource_browser_rescan(GSSDP_RESOURCE_BROWSER(glib_->cp.get()));
        }
    });
}

bool CRendererControlPoint::PlayOn(const std::string& udn) {
    // Checks the published list on the caller's thread so an unknown UDN fails at once; a renderer
    // that leaves before the closure runs is handled in StartPush.
    const std::vector<RendererInfo> list = Renderers();
    if (std::none_of(list.begin(), list.end(),
                     [&](const RendererInfo& r) { return r.udn == udn; })) {
        return false;
    }
    loop_.Post([this, udn] { glib_->StartPush(udn); });
    return true;
}

void CRendererControlPoint::Stop() {
    loop_.Post([this] {
        glib_->CancelRestart();
        if (glib_->session) {
            PlaybackStatus stopped = glib_->session->status;
            // Stop is sent only to a renderer that answered Play, and the published status becomes
            // Idle with no error.
            glib_->StopSession(glib_->session->played);
            stopped.state = PlaybackState::Idle;
            stopped.volumeAvailable = false;
            stopped.error.clear();
            glib_->last = stopped;
            PublishPlayback(stopped);
        }
    });
}

void CRendererControlPoint::SetVolume(int percent) {
    loop_.Post([this, percent] { glib_->SetVolume(percent); });
}

void CRendererControlPoint::SetMute(bool muted) {
    loop_.Post([this, muted] { glib_->SetMute(muted); });
}
