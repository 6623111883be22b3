/*
 * Drives the GUPnP side of the device host: it owns the context, publishes a root device, passes
 * control requests and evented-value queries to the host, and screens HTTP and SSDP traffic.
 * StartContext creates the context, hooks the SSDP and HTTP signals and hands accepting to a
 * ConnectionLimit; Publish needs that context, binds each described service to its GUPnPService,
 * connects per-service Hooks, waits for introspection and announces. OnAction checks and binds
 * arguments, then queues a job on the host's call queue, keeping the action in pending until
 * FinishAction answers it. Unpublish answers every pending action and sends byebye before
 * releasing objects, and StopContext unpublishes before dropping the context.
 */
#include "platform/upnp/GlibSide.h"

#include "platform/DebugOutput.h"
#include "platform/upnp/ActionBinding.h"
#include "platform/upnp/CallQueue.h"
#include "platform/upnp/GlibThread.h"

#include <cstdlib>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Pause between the SSDP messages of an announcement or withdrawal, and how long
// withdrawal lets them go out before the library objects go (which drops unsent ones).
constexpr guint kSsdpMessageDelayMs = 10;
// Pump waits out the whole time even when nothing remains, so every withdrawal takes at least this
// long.
constexpr std::chrono::milliseconds kByebyeTime = 300ms;
// How long publishing waits for the library to read back its own service descriptions:
// until it has, a subscriber's first event message would come without values.
constexpr std::chrono::milliseconds kIntrospectionWait = 5s;
// SSDP message type of a search (GSSDP's "message-received" signal).
constexpr int kSsdpSearch = 0;

// UPnP control error codes (UPnP Device Architecture 1.0, 3.2.2).
constexpr int kErrInvalidAction = 401;
constexpr int kErrInvalidArgs = 402;
constexpr int kErrActionFailed = 501;
constexpr int kErrNotAuthorized = 606; // the peer may not use this action

// "Second-300" -> 300 s from now; a missing or odd header counts as the library's 300 s.
Clock::time_point ExpiryFrom(const char* timeoutHeader, Clock::time_point now) {
    // The prefix is matched without regard to case. "Second-1800" gives now plus 1800 s;
    // "Second-infinite" parses no digits and "Second-0" is not positive, so both keep 300 s.
    long seconds = 300;
    if (timeoutHeader != nullptr && g_ascii_strncasecmp(timeoutHeader, "Second-", 7) == 0) {
        char* end = nullptr;
        long n = std::strtol(timeoutHeader + 7, &end, 10);
        if (end != timeoutHeader + 7 && n > 0) {
            seconds = n;
        }
    }
    return now + std::chrono::seconds(seconds);
}

} // namespace

namespace {

// Each trampoline catches everything so no exception leaves a GLib callback; for an action, the
// control point still gets a 501 answer instead of waiting.
void OnActionInvoked(GUPnPService*, GUPnPServiceAction* action, gpointer data) {
    auto* hook = static_cast<CUPnPDeviceHost::GlibSide::Hook*>(data);
    try {
        hook->side->OnAction(hook->serviceIndex, action);
    } catch (...) {
        DebugOutput("UPnP host: control request failed with an exception\n");
        gupnp_service_action_return_error(action, kErrActionFailed, "Action Failed");
    }
}

// After an exception or a name without a cached value, the GValue stays unset and the library gets
// no value.
void OnQueryVariable(GUPnPService*, char* name, GValue* value, gpointer data) {
    auto* hook = static_cast<CUPnPDeviceHost::GlibSide::Hook*>(data);
    try {
        hook->side->OnQueryVariable(hook->serviceIndex, name, value);
    } catch (...) {
        DebugOutput("UPnP host: reading an evented value failed with an exception\n");
    }
}

void OnRequestRead(SoupServer*, SoupServerMessage* msg, gpointer data) {
    try {
        static_cast<CUPnPDeviceHost::GlibSide*>(data)->OnRequestRead(msg);
    } catch (...) {
        DebugOutput("UPnP host: request check failed with an exception\n");
        // Set during request-read, this 500 becomes the answer and the request goes no further.
        soup_server_message_set_status(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, nullptr);
    }
}

void OnRequestFinished(SoupServer*, SoupServerMessage* msg, gpointer data) {
    try {
        static_cast<CUPnPDeviceHost::GlibSide*>(data)->OnRequestFinished(msg);
    } catch (...) {
        DebugOutput("UPnP host: request bookkeeping failed with an exception\n");
    }
}

// Only searches are screened; every other SSDP message type passes untouched.
void OnSsdpMessage(GSSDPClient* client, const char* source, guint, gint type, gpointer,
                   gpointer data) {
    try {
        if (type == kSsdpSearch &&
            !static_cast<CUPnPDeviceHost::GlibSide*>(data)->AdmitSearch(source)) {
            // Handlers run in the order they were connected, ours first: the resource
            // group never sees this search.
            g_signal_stop_emission_by_name(client, "message-received");
        }
    } catch (...) {
        DebugOutput("UPnP host: search check failed with an exception\n");
    }
}

} // namespace

