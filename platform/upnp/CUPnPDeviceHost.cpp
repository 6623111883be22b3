#include "platform/upnp/CUPnPDeviceHost.h"

#include "platform/DebugOutput.h"
#include "platform/com/CRemoteEndpointInfo.h"
#include "platform/com/ComObject.h"
#include "platform/com/IUPnPDeviceControl.h"
#include "platform/com/IUPnPEventSink.h"

#include <upnp/upnp.h>
#include <upnp/upnptools.h>

#include <arpa/inet.h>
#include <fstream>
#include <net/if.h>
#include <netinet/in.h>
#include <pugixml.hpp>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// A worker waits for the apartment in slices of this length, so that it notices a
// withdrawal or shutdown soon after it starts.
constexpr std::chrono::milliseconds kCallSlice = 50ms;
// Advertisement lifetime when the caller gives none (libupnp's own default).
constexpr int kDefaultLifeTimeSeconds = 1800;
// Name of the description in the web root.
constexpr const char* kDescriptionFile = "description.xml";

// UPnP control error codes (UPnP Device Architecture 1.0, 3.2.2).
constexpr int kErrInvalidAction = 401;
constexpr int kErrInvalidArgs = 402;
constexpr int kErrActionFailed = 501;

// libupnp is process-wide: one host at a time.
std::atomic<bool> gHostActive{false};

struct IxmlDocumentFree {
    void operator()(IXML_Document* d) const { ixmlDocument_free(d); }
};
using IxmlDocumentPtr = std::unique_ptr<IXML_Document, IxmlDocumentFree>;

struct DomStringFree {
    void operator()(char* s) const { ixmlFreeDOMString(s); }
};
using DomStringPtr = std::unique_ptr<char, DomStringFree>;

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

// libupnp fails to start on an interface that is down or cannot multicast, and a failed
// start can leave threads behind that make a later UpnpFinish hang: check first.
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

std::string RemoteAddress(const UpnpActionRequest* request) {
    const sockaddr_storage* ss = UpnpActionRequest_get_CtrlPtIPAddr(request);
    if (ss == nullptr || ss->ss_family != AF_INET) {
        return {};
    }
    const auto* sin = reinterpret_cast<const sockaddr_in*>(ss);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    return text;
}

void SetActionError(UpnpActionRequest* request, int code, const char* text) {
    UpnpActionRequest_set_ErrCode(request, code);
    UpnpActionRequest_strcpy_ErrStr(request, text);
    UpnpActionRequest_set_ActionResult(request, nullptr);
}

// The action's arguments by name, from the SOAP body libupnp parsed. Values unescaped.
bool ReadArguments(IXML_Document* doc, std::vector<std::pair<std::string, std::string>>* out) {
    if (doc == nullptr) {
        return false;
    }
    DomStringPtr text(ixmlPrintNode(reinterpret_cast<IXML_Node*>(doc)));
    if (!text) {
        return false;
    }
    pugi::xml_document parsed;
    if (!parsed.load_string(text.get())) {
        return false;
    }
    for (pugi::xml_node arg = parsed.document_element().first_child(); arg;
         arg = arg.next_sibling()) {
        if (arg.type() != pugi::node_element) {
            continue;
        }
        std::string name = arg.name();
        name = name.substr(name.find(':') + 1);
        std::string value;
        for (pugi::xml_node t = arg.first_child(); t; t = t.next_sibling()) {
            if (t.type() == pugi::node_pcdata || t.type() == pugi::node_cdata) {
                value += t.value();
            }
        }
        out->emplace_back(std::move(name), std::move(value));
    }
    return true;
}

// The wire text of an out-argument. An argument the member left Empty ("no value") is
// sent as the empty text, or 0 for numbers, so every answer stays valid for its type.
std::string OutText(const Variant& value, VarType declared) {
    if (value.IsEmpty() &&
        (declared == VarType::Int32 || declared == VarType::UInt32 || declared == VarType::Bool)) {
        return "0";
    }
    return value.ToText();
}

