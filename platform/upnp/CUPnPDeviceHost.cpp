/*
 * Hosts one root device over GUPnP. Start picks an announce interface, claims the process-wide
 * slot and starts the library context on the GLib thread. RegisterRunningDevice reads the device
 * and service descriptions, fills the private web root, connects the device object's services on
 * the apartment and has the GLib thread publish. Control requests come back through RunAction,
 * which waits for the apartment in slices via CallOnApartment and posts its outcome to the GLib
 * thread; changes to evented variables arrive through CHostEventSink and OnStateChanged, which
 * read the new values on the apartment and post them the same way. Withdrawal sets `withdrawing`
 * first, then unpublishes, then releases the objects on the apartment.
 */
#include "platform/upnp/CUPnPDeviceHost.h"

#include "platform/DebugOutput.h"
#include "platform/com/ComObject.h"
#include "platform/com/IUPnPDeviceControl.h"
#include "platform/com/IUPnPEventSink.h"
#include "platform/com/UPnPError.h"
#include "platform/fs/WholeFile.h"
#include "platform/upnp/ActionBinding.h"
#include "platform/upnp/CallQueue.h"
#include "platform/upnp/GlibSide.h"
#include "platform/upnp/GlibThread.h"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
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

// One host per process: one GUPnP context on one port serves one root device.
std::atomic<bool> gHostActive{false};

// Closes the descriptor on every return path of InterfaceUsable; a negative value from a failed
// socket() is kept but never closed, and copying is deleted so the descriptor is closed once.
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
    // The name must leave room for the terminating NUL: with a 16-byte ifr_name, a 15-character
    // name passes and a 16-character one is refused.
    if (sock.Get() < 0 || name.size() >= sizeof req.ifr_name) {
        *why = "cannot examine interface " + name;
        return false;
    }
    // copy writes no terminator; the zero-initialised `req` supplies it.
    name.copy(req.ifr_name, name.size());
    if (::ioctl(sock.Get(), SIOCGIFFLAGS, &req) != 0) {
        *why = "no interface " + name;
        return false;
    }
    // Both flags are required, since announcing is done by multicast.
    short flags = req.ifr_flags;
    if ((flags & IFF_UP) == 0 || (flags & IFF_MULTICAST) == 0) {
        *why = "interface " + name + " is down or cannot multicast";
        return false;
    }
    return true;
}