bool CUPnPDeviceHost::GlibSide::StartContext(std::string* why) {
    GError* raw = nullptr;
    // The context is built on the host's interface with port 0, so the port is chosen when the
    // server starts and read back below.
    GPtr<GInetAddress> address(g_inet_address_new_from_string(host.interface_.address.c_str()));
    context.reset(gupnp_context_new_full(host.interface_.name.c_str(), address.get(), 0,
                                         GSSDP_UDA_VERSION_1_0, &raw));
    GErrorPtr error(raw);
    if (!context) {
        *why = error ? error->message : "no context";
        return false;
    }
    // Connected before any resource group exists, so it runs before theirs.
    g_signal_connect(context.get(), "message-received", G_CALLBACK(OnSsdpMessage), this);
    SoupServer* server = gupnp_context_get_server(context.get());
    // The ids are kept because the server belongs to the context; StopContext disconnects exactly
    // these handlers by id.
    serverHandlers.push_back(
        g_signal_connect(server, "request-read", G_CALLBACK(::OnRequestRead), this));
    serverHandlers.push_back(
        g_signal_connect(server, "request-finished", G_CALLBACK(::OnRequestFinished), this));
    // The port is read first: the context keeps the server's address from then on, and the
    // limit listens there again.
    host.port_ = gupnp_context_get_port(context.get());
    // Default bounds: kPerPeer per peer and kTotal in all.
    connections = std::make_unique<ConnectionLimit>();
    if (!connections->TakeOver(server, address.get(), host.port_, why)) {
        connections.reset();
        return false;
    }
    return true;
}

void CUPnPDeviceHost::GlibSide::StopContext() {
    // Unpublish runs first: answering pending actions and sending byebye both need the context and
    // its server.
    Unpublish();
    if (context) {
        SoupServer* server = gupnp_context_get_server(context.get());
        for (gulong id : serverHandlers) {
            g_signal_handler_disconnect(server, id);
        }
        serverHandlers.clear();
        // The limit goes before the context, so its listener stops while the server it feeds still
        // exists.
        connections.reset();
        // Removes the SSDP handler connected in StartContext.
        g_signal_handlers_disconnect_by_data(context.get(), this);
        context.reset();
    }
}

