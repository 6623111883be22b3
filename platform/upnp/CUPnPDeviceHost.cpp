#include "platform/upnp/CUPnPDeviceHost.h"

#include "platform/DebugOutput.h"
#include "platform/com/ComObject.h"
#include "platform/com/IUPnPDeviceControl.h"
#include "platform/com/IUPnPEventSink.h"
#include "platform/upnp/ActionBinding.h"
#include "platform/upnp/CallQueue.h"
#include "platform/upnp/GlibThread.h"
#include "platform/upnp/SearchLimiter.h"
#include "platform/upnp/SubscriptionBook.h"

#include <libgupnp/gupnp.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <net/if.h>
#include <optional>
#include <set>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A request waits for the apartment in slices of this length, so that it notices a
// withdrawal or shutdown soon after it starts.
constexpr std::chrono::milliseconds kCallSlice = 50ms;
// How long the apartment waits for the GLib thread to publish, withdraw or stop; the GLib
// thread never waits for anything, so this is only reached when the machine stalls.
constexpr std::chrono::milliseconds kGlibWait = 10s;
// Control requests waiting for the apartment at once; more are failed at once.
constexpr size_t kMaxQueuedCalls = 64;
// Advertisement lifetime when the caller gives none.
constexpr int kDefaultLifeTimeSeconds = 1800;
// Name of the description in the web root.
constexpr const char* kDescriptionFile = "description.xml";
// Pause between the SSDP messages of an announcement or withdrawal, and how long
// withdrawal lets them go out before the library objects go (which drops unsent ones).
constexpr guint kSsdpMessageDelayMs = 10;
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

// One host per process: one GUPnP context on one port serves one root device.
std::atomic<bool> gHostActive{false};

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T> using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFreeString {
    void operator()(char* s) const { g_free(s); }
};
using GString_ = std::unique_ptr<char, GFreeString>;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

// An interface that is down or cannot multicast cannot announce: say so before starting.
bool InterfaceUsable(const std::string& name, std::string* why) {
    FileDescriptor sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq req{};
    if (sock.Get() < 0 || name.size() >= sizeof req.ifr_name) {
        *why = "cannot examine interface " + name;
        return false;
    }
    name.copy(req.ifr_name, name.size());
    if (::ioctl(sock.Get(), SIOCGIFFLAGS, &req) != 0) {
        *why = "no interface " + name;
        return false;
    }
    short flags = req.ifr_flags;
    if ((flags & IFF_UP) == 0 || (flags & IFF_MULTICAST) == 0) {
        *why = "interface " + name + " is down or cannot multicast";
        return false;
    }
    return true;
}

bool ReadWholeFile(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    *text = s.str();
    return static_cast<bool>(in) || in.eof();
}