int Trampoline(Upnp_EventType eventType, const void* event, void* cookie) {
    try {
        return static_cast<CUPnPDeviceHost*>(cookie)->OnLibraryEvent(eventType, event);
    } catch (...) {
        DebugOutput("UPnP host: request failed with an exception\n");
        return UPNP_E_INTERNAL_ERROR;
    }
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

HRESULT CUPnPDeviceHost::Start(Apartment& apartment, const DeviceHostOptions& options,
                               std::unique_ptr<IUPnPRegistrar>* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    out->reset();
    std::string why;
    std::optional<AnnounceInterface> iface = ChooseAnnounceInterface(
        options.interfaceName, SysInfo().DefaultRouteInterface(), GetIpv4AddressTable(), &why);
    if (!iface) {
        DebugOutputF("UPnP host: %s\n", why.c_str());
        return UPNPHOST_E_NO_INTERFACE;
    }
    if (!iface->loopback && !InterfaceUsable(iface->name, &why)) {
        DebugOutputF("UPnP host: %s\n", why.c_str());
        return UPNPHOST_E_NO_INTERFACE;
    }
    bool expected = false;
    if (!gHostActive.compare_exchange_strong(expected, true)) {
        return UPNPHOST_E_ALREADY_ACTIVE;
    }
    // Started by the interface's IPv4 address, IPv4 only: UpnpInit2 refuses loopback, and
    // on other interfaces it also binds IPv6 and fails while the interface's link-local
    // address is still tentative (the first seconds after it comes up). The content
    // directory's addresses are IPv4 anyway.
    int rc = UpnpInit(iface->address.c_str(), 0);
    if (rc != UPNP_E_SUCCESS) {
        DebugOutputF("UPnP host: the UPnP library did not start on %s (%d)\n", iface->name.c_str(),
                     rc);
        if (rc != UPNP_E_INIT) {
            UpnpFinish();
        }
        gHostActive = false;
        return UPNPHOST_E_START_FAILED;
    }
    std::unique_ptr<CUPnPDeviceHost> host(new CUPnPDeviceHost(apartment, options, *iface));
    if (!host->webRoot_.Create(&why) ||
        UpnpSetWebServerRootDir(host->webRoot_.Path().c_str()) != UPNP_E_SUCCESS) {
        DebugOutputF("UPnP host: %s\n", why.c_str());
        return UPNPHOST_E_START_FAILED; // the destructor finishes the library
    }
    DebugOutputF("UPnP host: running on %s, %s\n", iface->name.c_str(), host->BaseUrl().c_str());
    *out = std::move(host);
    return S_OK;
}

CUPnPDeviceHost::CUPnPDeviceHost(Apartment& apartment, DeviceHostOptions options,
                                 AnnounceInterface iface)
    : apartment_(apartment), options_(std::move(options)), interface_(std::move(iface)) {}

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
    // Waits for libupnp's workers; none of them waits for the apartment any more.
    UpnpFinish();
    gHostActive = false;
}

std::string CUPnPDeviceHost::BaseUrl() const {
    return "http://" + interface_.address + ":" + std::to_string(UpnpGetServerPort()) + "/";
}