bool CUPnPDeviceHost::GlibSide::BindServices(GUPnPDeviceInfo* info, std::string* why) {
    // Each GUPnPService of this device is put into the first empty slot whose device UDN and
    // service id match; the walk then descends into the child devices.
    const std::vector<Service>& wanted = published->device->services;
    std::string udn =
        gupnp_device_info_get_udn(info) != nullptr ? gupnp_device_info_get_udn(info) : "";
    GList* list = gupnp_device_info_list_services(info);
    for (GList* l = list; l != nullptr; l = l->next) {
        // A service no slot wants is released when this GPtr leaves scope at the end of the
        // iteration.
        GPtr<GUPnPService> service(GUPNP_SERVICE(l->data)); // takes the list's reference
        GCharPtr id(gupnp_service_info_get_id(GUPNP_SERVICE_INFO(service.get())));
        for (size_t i = 0; i < wanted.size(); ++i) {
            if (wanted[i].entry.deviceUdn == udn && id && wanted[i].entry.serviceId == id.get() &&
                !published->services[i]) {
                published->services[i] = std::move(service);
                break;
            }
        }
    }
    g_list_free(list);
    GList* devices = gupnp_device_info_list_devices(info);
    bool ok = true;
    for (GList* l = devices; l != nullptr; l = l->next) {
        GPtr<GUPnPDeviceInfo> child(GUPNP_DEVICE_INFO(l->data));
        ok = ok && BindServices(child.get(), why);
    }
    g_list_free(devices);
    return ok;
}

bool CUPnPDeviceHost::GlibSide::Publish(const std::shared_ptr<Device>& device, int lifeTimeSeconds,
                                        std::string* why) {
    published = std::make_unique<Published>();
    published->device = device;
    // services, evented and hooks are indexed like device->services, so index i names the same
    // service in each.
    published->services.resize(device->services.size());
    published->evented.resize(device->services.size());
    GError* raw = nullptr;
    published->root.reset(
        gupnp_root_device_new(context.get(), kDescriptionFile, host.webRoot_.Path().c_str(), &raw));
    GErrorPtr error(raw);
    if (!published->root) {
        *why = error ? error->message : "no root device";
        published.reset();
        return false;
    }
    // Kept for Unpublish, which unhosts this path.
    published->descriptionPath =
        std::string("/") + gupnp_root_device_get_description_document_name(published->root.get());
    // Its result is not checked; a service that found no slot shows up as an empty slot in the
    // loop below.
    BindServices(GUPNP_DEVICE_INFO(published->root.get()), why);
    for (size_t i = 0; i < device->services.size(); ++i) {
        if (!published->services[i]) {
            *why = "no service " + device->services[i].entry.serviceId;
            Unpublish();
            return false;
        }
        // Seeds the cache that OnQueryVariable serves before any Notify.
        for (const auto& [name, value] : device->services[i].initialEvented) {
            published->evented[i][name] = value;
        }
        // published->hooks owns the Hook, so the pointer given as signal data lives as long as the
        // handlers; Unpublish disconnects by that pointer.
        auto hook = std::make_unique<Hook>(Hook{this, i});
        // The library answers 401 itself for actions without a handler of their own name.
        for (const ScpdAction& declared : device->services[i].scpd.actions) {
            // One detailed signal per declared action name, so only declared names reach
            // OnActionInvoked.
            g_signal_connect(published->services[i].get(),
                             ("action-invoked::" + declared.name).c_str(),
                             G_CALLBACK(OnActionInvoked), hook.get());
        }
        g_signal_connect(published->services[i].get(), "query-variable",
                         G_CALLBACK(::OnQueryVariable), hook.get());
        published->hooks.push_back(std::move(hook));
    }
    // Each service reads its own description over HTTP to learn its evented variables;
    // announce once they have, so a subscriber's first event message carries values.
    Pump([this] { return published->scpdServed.size() >= published->services.size(); },
         Clock::now() + kIntrospectionWait);
    Pump([] { return false; }, Clock::now() + 20ms); // the answers reach the services
    GSSDPResourceGroup* group = gupnp_root_device_get_ssdp_resource_group(published->root.get());
    // Announcements advertise lifeTimeSeconds as their max-age.
    gssdp_resource_group_set_max_age(group, static_cast<guint>(lifeTimeSeconds));
    gssdp_resource_group_set_message_delay(group, kSsdpMessageDelayMs);
    // Announced only after every service is bound and hooked.
    gupnp_root_device_set_available(published->root.get(), TRUE);
    return true;
}