// The libraries' warnings go to the diagnostics channel, not to standard error.
void BridgeLibraryLogs() {
    // call_once installs the handlers once per process, although hosts can be created again after
    // earlier ones are destroyed.
    static std::once_flag once;
    std::call_once(once, [] {
        static const char* const kDomains[] = {
            "gupnp-context",
            "gupnp-root-device",
            "gupnp-device-info",
            "gupnp-service",
            "gupnp-service-info",
            "gupnp-xml-doc",
            "gupnp-acl",
            "gssdp-client",
            "gssdp-net",
            "gssdp-resource-group",
            "libsoup",
            nullptr /* GSSDP logs some of its warnings without a domain */};
        // The final null entry installs the handler for messages logged without a domain, which is
        // why the callback checks `d` for null.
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

} // namespace

// The host's subscriber to one service's events: OnStateChanged is called by the service,
// on the apartment. Detach cuts it off from the host at withdrawal, in case the service
// keeps it after Unadvise.
class CHostEventSink final : public ComObject<CHostEventSink, IUPnPEventSink> {
public:
    CHostEventSink(CUPnPDeviceHost* host, size_t serviceIndex)
        : host_(host), serviceIndex_(serviceIndex) {}

    // Always returns S_OK, also after Detach or when the host throws, so no exception crosses back
    // into the service.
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

// Returns null for any HRESULT not listed here, so callers need their own text for generic codes.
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
    // Cleared first so that every failure path leaves `out` empty.
    out->reset();
    std::string why;
    std::optional<AnnounceInterface> iface = ChooseAnnounceInterface(
        options.interfaceName, SysInfo().DefaultRouteInterface(), GetIpv4AddressTable(), &why);
    // A loopback choice skips the up/multicast check; any other interface must pass it.
    if (!iface || (!iface->loopback && !InterfaceUsable(iface->name, &why))) {
        DebugOutputF("UPnP host: %s\n", why.c_str());
        return UPNPHOST_E_NO_INTERFACE;
    }
    bool expected = false;
    // The slot is claimed only after the interface check, so a bad interface never holds it; a
    // second Start while one host lives sees true and fails.
    if (!gHostActive.compare_exchange_strong(expected, true)) {
        return UPNPHOST_E_ALREADY_ACTIVE;
    }
    // From here on the destructor gives the process's host slot back.
    std::unique_ptr<CUPnPDeviceHost> host(new CUPnPDeviceHost(apartment, options, *iface));
    bool started = false;
    // Short-circuits in order: web root, then StartContext on the GLib thread. A Run that times
    // out and a refused StartContext both end in UPNPHOST_E_START_FAILED, and destroying `host`
    // undoes whatever did start.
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
    // Bridged here, before Start runs StartContext, so warnings the library gives while starting
    // already reach the diagnostics channel.
    BridgeLibraryLogs();
}

// Order matters: withdraw the device while the loop and apartment are usable, set `stopping_` so
// pending CallOnApartment loops end, destroy the call queue (joining its thread), stop the context
// on the GLib thread, destroy the loop before the GlibSide state it uses, and free the slot last.
CUPnPDeviceHost::~CUPnPDeviceHost() {
    std::shared_ptr<Device> device;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock because UnregisterDevice takes the same lock itself.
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
    // Locked because registration and withdrawal rewrite descriptionUrl_.
    std::lock_guard lock(mutex_);
    return descriptionUrl_;
}

// Parses and validates everything before touching the web root; only the final copy changes it,
// and that is undone on failure.
HRESULT CUPnPDeviceHost::PrepareDevice(const std::string& descriptionXml,
                                       const std::string& resourcePath, Device* dev) {
    std::string why;
    if (!PrepareDeviceDescription(descriptionXml, &dev->description, &why)) {
        DebugOutputF("UPnP host: %s\n", why.c_str());
        return UPNPHOST_E_INVALID_DESCRIPTION;
    }
    for (const std::string& file : dev->description.resourceFiles) {
        // The description itself is written under kDescriptionFile at the end, so a resource of
        // that name would clash with it.
        if (file == GlibSide::kDescriptionFile) {
            DebugOutputF("UPnP host: %s is reserved for the description\n",
                         GlibSide::kDescriptionFile);
            return UPNPHOST_E_INVALID_DESCRIPTION;
        }
    }
    // For example UDN "uuid:1" and type "urn:schemas-upnp-org:device:MediaRenderer:1" give
    // "uuid:1::urn:schemas-upnp-org:device:MediaRenderer:1"; UnregisterDevice must be given
    // exactly this string.
    dev->identifier = dev->description.rootUdn + "::" + dev->description.rootDeviceType;
    for (const HostedServiceEntry& entry : dev->description.services) {
        Service s;
        s.entry = entry;
        std::string readError;
        std::optional<std::string> scpd =
            ReadWholeFile(resourcePath + "/" + entry.scpdPath, readError);
        if (!scpd) {
            DebugOutputF("UPnP host: cannot read %s: %s\n", entry.scpdPath.c_str(),
                         readError.c_str());
            return UPNPHOST_E_RESOURCE_MISSING;
        }
        const std::string& text = *scpd;
        if (!ParseServiceDescription(text, &s.scpd, &why)) {
            DebugOutputF("UPnP host: %s: %s\n", entry.scpdPath.c_str(), why.c_str());
            return UPNPHOST_E_INVALID_SERVICE_DESCRIPTION;
        }
        dev->services.push_back(std::move(s));
    }
    // Emptied first so that files of an earlier registration are not served with this one.
    webRoot_.Clear();
    if (!webRoot_.CopyFiles(resourcePath, dev->description.resourceFiles, &why) ||
        !webRoot_.WriteFile(GlibSide::kDescriptionFile, dev->description.text, &why)) {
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
        // device_ is set only after publishing succeeds, so this check refuses a second device
        // only once the first is fully published.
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
        // Runs on every return below until `fn` is cleared after publishing; setting `withdrawing`
        // first makes pending apartment calls refuse before the objects are let go.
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
    // Starts as a timeout so that, if the apartment does not run the lambda within callTimeout,
    // registration fails with RPC_E_TIMEOUT.
    HRESULT hr = RPC_E_TIMEOUT;
    apartment_.Call([&] { hr = ConnectServices(*dev, initString); }, options_.callTimeout);
    if (FAILED(hr)) {
        return hr;
    }
    bool published = false;
    std::string why = "the GLib thread did not answer";
    std::string descriptionPath; // where the library serves the description
    // Zero or negative means the default: -1 gives 1800 seconds.
    int lifeTime = lifeTimeSeconds > 0 ? lifeTimeSeconds : kDefaultLifeTimeSeconds;
    loop_->Run(
        [&] {
            published = glib_->Publish(dev, lifeTime, &why);
            // Read inside the job because `published` is GLib-thread state.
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
        // The path's first character, its slash, is dropped because BaseUrl already ends in '/'.
        descriptionUrl_ = BaseUrl() + descriptionPath.substr(1);
    }
    // Success: disarm the undo so the published device keeps its objects and files.
    undo.fn = nullptr;
    DebugOutputF("UPnP host: published %s\n", dev->identifier.c_str());
    *deviceIdentifier = dev->identifier;
    return S_OK;
}

HRESULT CUPnPDeviceHost::UnregisterDevice(const std::string& deviceIdentifier, bool) {
    std::shared_ptr<Device> dev;
    {
        std::lock_guard lock(mutex_);
        // The `permanent` argument plays no part in withdrawal.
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
        // Cleared only after the GLib thread stopped serving the device, then the objects are
        // released on the apartment; the local `dev` keeps the device alive meanwhile.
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
        // Attach adopts the returned reference, so `raw` is owned even when hr reports failure.
        s.object.Attach(raw);
        if (FAILED(hr) || !s.object) {
            DebugOutputF("UPnP host: no object for service %s\n", s.entry.serviceId.c_str());
            // Services already connected stay set; the caller's undo releases them through
            // DisconnectServices.
            return FAILED(hr) ? hr : UPNPHOST_E_NO_SERVICE_OBJECT;
        }
        s.info = s.object->GetTypeInfo();
        // Services without an event source get no sink and are never notified from the apartment.
        if (ComPtr<IUPnPEventSource> source = s.object.As<IUPnPEventSource>()) {
            // The index `i` ties the sink's notifications to this entry of `services`.
            ComPtr<CHostEventSink> sink(new CHostEventSink(this, i));
            if (SUCCEEDED(source->Advise(static_cast<IUPnPEventSink*>(sink.Get())))) {
                s.eventSource = source;
                s.sink = sink;
            } else {
                // Advise failed: detaching makes any later call on this sink a no-op.
                sink->Detach();
            }
        }
        // Read once here so the GLib thread can answer new subscriptions without waiting for the
        // apartment.
        s.initialEvented = ReadEvented(s);
    }
    return S_OK;
}

void CUPnPDeviceHost::DisconnectServices(Device& dev) {
    for (Service& s : dev.services) {
        // Detached before Unadvise so a notification arriving during or after it does nothing.
        if (s.sink) {
            s.sink->Detach();
        }
        if (s.eventSource) {
            // eventSource and sink are set together, so `sink` is non-null here.
            s.eventSource->Unadvise(static_cast<IUPnPEventSink*>(s.sink.Get()));
        }
        s.eventSource.Reset();
        s.sink.Reset();
        s.object.Reset();
        s.info = nullptr;
    }
    dev.object.Reset();
}

// Without `only`, every evented variable is returned, with empty text when it has no readable
// property. With `only`, just those whose dispid is listed and whose read succeeded: evented A
// (dispid 3) and C (dispid 5) with only = {5} yield C alone.
CUPnPDeviceHost::Values CUPnPDeviceHost::ReadEvented(const Service& service,
                                                     const std::vector<DISPID>* only) {
    Values values;
    for (const ScpdStateVariable& var : service.scpd.variables) {
        if (!var.sendEvents) {
            continue; // only evented variables of the description reach subscribers
        }
        const MemberInfo* m =
            service.info != nullptr ? service.info->FindByName(var.name) : nullptr;
        // A variable without a matching member is dropped when filtering but kept with empty text
        // otherwise.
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
    // Ignores notifications after withdrawal began, for an out-of-range index or without dispids.
    if (!dev || dev->withdrawing || serviceIndex >= dev->services.size() || dispids == nullptr) {
        return;
    }
    // A count of zero leaves `changed` empty, so nothing is read or posted.
    std::vector<DISPID> changed(dispids, dispids + count);
    Values values = ReadEvented(dev->services[serviceIndex], &changed);
    if (!values.empty()) {
        // The job holds its own reference to the device, so withdrawal cannot free it before
        // Notify runs.
        loop_->Post([this, dev, serviceIndex, values = std::move(values)] {
            glib_->Notify(dev, serviceIndex, values);
        });
    }
}

bool CUPnPDeviceHost::CallOnApartment(const Device& dev, const std::function<void()>& fn,
                                      Clock::time_point deadline) {
    bool ran = false;
    auto guarded = [&] {
        // Withdrawal releases the objects on the apartment too, so a guarded job either runs
        // before that or sees the flag and skips `fn`.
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
        // With the deadline 120 ms away, the slices are 50, 50 and 20 ms.
        auto slice = std::min<Clock::duration>(kCallSlice, deadline - now);
        if (apartment_.Call(guarded,
                            std::chrono::duration_cast<std::chrono::milliseconds>(slice))) {
            // Call succeeded, so `guarded` ran; `ran` is false only when it found the device
            // withdrawing.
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
    // Runs on "ov-upnp-call" and always posts exactly one FinishAction for `actionId`, so the GLib
    // thread can answer the request whatever happened.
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
    // Four outcomes: a mapped UPnP error code; not run (logged, ok false); success with the
    // response values; or a failure without a code, leaving the default outcome.
    const std::optional<int> code = ran ? UPnPActionErrorCode(hr) : std::nullopt;
    if (code) {
        outcome.errorCode = *code;
        outcome.errorDescription = UPnPActionErrorText(*code);
    } else if (!ran) {
        DebugOutputF("UPnP host: %s did not reach the apartment in time\n", member->name);
    } else if (SUCCEEDED(hr)) {
        outcome.ok = true;
        // `member` must name an action of the service's description; FindAction's result is used
        // unchecked.
        outcome.values = ActionResponse(*service.scpd.FindAction(member->name), bound, result);
    }
    loop_->Post(
        [this, actionId, outcome = std::move(outcome)] { glib_->FinishAction(actionId, outcome); });
}