std::string CUPnPDeviceHost::DescriptionUrl() const {
    std::lock_guard lock(mutex_);
    return device_ ? BaseUrl() + kDescriptionFile : std::string();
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
    if (!webRoot_.CopyFiles(resourcePath, dev->description.resourceFiles, &why)) {
        DebugOutputF("UPnP host: %s\n", why.c_str());
        webRoot_.Clear();
        return UPNPHOST_E_RESOURCE_MISSING;
    }
    dev->object = ComPtr<IUnknown>(device);

    HRESULT hr = E_FAIL;
    if (!apartment_.Call([&] { hr = ConnectServices(*dev, initString); }, options_.callTimeout)) {
        hr = RPC_E_TIMEOUT;
    }
    if (FAILED(hr)) {
        webRoot_.Clear();
        apartment_.Call([&] { DisconnectServices(*dev); }, options_.callTimeout);
        return hr;
    }

    {
        // Callbacks may come as soon as libupnp has the device; they look it up here.
        std::lock_guard lock(mutex_);
        device_ = dev;
    }
    // The description is served as a file of the private web root and registered by its
    // URL, so libupnp keeps no copy of its own (its buffer form leaks the last one).
    UpnpDevice_Handle handle = -1;
    int rc = UPNP_E_FILE_NOT_FOUND;
    if (webRoot_.WriteFile(kDescriptionFile, dev->description.text, &why)) {
        std::string url = BaseUrl() + kDescriptionFile;
        rc =
            UpnpRegisterRootDevice2(UPNPREG_URL_DESC, url.c_str(), 0, 0, Trampoline, this, &handle);
    }
    if (rc == UPNP_E_SUCCESS) {
        dev->handle = handle;
        rc = UpnpSendAdvertisement(handle,
                                   lifeTimeSeconds > 0 ? lifeTimeSeconds : kDefaultLifeTimeSeconds);
        if (rc != UPNP_E_SUCCESS) {
            UpnpUnRegisterRootDevice(handle);
        }
    }
    if (rc != UPNP_E_SUCCESS) {
        DebugOutputF("UPnP host: the UPnP library refused the device (%d)\n", rc);
        dev->withdrawing = true;
        {
            std::unique_lock lock(mutex_);
            idle_.wait(lock, [&] { return inFlight_ == 0; });
            device_.reset();
        }
        apartment_.Call([&] { DisconnectServices(*dev); }, options_.callTimeout);
        webRoot_.Clear();
        return UPNPHOST_E_REGISTRATION_FAILED;
    }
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
    // Workers waiting for the apartment give up from here on.
    dev->withdrawing = true;
    // Sends the byebye announcements; no new callbacks once it returns.
    UpnpUnRegisterRootDevice(dev->handle);
    {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return inFlight_ == 0; });
        device_.reset();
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

bool CUPnPDeviceHost::CallOnApartment(const Device& dev, const std::function<void()>& fn) {
    auto deadline = std::chrono::steady_clock::now() + options_.callTimeout;
    while (!dev.withdrawing && !stopping_) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        auto slice = std::min<std::chrono::steady_clock::duration>(kCallSlice, deadline - now);
        if (apartment_.Call(fn, std::chrono::duration_cast<std::chrono::milliseconds>(slice))) {
            return true;
        }
        // A refusal well before the slice ends means the apartment is shut down.
        if (std::chrono::steady_clock::now() - now < slice / 2) {
            return false;
        }
    }
    return false;
}

CUPnPDeviceHost::Service* CUPnPDeviceHost::FindService(Device& dev, const char* udn,
                                                       const char* serviceId) {
    if (udn == nullptr || serviceId == nullptr) {
        return nullptr;
    }
    for (Service& s : dev.services) {
        if (s.entry.deviceUdn == udn && s.entry.serviceId == serviceId) {
            return &s;
        }
    }
    return nullptr;
}

int CUPnPDeviceHost::OnLibraryEvent(int eventType, const void* event) {
    std::shared_ptr<Device> dev;
    {
        std::lock_guard lock(mutex_);
        if (!device_ || device_->withdrawing || stopping_) {
            return UPNP_E_SUCCESS;
        }
        dev = device_;
        ++inFlight_;
    }
    struct Leave {
        CUPnPDeviceHost* host;
        ~Leave() {
            std::lock_guard lock(host->mutex_);
            --host->inFlight_;
            host->idle_.notify_all();
        }
    } leave{this};
    void* request = const_cast<void*>(event);
    switch (eventType) {
    case UPNP_CONTROL_ACTION_REQUEST:
        return HandleAction(*dev, request);
    case UPNP_EVENT_SUBSCRIPTION_REQUEST:
        return HandleSubscription(*dev, request);
    default:
        return UPNP_E_SUCCESS;
    }
}