// done() is tested before each iteration, so a condition already true returns at once. Iterations
// do not block, and a 1 ms sleep follows each one that dispatched nothing, so the wait never spins
// hot and still ends near the deadline.
void CUPnPDeviceHost::GlibSide::Pump(const std::function<bool()>& done,
                                     Clock::time_point deadline) {
    GMainContext* own = g_main_context_get_thread_default();
    while (!done() && Clock::now() < deadline) {
        if (!g_main_context_iteration(own, FALSE)) {
            std::this_thread::sleep_for(1ms);
        }
    }
}

void CUPnPDeviceHost::GlibSide::Unpublish() {
    // Each waiting control point gets a 501 now; when its job later finishes, FinishAction finds
    // no entry and does nothing.
    for (auto& [id, action] : pending) {
        gupnp_service_action_return_error(action, kErrActionFailed, "Action Failed");
    }
    pending.clear();
    // Subscriptions are cleared even when nothing is published.
    subscriptions.Clear();
    if (!published) {
        return;
    }
    if (published->root) {
        // Queues the byebye announcements and drops the subscriptions; the queue goes with
        // the root device, so let it go out first.
        gupnp_root_device_set_available(published->root.get(), FALSE);
        Pump([] { return false; }, Clock::now() + kByebyeTime);
    }
    for (size_t i = 0; i < published->services.size(); ++i) {
        // The hooks bound guards a Publish that failed before connecting every service's handlers.
        if (published->services[i] && i < published->hooks.size()) {
            g_signal_handlers_disconnect_by_data(published->services[i].get(),
                                                 published->hooks[i].get());
        }
    }
    published->services.clear(); // their control and event handlers go with them
    if (published->root) {
        // Removes the description document served under descriptionPath.
        gupnp_context_unhost_path(context.get(), published->descriptionPath.c_str());
        gupnp_context_unhost_path(context.get(), "");
    }
    published.reset();
}

void CUPnPDeviceHost::GlibSide::Notify(const std::shared_ptr<Device>& device, size_t serviceIndex,
                                       const Values& values) {
    // Values for a device no longer published, or being withdrawn, are dropped, and the cache
    // keeps its old values.
    if (!published || published->device != device || device->withdrawing) {
        return;
    }
    GUPnPService* service = published->services[serviceIndex].get();
    gupnp_service_freeze_notify(service); // one event message for the lot
    for (const auto& [name, text] : values) {
        // The cache gets the same value, so a later query-variable, such as a new subscriber's
        // first event, agrees with this notification.
        published->evented[serviceIndex][name] = text;
        GValue value = G_VALUE_INIT;
        g_value_init(&value, G_TYPE_STRING);
        g_value_set_string(&value, text.c_str());
        gupnp_service_notify_value(service, name.c_str(), &value);
        g_value_unset(&value);
    }
    gupnp_service_thaw_notify(service);
}

void CUPnPDeviceHost::GlibSide::OnQueryVariable(size_t serviceIndex, const char* name,
                                                GValue* value) {
    if (!published || name == nullptr) {
        return;
    }
    const auto& cache = published->evented[serviceIndex];
    auto it = cache.find(name);
    if (it != cache.end()) {
        g_value_init(value, G_TYPE_STRING);
        g_value_set_string(value, it->second.c_str());
    }
}