// The libraries' warnings go to the diagnostics channel, not to standard error.
void BridgeLibraryLogs() {
    static std::once_flag once;
    std::call_once(once, [] {
        static const char* const kDomains[] = {"gupnp-context",
                                               "gupnp-root-device",
                                               "gupnp-device-info",
                                               "gupnp-service",
                                               "gupnp-service-info",
                                               "gupnp-xml-doc",
                                               "gupnp-acl",
                                               "gssdp-client",
                                               "gssdp-net",
                                               "gssdp-resource-group",
                                               "libsoup"};
        for (const char* domain : kDomains) {
            g_log_set_handler(
                domain,
                static_cast<GLogLevelFlags>(G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL |
                                            G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE |
                                            G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                [](const char* d, GLogLevelFlags, const char* message, gpointer) {
                    DebugOutputF("UPnP library: %s: %s\n", d != nullptr ? d : "",
                                 message != nullptr ? message : "");
                },
                nullptr);
        }
    });
}

// "Second-300" -> 300 s from now; a missing or odd header counts as the library's 300 s.
Clock::time_point ExpiryFrom(const char* timeoutHeader, Clock::time_point now) {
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

// The host's subscriber to one service's events: OnStateChanged is called by the service,
// on the apartment. Detach cuts it off from the host at withdrawal, in case the service
// keeps it after Unadvise.
class CHostEventSink final : public ComObject<CHostEventSink, IUPnPEventSink> {
public:
    CHostEventSink(CUPnPDeviceHost* host, size_t serviceIndex)
        : host_(host), serviceIndex_(serviceIndex) {}

    HRESULT OnStateChanged(uint32_t count, const DISPID* dispids) override {
        if (CUPnPDeviceHost* host = host_.load()) {
            try {
                host->OnStateChanged(serviceIndex_, count, dispids);
            } catch (...) {
                DebugOutput("UPnP host: event notification failed\n");
            }
        }
        return S_OK;
    }
    void Detach() { host_.store(nullptr); }

private:
    ~CHostEventSink() override = default;

    std::atomic<CUPnPDeviceHost*> host_;
    size_t serviceIndex_;
};

// Everything the GLib thread owns. Its members are touched on that thread only.
struct CUPnPDeviceHost::GlibSide {
    struct Hook {
        GlibSide* side;
        size_t serviceIndex;
    };
    // What a published device holds of the library.
    struct Published {
        std::shared_ptr<Device> device;
        GPtr<GUPnPRootDevice> root;
        std::vector<GPtr<GUPnPService>> services; // by service index
        std::vector<std::unique_ptr<Hook>> hooks;
        std::vector<std::map<std::string, std::string>> evented; // by service index
        std::string descriptionPath;                             // "/<uuid>.xml"
        std::set<std::string> scpdServed; // SCPD paths the library has fetched from us
    };
    struct OutcomeOfCall {
        bool ok = false;
        Values values;
    };

    explicit GlibSide(CUPnPDeviceHost& h) : host(h) {}

    bool StartContext(std::string* why);
    void StopContext();
    bool Publish(const std::shared_ptr<Device>& device, int lifeTimeSeconds, std::string* why);
    void Unpublish();
    // Runs the context's ready sources from within a job, until `done` or `deadline`.
    void Pump(const std::function<bool()>& done, Clock::time_point deadline);
    bool BindServices(GUPnPDeviceInfo* info, std::string* why);
    void Notify(const std::shared_ptr<Device>& device, size_t serviceIndex, const Values& values);
    void OnAction(size_t serviceIndex, GUPnPServiceAction* action);
    void FinishAction(uint64_t id, const OutcomeOfCall& outcome);
    void OnQueryVariable(size_t serviceIndex, const char* name, GValue* value);
    void OnRequestRead(SoupServerMessage* msg);
    void OnRequestFinished(SoupServerMessage* msg);
    void CheckControlRequest(SoupServerMessage* msg);
    bool AdmitSearch(const char* source);
    // The service whose event URL is the request's path; -1 when none.
    int EventService(SoupServerMessage* msg) const;

    CUPnPDeviceHost& host;
    GPtr<GUPnPContext> context;
    std::vector<gulong> serverHandlers;
    std::unique_ptr<Published> published;
    std::map<uint64_t, GUPnPServiceAction*> pending; // control requests awaiting an answer
    uint64_t nextActionId = 0;
    SubscriptionBook subscriptions;
    SearchLimiter searches;
};

const char* UPnPHostErrorText(HRESULT hr) {
    switch (hr) {
    case UPNPHOST_E_NO_INTERFACE:
        return "No network interface is available to publish the device on.";
    case UPNPHOST_E_START_FAILED:
        return "The UPnP library could not start on the network interface.";
    case UPNPHOST_E_ALREADY_ACTIVE:
        return "A UPnP device host is already running in this process.";
    case UPNPHOST_E_INVALID_DESCRIPTION:
        return "The device description document is not valid.";
    case UPNPHOST_E_INVALID_SERVICE_DESCRIPTION:
        return "A service description document is not valid.";
    case UPNPHOST_E_RESOURCE_MISSING:
        return "A file named by the device description is missing from the resource folder.";
    case UPNPHOST_E_NO_SERVICE_OBJECT:
        return "The device object did not provide an object for every service.";
    case UPNPHOST_E_REGISTRATION_FAILED:
        return "The UPnP library refused to publish the device.";
    case UPNPHOST_E_ALREADY_REGISTERED:
        return "A device is already published by this host.";
    case UPNPHOST_E_UNKNOWN_DEVICE:
        return "No device is published under this identifier.";
    default:
        return nullptr;
    }
}

HRESULT CreateUPnPRegistrar(Apartment& apartment, const DeviceHostOptions& options,
                            std::unique_ptr<IUPnPRegistrar>* out) {
    return CUPnPDeviceHost::Start(apartment, options, out);
}

// ---- the apartment's side ---------------------------------------------------------------

HRESULT CUPnPDeviceHost::Start(Apartment& apartment, const DeviceHostOptions& options,
                               std::unique_ptr<IUPnPRegistrar>* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    out->reset();
    std::string why;
    std::optional<AnnounceInterface> iface = ChooseAnnounceInterface(
        options.interfaceName, SysInfo().DefaultRouteInterface(), GetIpv4AddressTable(), &why);
    if (!iface || (!iface->loopback && !InterfaceUsable(iface->name, &why))) {
        DebugOutputF("UPnP host: %s\n", why.c_str());
        return UPNPHOST_E_NO_INTERFACE;
    }
    bool expected = false;
    if (!gHostActive.compare_exchange_strong(expected, true)) {
        return UPNPHOST_E_ALREADY_ACTIVE;
    }
    // From here on the destructor gives the process's host slot back.
    std::unique_ptr<CUPnPDeviceHost> host(new CUPnPDeviceHost(apartment, options, *iface));
    bool started = false;
    if (host->webRoot_.Create(&why) &&
        host->loop_->Run([&] { started = host->glib_->StartContext(&why); }, kGlibWait) &&
        started) {
        DebugOutputF("UPnP host: running on %s, %s\n", iface->name.c_str(),
                     host->BaseUrl().c_str());
        *out = std::move(host);
        return S_OK;
    }
    DebugOutputF("UPnP host: the UPnP library did not start on %s: %s\n", iface->name.c_str(),
                 why.c_str());
    return UPNPHOST_E_START_FAILED;
}

CUPnPDeviceHost::CUPnPDeviceHost(Apartment& apartment, DeviceHostOptions options,
                                 AnnounceInterface iface)
    : apartment_(apartment), options_(std::move(options)), interface_(std::move(iface)),
      loop_(std::make_unique<GlibThread>("ov-upnp")),
      calls_(std::make_unique<CallQueue>("ov-upnp-call", kMaxQueuedCalls)),
      glib_(std::make_unique<GlibSide>(*this)) {
    BridgeLibraryLogs();
}

CUPnPDeviceHost::~CUPnPDeviceHost() {
    std::shared_ptr<Device> device;
    {
        std::lock_guard lock(mutex_);
        device = device_;
    }
    if (device) {
        UnregisterDevice(device->identifier, true);
    }
    stopping_ = true;
    // Requests still waiting for the apartment give up within a slice.
    calls_.reset();
    if (!loop_->Run([this] { glib_->StopContext(); }, kGlibWait)) {
        DebugOutput("UPnP host: the GLib thread did not stop the library in time\n");
    }
    loop_.reset();
    glib_.reset();
    gHostActive = false;
}

std::string CUPnPDeviceHost::BaseUrl() const {
    return "http://" + interface_.address + ":" + std::to_string(port_) + "/";
}

std::string CUPnPDeviceHost::DescriptionUrl() const {
    std::lock_guard lock(mutex_);
    return descriptionUrl_;
}

HRESULT CUPnPDeviceHost::PrepareDevice(const std::string& descriptionXml,
                                       const std::string& resourcePath, Device* dev) {
    std::string why;
    if (!PrepareDeviceDescription(descriptionXml, &dev->description, &why)) {
        DebugOutputF("UPnP host: %s\n", why.c_str());
        return UPNPHOST_E_INVALID_DESCRIPTION;
    }
    for (const std::string& file : dev->description.resourceFiles) {
        if (file == kDescriptionFile) {
            DebugOutputF("UPnP host: %s is reserved for the description\n", kDescriptionFile);
            return UPNPHOST_E_INVALID_DESCRIPTION;
        }
    }
    dev->identifier = dev->description.rootUdn + "::" + dev->description.rootDeviceType;
    for (const HostedServiceEntry& entry : dev->description.services) {
        Service s;
        s.entry = entry;
        std::string text;
        if (!ReadWholeFile(resourcePath + "/" + entry.scpdPath, &text)) {
            DebugOutputF("UPnP host: cannot read %s\n", entry.scpdPath.c_str());
            return UPNPHOST_E_RESOURCE_MISSING;
        }
        if (!ParseServiceDescription(text, &s.scpd, &why)) {
            DebugOutputF("UPnP host: %s: %s\n", entry.scpdPath.c_str(), why.c_str());
            return UPNPHOST_E_INVALID_SERVICE_DESCRIPTION;
        }
        dev->services.push_back(std::move(s));
    }
    webRoot_.Clear();
    if (!webRoot_.CopyFiles(resourcePath, dev->description.resourceFiles, &why) ||
        !webRoot_.WriteFile(kDescriptionFile, dev->description.text, &why)) {
        DebugOutputF("UPnP host: %s\n", why.c_str());
        webRoot_.Clear();
        return UPNPHOST_E_RESOURCE_MISSING;
    }
    return S_OK;
}

HRESULT CUPnPDeviceHost::RegisterRunningDevice(const std::string& descriptionXml, IUnknown* device,
                                               const std::string& initString,
                                               const std::string& resourcePath,
                                               int32_t lifeTimeSeconds,
                                               std::string* deviceIdentifier) {
    if (device == nullptr || deviceIdentifier == nullptr) {
        return E_POINTER;
    }
    {
        std::lock_guard lock(mutex_);
        if (device_) {
            return UPNPHOST_E_ALREADY_REGISTERED;
        }
    }
    auto dev = std::make_shared<Device>();
    if (HRESULT hr = PrepareDevice(descriptionXml, resourcePath, dev.get()); FAILED(hr)) {
        return hr;
    }
    // One undo for every way out below: the objects let go, the web root emptied.
    struct Undo {
        std::function<void()> fn;
        ~Undo() {
            if (fn) {
                fn();
            }
        }
    } undo{[&] {
        dev->withdrawing = true;
        apartment_.Call([&] { DisconnectServices(*dev); }, options_.callTimeout);
        webRoot_.Clear();
    }};
    dev->object = ComPtr<IUnknown>(device);
    HRESULT hr = RPC_E_TIMEOUT;
    apartment_.Call([&] { hr = ConnectServices(*dev, initString); }, options_.callTimeout);
    if (FAILED(hr)) {
        return hr;
    }
    bool published = false;
    std::string why = "the GLib thread did not answer";
    std::string descriptionPath; // where the library serves the description
    int lifeTime = lifeTimeSeconds > 0 ? lifeTimeSeconds : kDefaultLifeTimeSeconds;
    loop_->Run(
        [&] {
            published = glib_->Publish(dev, lifeTime, &why);
            descriptionPath = published ? glib_->published->descriptionPath : "";
        },
        kGlibWait);
    if (!published) {
        DebugOutputF("UPnP host: the UPnP library refused the device: %s\n", why.c_str());
        return UPNPHOST_E_REGISTRATION_FAILED;
    }
    {
        std::lock_guard lock(mutex_);
        device_ = dev;
        descriptionUrl_ = BaseUrl() + descriptionPath.substr(1);
    }
    undo.fn = nullptr;
    DebugOutputF("UPnP host: published %s\n", dev->identifier.c_str());
    *deviceIdentifier = dev->identifier;
    return S_OK;
}

HRESULT CUPnPDeviceHost::UnregisterDevice(const std::string& deviceIdentifier, bool) {
    std::shared_ptr<Device> dev;
    {
        std::lock_guard lock(mutex_);
        if (!device_ || device_->identifier != deviceIdentifier) {
            return UPNPHOST_E_UNKNOWN_DEVICE;
        }
        dev = device_;
    }
    // Requests waiting for the apartment give up from here on.
    dev->withdrawing = true;
    // Says byebye, answers the requests still waiting, stops serving the device.
    if (!loop_->Run([this] { glib_->Unpublish(); }, kGlibWait)) {
        DebugOutput("UPnP host: the GLib thread did not withdraw the device in time\n");
    }
    {
        std::lock_guard lock(mutex_);
        device_.reset();
        descriptionUrl_.clear();
    }
    apartment_.Call([&] { DisconnectServices(*dev); }, options_.callTimeout);
    webRoot_.Clear();
    DebugOutputF("UPnP host: withdrew %s\n", deviceIdentifier.c_str());
    return S_OK;
}

HRESULT CUPnPDeviceHost::ConnectServices(Device& dev, const std::string& initString) {
    ComPtr<IUPnPDeviceControl> control;
    HRESULT hr = dev.object.As(&control);
    if (FAILED(hr)) {
        return hr;
    }
    hr = control->Initialize(dev.description.text, dev.identifier, initString);
    if (FAILED(hr)) {
        return hr;
    }
    for (size_t i = 0; i < dev.services.size(); ++i) {
        Service& s = dev.services[i];
        IDispatch* raw = nullptr;
        hr = control->GetServiceObject(s.entry.deviceUdn, s.entry.serviceId, &raw);
        s.object.Attach(raw);
        if (FAILED(hr) || !s.object) {
            DebugOutputF("UPnP host: no object for service %s\n", s.entry.serviceId.c_str());
            return FAILED(hr) ? hr : UPNPHOST_E_NO_SERVICE_OBJECT;
        }
        s.info = s.object->GetTypeInfo();
        if (ComPtr<IUPnPEventSource> source = s.object.As<IUPnPEventSource>()) {
            ComPtr<CHostEventSink> sink(new CHostEventSink(this, i));
            if (SUCCEEDED(source->Advise(static_cast<IUPnPEventSink*>(sink.Get())))) {
                s.eventSource = source;
                s.sink = sink;
            } else {
                sink->Detach();
            }
        }
        s.initialEvented = ReadEvented(s);
    }
    return S_OK;
}

void CUPnPDeviceHost::DisconnectServices(Device& dev) {
    for (Service& s : dev.services) {
        if (s.sink) {
            s.sink->Detach();
        }
        if (s.eventSource) {
            s.eventSource->Unadvise(static_cast<IUPnPEventSink*>(s.sink.Get()));
        }
        s.eventSource.Reset();
        s.sink.Reset();
        s.object.Reset();
        s.info = nullptr;
    }
    dev.object.Reset();
}

CUPnPDeviceHost::Values CUPnPDeviceHost::ReadEvented(const Service& service,
                                                     const std::vector<DISPID>* only) {
    Values values;
    for (const ScpdStateVariable& var : service.scpd.variables) {
        if (!var.sendEvents) {
            continue; // only evented variables of the description reach subscribers
        }
        const MemberInfo* m =
            service.info != nullptr ? service.info->FindByName(var.name) : nullptr;
        if (only != nullptr &&
            (m == nullptr || std::find(only->begin(), only->end(), m->dispid) == only->end())) {
            continue;
        }
        std::string text;
        if (m != nullptr && m->kind == MemberKind::Property) {
            std::vector<Variant> none;
            Variant value;
            if (SUCCEEDED(
                    service.object->Invoke(m->dispid, InvokeKind::PropertyGet, none, &value))) {
                text = WireText(value, m->propertyType);
            } else if (only != nullptr) {
                continue; // nothing new to tell
            }
        }
        values.emplace_back(var.name, std::move(text));
    }
    return values;
}

void CUPnPDeviceHost::OnStateChanged(size_t serviceIndex, uint32_t count, const int32_t* dispids) {
    std::shared_ptr<Device> dev;
    {
        std::lock_guard lock(mutex_);
        dev = device_;
    }
    if (!dev || dev->withdrawing || serviceIndex >= dev->services.size() || dispids == nullptr) {
        return;
    }
    std::vector<DISPID> changed(dispids, dispids + count);
    Values values = ReadEvented(dev->services[serviceIndex], &changed);
    if (!values.empty()) {
        loop_->Post([this, dev, serviceIndex, values = std::move(values)] {
            glib_->Notify(dev, serviceIndex, values);
        });
    }
}

bool CUPnPDeviceHost::CallOnApartment(const Device& dev, const std::function<void()>& fn,
                                      Clock::time_point deadline) {
    bool ran = false;
    auto guarded = [&] {
        if (!dev.withdrawing) { // on the apartment, ordered with withdrawal
            fn();
            ran = true;
        }
    };
    while (!dev.withdrawing && !stopping_) {
        auto now = Clock::now();
        if (now >= deadline) {
            return false;
        }
        auto slice = std::min<Clock::duration>(kCallSlice, deadline - now);
        if (apartment_.Call(guarded,
                            std::chrono::duration_cast<std::chrono::milliseconds>(slice))) {
            return ran;
        }
        // A refusal well before the slice ends means the apartment is shut down.
        if (Clock::now() - now < slice / 2) {
            return false;
        }
    }
    return false;
}

void CUPnPDeviceHost::RunAction(const std::shared_ptr<Device>& dev, size_t serviceIndex,
                                uint64_t actionId, Clock::time_point deadline,
                                const MemberInfo* member, BoundAction bound) {
    const Service& service = dev->services[serviceIndex];
    HRESULT hr = E_FAIL;
    Variant result;
    bool ran = CallOnApartment(
        *dev,
        [&] {
            hr = service.object->Invoke(member->dispid, InvokeKind::Method, bound.args, &result);
        },
        deadline);
    GlibSide::OutcomeOfCall outcome;
    if (!ran) {
        DebugOutputF("UPnP host: %s did not reach the apartment in time\n", member->name);
    } else if (SUCCEEDED(hr)) {
        outcome.ok = true;
        outcome.values = ActionResponse(*service.scpd.FindAction(member->name), bound, result);
    }
    loop_->Post(
        [this, actionId, outcome = std::move(outcome)] { glib_->FinishAction(actionId, outcome); });
}

// ---- the GLib thread's side -------------------------------------------------------------

namespace {

void OnActionInvoked(GUPnPService*, GUPnPServiceAction* action, gpointer data) {
    auto* hook = static_cast<CUPnPDeviceHost::GlibSide::Hook*>(data);
    try {
        hook->side->OnAction(hook->serviceIndex, action);
    } catch (...) {
        DebugOutput("UPnP host: control request failed with an exception\n");
        gupnp_service_action_return_error(action, kErrActionFailed, "Action Failed");
    }
}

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
    serverHandlers.push_back(
        g_signal_connect(server, "request-read", G_CALLBACK(::OnRequestRead), this));
    serverHandlers.push_back(
        g_signal_connect(server, "request-finished", G_CALLBACK(::OnRequestFinished), this));
    host.port_ = gupnp_context_get_port(context.get());
    return true;
}

void CUPnPDeviceHost::GlibSide::StopContext() {
    Unpublish();
    if (context) {
        SoupServer* server = gupnp_context_get_server(context.get());
        for (gulong id : serverHandlers) {
            g_signal_handler_disconnect(server, id);
        }
        serverHandlers.clear();
        g_signal_handlers_disconnect_by_data(context.get(), this);
        context.reset();
    }
}

bool CUPnPDeviceHost::GlibSide::BindServices(GUPnPDeviceInfo* info, std::string* why) {
    const std::vector<Service>& wanted = published->device->services;
    std::string udn =
        gupnp_device_info_get_udn(info) != nullptr ? gupnp_device_info_get_udn(info) : "";
    GList* list = gupnp_device_info_list_services(info);
    for (GList* l = list; l != nullptr; l = l->next) {
        GPtr<GUPnPService> service(GUPNP_SERVICE(l->data)); // takes the list's reference
        GString_ id(gupnp_service_info_get_id(GUPNP_SERVICE_INFO(service.get())));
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
    published->descriptionPath =
        std::string("/") + gupnp_root_device_get_description_document_name(published->root.get());
    BindServices(GUPNP_DEVICE_INFO(published->root.get()), why);
    for (size_t i = 0; i < device->services.size(); ++i) {
        if (!published->services[i]) {
            *why = "no service " + device->services[i].entry.serviceId;
            Unpublish();
            return false;
        }
        for (const auto& [name, value] : device->services[i].initialEvented) {
            published->evented[i][name] = value;
        }
        auto hook = std::make_unique<Hook>(Hook{this, i});
        // The library answers 401 itself for actions without a handler of their own name.
        for (const ScpdAction& declared : device->services[i].scpd.actions) {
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
    gssdp_resource_group_set_max_age(group, static_cast<guint>(lifeTimeSeconds));
    gssdp_resource_group_set_message_delay(group, kSsdpMessageDelayMs);
    gupnp_root_device_set_available(published->root.get(), TRUE);
    return true;
}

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
    for (auto& [id, action] : pending) {
        gupnp_service_action_return_error(action, kErrActionFailed, "Action Failed");
    }
    pending.clear();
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
        if (published->services[i] && i < published->hooks.size()) {
            g_signal_handlers_disconnect_by_data(published->services[i].get(),
                                                 published->hooks[i].get());
        }
    }
    published->services.clear(); // their control and event handlers go with them
    if (published->root) {
        gupnp_context_unhost_path(context.get(), published->descriptionPath.c_str());
        gupnp_context_unhost_path(context.get(), "");
    }
    published.reset();
}

void CUPnPDeviceHost::GlibSide::Notify(const std::shared_ptr<Device>& device, size_t serviceIndex,
                                       const Values& values) {
    if (!published || published->device != device || device->withdrawing) {
        return;
    }
    GUPnPService* service = published->services[serviceIndex].get();
    gupnp_service_freeze_notify(service); // one event message for the lot
    for (const auto& [name, text] : values) {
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
    if (text != nullptr) {
        result = text;
    }
    g_value_unset(&value);
    return result;
}

std::string RemoteHost(SoupServerMessage* msg) {
    const char* host = msg != nullptr ? soup_server_message_get_remote_host(msg) : nullptr;
    return host != nullptr ? host : "";
}

} // namespace

void CUPnPDeviceHost::GlibSide::OnAction(size_t serviceIndex, GUPnPServiceAction* action) {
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
    BoundAction bound;
    BindStatus status = BindAction(
        *member, *declared, [action](const std::string& arg) { return ArgumentOf(action, arg); },
        RemoteHost(gupnp_service_action_get_message(action)), &bound);
    if (status != BindStatus::Bound) {
        if (status == BindStatus::Mismatch) {
            DebugOutputF("UPnP host: %s does not match its member table\n", name);
        }
        bool invalid = status == BindStatus::InvalidArgs;
        gupnp_service_action_return_error(action, invalid ? kErrInvalidArgs : kErrActionFailed,
                                          invalid ? "Invalid Args" : "Action Failed");
        return;
    }
    uint64_t id = ++nextActionId;
    auto deadline = Clock::now() + host.options_.callTimeout;
    CUPnPDeviceHost* self = &host;
    auto job = [self, device, serviceIndex, id, deadline, member,
                bound = std::make_shared<BoundAction>(std::move(bound))]() mutable {
        self->RunAction(device, serviceIndex, id, deadline, member, std::move(*bound));
    };
    pending[id] = action;
    if (!host.calls_->Push(std::move(job))) {
        pending.erase(id);
        DebugOutputF("UPnP host: too many requests wait for the apartment; %s refused\n", name);
        gupnp_service_action_return_error(action, kErrActionFailed, "Action Failed");
    }
}

void CUPnPDeviceHost::GlibSide::FinishAction(uint64_t id, const OutcomeOfCall& outcome) {
    auto it = pending.find(id);
    if (it == pending.end()) {
        return; // answered already, at withdrawal
    }
    GUPnPServiceAction* action = it->second;
    pending.erase(it);
    if (!outcome.ok) {
        gupnp_service_action_return_error(action, kErrActionFailed, "Action Failed");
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
    if (!SubscriptionBook::CallbackIsPeers(callback, peer)) {
        DebugOutputF("UPnP host: refused a subscription from %s for another host\n", peer.c_str());
        soup_server_message_set_status(msg, SOUP_STATUS_PRECONDITION_FAILED, "Invalid callback");
        return;
    }
    const std::string& serviceId = published->device->services[index].entry.serviceId;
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
    for (const Service& s : published->device->services) {
        control = control || (path != nullptr && s.entry.controlUrl == path);
    }
    const char* soapAction =
        soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "SOAPAction");
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    if (!control || soapAction == nullptr || body == nullptr || body->length == 0) {
        return; // the library answers these without parsing anything
    }
    if (!SoapBodyNamesAction(std::string_view(body->data, static_cast<size_t>(body->length)),
                             soapAction)) {
        soup_server_message_set_status(msg, SOUP_STATUS_BAD_REQUEST, "Malformed control request");
    }
}

// Keeps the account of subscriptions the library accepted, renewed or cancelled.
void CUPnPDeviceHost::GlibSide::OnRequestFinished(SoupServerMessage* msg) {
    const char* method = soup_server_message_get_method(msg);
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
    const char* sid = soup_message_headers_get_one(subscribe ? response : request, "SID");
    if (index < 0 || sid == nullptr) {
        return;
    }
    if (!subscribe) {
        subscriptions.Cancelled(sid);
        return;
    }
    auto expires = ExpiryFrom(soup_message_headers_get_one(response, "Timeout"), Clock::now());
    if (soup_message_headers_get_one(request, "Callback") != nullptr) {
        subscriptions.Accepted(sid, published->device->services[index].entry.serviceId,
                               RemoteHost(msg), expires);
    } else {
        subscriptions.Renewed(sid, expires);
    }
}

bool CUPnPDeviceHost::GlibSide::AdmitSearch(const char* source) {
    return searches.Admit(source != nullptr ? source : "", Clock::now());
}