int CUPnPDeviceHost::HandleAction(Device& dev, void* raw) {
    auto* request = static_cast<UpnpActionRequest*>(raw);
    const char* actionName = UpnpActionRequest_get_ActionName_cstr(request);
    Service* service = FindService(dev, UpnpActionRequest_get_DevUDN_cstr(request),
                                   UpnpActionRequest_get_ServiceID_cstr(request));
    // libupnp hands over any action a control point names, declared or not.
    const ScpdAction* action = service != nullptr && actionName != nullptr
                                   ? service->scpd.FindAction(actionName)
                                   : nullptr;
    const MemberInfo* member = action != nullptr && service->info != nullptr
                                   ? service->info->FindByName(actionName)
                                   : nullptr;
    if (member == nullptr || member->kind != MemberKind::Method) {
        SetActionError(request, kErrInvalidAction, "Invalid Action");
        return UPNP_E_SUCCESS;
    }
    std::vector<std::pair<std::string, std::string>> given;
    if (!ReadArguments(UpnpActionRequest_get_ActionRequest(request), &given)) {
        SetActionError(request, kErrInvalidArgs, "Invalid Args");
        return UPNP_E_SUCCESS;
    }

    // Lay the declared arguments onto the member's parameters: object parameters get the
    // remote-endpoint object, the other in-parameters the declared in-arguments in order,
    // the out-parameters the declared out-arguments in order.
    std::vector<Variant> args;
    std::vector<const ParamInfo*> outParams;
    std::vector<size_t> outSlots; // index into args, or kRetVal
    constexpr size_t kRetVal = SIZE_MAX;
    size_t nextIn = 0;
    std::string remote = RemoteAddress(request);
    for (const ParamInfo& p : member->params) {
        if (p.dir == ParamDir::RetVal) {
            outParams.push_back(&p);
            outSlots.push_back(kRetVal);
            continue;
        }
        if (p.dir == ParamDir::Out) {
            outParams.push_back(&p);
            outSlots.push_back(args.size());
            args.emplace_back();
            continue;
        }
        if (p.type == VarType::Unknown) {
            ComPtr<IUPnPRemoteEndpointInfo> endpoint = CRemoteEndpointInfo::Create(remote);
            args.emplace_back(ComPtr<IUnknown>(endpoint.Get()));
            continue;
        }
        if (nextIn >= action->in.size()) {
            nextIn = action->in.size() + 1; // more in-parameters than declared
            break;
        }
        const ScpdArgument& declared = action->in[nextIn++];
        const std::string* text = nullptr;
        for (const auto& [name, value] : given) {
            if (name == declared.name) {
                text = &value;
                break;
            }
        }
        std::optional<Variant> value =
            text != nullptr ? Variant::FromText(p.type, *text) : std::nullopt;
        if (!value) {
            SetActionError(request, kErrInvalidArgs, "Invalid Args");
            return UPNP_E_SUCCESS;
        }
        if (p.dir == ParamDir::InOut) {
            outParams.push_back(&p);
            outSlots.push_back(args.size());
        }
        args.push_back(std::move(*value));
    }
    if (nextIn != action->in.size() || outParams.size() != action->out.size()) {
        DebugOutputF("UPnP host: %s does not match its member table\n", actionName);
        SetActionError(request, kErrActionFailed, "Action Failed");
        return UPNP_E_SUCCESS;
    }

    // Runs on a libupnp worker thread; the call itself runs on the apartment.
    HRESULT hr = E_FAIL;
    Variant result;
    bool ran = CallOnApartment(dev, [&] {
        hr = service->object->Invoke(member->dispid, InvokeKind::Method, args, &result);
    });
    if (!ran || FAILED(hr)) {
        if (!ran) {
            DebugOutputF("UPnP host: %s timed out waiting for the apartment\n", actionName);
        }
        SetActionError(request, kErrActionFailed, "Action Failed");
        return UPNP_E_SUCCESS;
    }

    const std::string& serviceType = service->entry.serviceType;
    IXML_Document* response = UpnpMakeActionResponse(actionName, serviceType.c_str(), 0, nullptr);
    for (size_t k = 0; k < outParams.size(); ++k) {
        const Variant& value = outSlots[k] == kRetVal ? result : args[outSlots[k]];
        std::string text = OutText(value, outParams[k]->type);
        UpnpAddToActionResponse(&response, actionName, serviceType.c_str(),
                                action->out[k].name.c_str(), text.c_str());
    }
    UpnpActionRequest_set_ErrCode(request, UPNP_E_SUCCESS);
    UpnpActionRequest_set_ActionResult(request, response);
    return UPNP_E_SUCCESS;
}