namespace {

// An in-argument as the library parsed it from the request; nothing when absent.
std::optional<std::string> ArgumentOf(GUPnPServiceAction* action, const std::string& name) {
    if (gupnp_service_action_get_argument_count(action) == 0) {
        return std::nullopt; // spares the library's warning for each missing argument
    }
    GValue value = G_VALUE_INIT;
    g_value_init(&value, G_TYPE_STRING);
    gupnp_service_action_get_value(action, name.c_str(), &value);
    const char* text = g_value_get_string(&value);
    std::optional<std::string> result;
    // A NULL string counts as absent, the same as a missing argument.
    if (text != nullptr) {
        result = text;
    }
    g_value_unset(&value);
    return result;
}

std::string RemoteHost(SoupServerMessage* msg) {
    const char* host = msg != nullptr ? soup_server_message_get_remote_host(msg) : nullptr;
    // Empty when there is no message or no remote host.
    return host != nullptr ? host : "";
}

// The control point's User-Agent; empty when it sent none.
std::string UserAgentOf(SoupServerMessage* msg) {
    if (msg == nullptr) {
        return {};
    }
    const char* agent =
        soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "User-Agent");
    return agent != nullptr ? agent : "";
}

} // namespace

void CUPnPDeviceHost::GlibSide::OnAction(size_t serviceIndex, GUPnPServiceAction* action) {
    // A withdrawing device starts no new job; the control point gets 501.
    if (!published || published->device->withdrawing) {
        gupnp_service_action_return_error(action, kErrActionFailed, "Action Failed");
        return;
    }
    std::shared_ptr<Device> device = published->device;
    const Service& service = device->services[serviceIndex];
    const char* name = gupnp_service_action_get_name(action);
    // The library hands over any action a control point names, declared or not.
    const ScpdAction* declared = name != nullptr ? service.scpd.FindAction(name) : nullptr;
    const MemberInfo* member =
        declared != nullptr && service.info != nullptr ? service.info->FindByName(name) : nullptr;
    if (member == nullptr || member->kind != MemberKind::Method) {
        gupnp_service_action_return_error(action, kErrInvalidAction, "Invalid Action");
        return;
    }
    // admitAction sees the peer address, the User-Agent (empty when none was sent) and the action
    // name; refusal answers 606.
    if (host.options_.admitAction) {
        SoupServerMessage* msg = gupnp_service_action_get_message(action);
        const char* agent = msg != nullptr
                                ? soup_message_headers_get_one(
                                      soup_server_message_get_request_headers(msg), "User-Agent")
                                : nullptr;
        if (!host.options_.admitAction(RemoteHost(msg), agent != nullptr ? agent : "", name)) {
            gupnp_service_action_return_error(action, kErrNotAuthorized, "Action not authorized");
            return;
        }
    }
    BoundAction bound;
    // The library hands out a reference of its own to the request.
    GPtr<SoupServerMessage> message(gupnp_service_action_get_message(action));
    BindStatus status = BindAction(
        *member, *declared, [action](const std::string& arg) { return ArgumentOf(action, arg); },
        RemoteHost(message.get()), &bound, UserAgentOf(message.get()));
    if (status != BindStatus::Bound) {
        if (status == BindStatus::Mismatch) {
            DebugOutputF("UPnP host: %s does not match its member table\n", name);
        }
        // Only InvalidArgs becomes 402; Mismatch and every other failure become 501.
        bool invalid = status == BindStatus::InvalidArgs;
        gupnp_service_action_return_error(action, invalid ? kErrInvalidArgs : kErrActionFailed,
                                          invalid ? "Invalid Args" : "Action Failed");
        return;
    }
    // Ids only grow, so an answer arriving late can never match a newer action.
    uint64_t id = ++nextActionId;
    auto deadline = Clock::now() + host.options_.callTimeout;
    CUPnPDeviceHost* self = &host;
    // The device shared_ptr keeps its service tables alive while the job waits; the bound
    // arguments travel in a shared_ptr and are moved out when the job runs.
    auto job = [self, device, serviceIndex, id, deadline, member,
                bound = std::make_shared<BoundAction>(std::move(bound))]() mutable {
        self->RunAction(device, serviceIndex, id, deadline, member, std::move(*bound));
    };
    // Registered before Push and removed again when the queue is full, so the entry exists
    // whenever the job does.
    pending[id] = action;
    if (!host.calls_->Push(std::move(job))) {
        pending.erase(id);
        DebugOutputF("UPnP host: too many requests wait for the apartment; %s refused\n", name);
        gupnp_service_action_return_error(action, kErrActionFailed, "Action Failed");
    }
}