std::vector<std::pair<std::string, std::string>>
CUPnPDeviceHost::ReadEvented(const Service& service) {
    std::vector<std::pair<std::string, std::string>> values;
    for (const ScpdStateVariable& var : service.scpd.variables) {
        if (!var.sendEvents) {
            continue;
        }
        std::string text;
        const MemberInfo* m =
            service.info != nullptr ? service.info->FindByName(var.name) : nullptr;
        if (m != nullptr && m->kind == MemberKind::Property) {
            std::vector<Variant> none;
            Variant value;
            if (SUCCEEDED(
                    service.object->Invoke(m->dispid, InvokeKind::PropertyGet, none, &value))) {
                text = OutText(value, m->propertyType);
            }
        }
        values.emplace_back(var.name, std::move(text));
    }
    return values;
}

int CUPnPDeviceHost::HandleSubscription(Device& dev, void* raw) {
    auto* request = static_cast<UpnpSubscriptionRequest*>(raw);
    const char* udn = UpnpSubscriptionRequest_get_UDN_cstr(request);
    const char* serviceId = UpnpSubscriptionRequest_get_ServiceId_cstr(request);
    Service* service = FindService(dev, udn, serviceId);
    if (service == nullptr) {
        return UPNP_E_SUCCESS;
    }
    // Runs on a libupnp worker thread; the properties are read on the apartment.
    std::vector<std::pair<std::string, std::string>> values;
    if (!CallOnApartment(dev, [&] { values = ReadEvented(*service); })) {
        DebugOutput("UPnP host: subscription timed out waiting for the apartment\n");
        return UPNP_E_SUCCESS;
    }
    // The property-set form escapes the values (UpnpAcceptSubscription would not).
    IxmlDocumentPtr propertySet(UpnpCreatePropertySet(0, nullptr));
    IXML_Document* ps = propertySet.release();
    for (const auto& [name, value] : values) {
        UpnpAddToPropertySet(&ps, name.c_str(), value.c_str());
    }
    propertySet.reset(ps);
    int rc = UpnpAcceptSubscriptionExt(dev.handle, udn, serviceId, propertySet.get(),
                                       UpnpSubscriptionRequest_get_SID_cstr(request));
    if (rc != UPNP_E_SUCCESS) {
        DebugOutputF("UPnP host: subscription not accepted (%d)\n", rc);
    }
    return UPNP_E_SUCCESS;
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
    const Service& service = dev->services[serviceIndex];
    IXML_Document* ps = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        const MemberInfo* m = service.info->FindById(dispids[i]);
        if (m == nullptr || m->kind != MemberKind::Property) {
            continue;
        }
        const ScpdStateVariable* var = service.scpd.FindVariable(m->name);
        if (var == nullptr || !var->sendEvents) {
            continue; // only evented variables of the description reach subscribers
        }
        std::vector<Variant> none;
        Variant value;
        if (FAILED(service.object->Invoke(m->dispid, InvokeKind::PropertyGet, none, &value))) {
            continue;
        }
        std::string text = OutText(value, m->propertyType);
        UpnpAddToPropertySet(&ps, m->name, text.c_str());
    }
    IxmlDocumentPtr propertySet(ps);
    if (propertySet) {
        int rc = UpnpNotifyExt(dev->handle, service.entry.deviceUdn.c_str(),
                               service.entry.serviceId.c_str(), propertySet.get());
        if (rc != UPNP_E_SUCCESS) {
            DebugOutputF("UPnP host: notification failed (%d)\n", rc);
        }
    }
}