// A failed outcome answers with its own code and description when the code is nonzero, else 501; a
// success sets each out-value as a string, then answers success.
void CUPnPDeviceHost::GlibSide::FinishAction(uint64_t id, const OutcomeOfCall& outcome) {
    auto it = pending.find(id);
    if (it == pending.end()) {
        return; // answered already, at withdrawal
    }
    GUPnPServiceAction* action = it->second;
    pending.erase(it);
    if (!outcome.ok) {
        if (outcome.errorCode != 0) {
            gupnp_service_action_return_error(action, outcome.errorCode,
                                              outcome.errorDescription.c_str());
        } else {
            gupnp_service_action_return_error(action, kErrActionFailed, "Action Failed");
        }
        return;
    }
    for (const auto& [name, text] : outcome.values) {
        GValue value = G_VALUE_INIT;
        g_value_init(&value, G_TYPE_STRING);
        g_value_set_string(&value, text.c_str());
        gupnp_service_action_set_value(action, name.c_str(), &value);
        g_value_unset(&value);
    }
    gupnp_service_action_return_success(action);
}

// The index of the service whose eventSubUrl equals the request path exactly, or -1 when nothing
// is published or no service matches.
int CUPnPDeviceHost::GlibSide::EventService(SoupServerMessage* msg) const {
    if (!published) {
        return -1;
    }
    GUri* uri = soup_server_message_get_uri(msg);
    const char* path = uri != nullptr ? g_uri_get_path(uri) : nullptr;
    if (path == nullptr) {
        return -1;
    }
    const std::vector<Service>& services = published->device->services;
    for (size_t i = 0; i < services.size(); ++i) {
        if (services[i].entry.eventSubUrl == path) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Runs before the library's handler sees the request; a status set here is the answer.
void CUPnPDeviceHost::GlibSide::OnRequestRead(SoupServerMessage* msg) {
    // admitPeer applies to every method, so a refused peer gets 403 even for a GET.
    if (host.options_.admitPeer && !host.options_.admitPeer(RemoteHost(msg))) {
        soup_server_message_set_status(msg, SOUP_STATUS_FORBIDDEN, nullptr);
        return;
    }
    const char* method = soup_server_message_get_method(msg);
    if (g_strcmp0(method, "POST") == 0) {
        CheckControlRequest(msg);
        return;
    }
    bool subscribe = g_strcmp0(method, "SUBSCRIBE") == 0;
    if (!subscribe && g_strcmp0(method, "UNSUBSCRIBE") != 0) {
        return;
    }
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
    int index = EventService(msg);
    if (index < 0) {
        // A request carrying a SID, a renewal or cancellation, gets 412 for an unknown event URL;
        // a new subscription gets 400.
        bool sid = soup_message_headers_get_one(headers, "SID") != nullptr;
        soup_server_message_set_status(
            msg, sid ? SOUP_STATUS_PRECONDITION_FAILED : SOUP_STATUS_BAD_REQUEST,
            "No such event URL");
        return;
    }
    const char* callback = soup_message_headers_get_one(headers, "Callback");
    if (!subscribe || callback == nullptr) {
        return; // a renewal or cancellation: the library checks the SID
    }
    std::string peer = RemoteHost(msg);
    // The Callback must point at the subscribing peer, so events never go to a third host.
    if (!SubscriptionBook::CallbackIsPeers(callback, peer)) {
        DebugOutputF("UPnP host: refused a subscription from %s for another host\n", peer.c_str());
        soup_server_message_set_status(msg, SOUP_STATUS_PRECONDITION_FAILED, "Invalid callback");
        return;
    }
    const std::string& serviceId = published->device->services[index].entry.serviceId;
    // Beyond the limit the answer is 503; otherwise the library handles the request and
    // OnRequestFinished records its outcome.
    if (!subscriptions.HasRoom(serviceId, peer, Clock::now())) {
        DebugOutputF("UPnP host: refused a subscription from %s: too many\n", peer.c_str());
        soup_server_message_set_status(msg, SOUP_STATUS_SERVICE_UNAVAILABLE,
                                       "Too many subscriptions");
    }
}

// GUPnP 1.6.3 keeps the parsed document of a control request whose body lacks the named
// action (a leak of about 0.5 KB per request): such requests end here with 400.
void CUPnPDeviceHost::GlibSide::CheckControlRequest(SoupServerMessage* msg) {
    if (!published) {
        return;
    }
    GUri* uri = soup_server_message_get_uri(msg);
    const char* path = uri != nullptr ? g_uri_get_path(uri) : nullptr;
    bool control = false;
    // The path is compared with every service's control URL.
    for (const Service& s : published->device->services) {
        control = control || (path != nullptr && s.entry.controlUrl == path);
    }
    const char* soapAction =
        soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "SOAPAction");
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    if (!control || soapAction == nullptr || body == nullptr || body->length == 0) {
        return; // the library answers these without parsing anything
    }
    // The body must name the action the SOAPAction header names; otherwise the answer is 400
    // before the library parses it.
    if (!SoapBodyNamesAction(std::string_view(body->data, static_cast<size_t>(body->length)),
                             soapAction)) {
        soup_server_message_set_status(msg, SOUP_STATUS_BAD_REQUEST, "Malformed control request");
    }
}

// Keeps the account of subscriptions the library accepted, renewed or cancelled.
void CUPnPDeviceHost::GlibSide::OnRequestFinished(SoupServerMessage* msg) {
    const char* method = soup_server_message_get_method(msg);
    // A successful GET of a path equal to "/" plus a service's scpdPath marks that description as
    // served, which Publish waits for.
    if (published && g_strcmp0(method, "GET") == 0 &&
        soup_server_message_get_status(msg) == SOUP_STATUS_OK) {
        GUri* uri = soup_server_message_get_uri(msg);
        const char* path = uri != nullptr ? g_uri_get_path(uri) : nullptr;
        for (const Service& s : published->device->services) {
            if (path != nullptr && "/" + s.entry.scpdPath == path) {
                published->scpdServed.insert(path);
            }
        }
        return;
    }
    bool subscribe = g_strcmp0(method, "SUBSCRIBE") == 0;
    if ((!subscribe && g_strcmp0(method, "UNSUBSCRIBE") != 0) ||
        soup_server_message_get_status(msg) != SOUP_STATUS_OK) {
        return;
    }
    int index = EventService(msg);
    SoupMessageHeaders* request = soup_server_message_get_request_headers(msg);
    SoupMessageHeaders* response = soup_server_message_get_response_headers(msg);
    // The library puts a new or renewed subscription's SID in the response; a cancellation carries
    // it in the request.
    const char* sid = soup_message_headers_get_one(subscribe ? response : request, "SID");
    if (index < 0 || sid == nullptr) {
        return;
    }
    if (!subscribe) {
        subscriptions.Cancelled(sid);
        return;
    }
    auto expires = ExpiryFrom(soup_message_headers_get_one(response, "Timeout"), Clock::now());
    // As in OnRequestRead, a Callback header means a new subscription and its absence a renewal.
    if (soup_message_headers_get_one(request, "Callback") != nullptr) {
        subscriptions.Accepted(sid, published->device->services[index].entry.serviceId,
                               RemoteHost(msg), expires);
    } else {
        subscriptions.Renewed(sid, expires);
    }
}

bool CUPnPDeviceHost::GlibSide::AdmitSearch(const char* source) {
    // A missing source counts as empty; admitPeer decides first, then searches.Admit applies its
    // per-source check with the current time.
    if (host.options_.admitPeer && !host.options_.admitPeer(source != nullptr ? source : "")) {
        return false;
    }
    return searches.Admit(source != nullptr ? source : "", Clock::now());
}
