#pragma once

#include "platform/com/ComPtr.h"
#include "platform/com/Dispatch.h"
#include "platform/com/IUPnPEventSource.h"
#include "platform/upnp/AnnounceInterface.h"
#include "platform/upnp/DeviceDescription.h"
#include "platform/upnp/PrivateWebRoot.h"
#include "platform/upnp/ServiceDescription.h"
#include "platform/upnp/UPnPRegistrar.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct BoundAction;
class CHostEventSink;
class CallQueue;
class GlibThread;

// The device host on GUPnP (with GSSDP and libsoup). At most one lives per process, and
// it hosts at most one root device.
//
// Threads:
// - The registrar's methods run on the apartment, as does every call into the device
//   objects.
// - "ov-upnp" runs the GLib main context: every GUPnP, GSSDP and libsoup object is made,
//   used and released there, and the GlibSide state is touched only there. It never
//   waits for the apartment: control requests are handed to "ov-upnp-call", and event
//   subscriptions are answered from the evented values the host keeps.
// - "ov-upnp-call" takes control requests one at a time, waits for the apartment (bounded
//   by the call timeout from the request's arrival, cut short by withdrawal or shutdown)
//   and posts the answer back to "ov-upnp".
// The apartment waits for "ov-upnp" (bounded) to publish and withdraw; "ov-upnp" only
// ever posts to the apartment's side. A call into a service object checks `withdrawing`
// on the apartment first, so none runs after withdrawal released the objects.
class CUPnPDeviceHost final : public IUPnPRegistrar {
public:
    static HRESULT Start(Apartment& apartment, const DeviceHostOptions& options,
                         std::unique_ptr<IUPnPRegistrar>* out);
    ~CUPnPDeviceHost() override;
    CUPnPDeviceHost(const CUPnPDeviceHost&) = delete;
    CUPnPDeviceHost& operator=(const CUPnPDeviceHost&) = delete;

    HRESULT RegisterRunningDevice(const std::string& descriptionXml, IUnknown* device,
                                  const std::string& initString, const std::string& resourcePath,
                                  int32_t lifeTimeSeconds, std::string* deviceIdentifier) override;
    HRESULT UnregisterDevice(const std::string& deviceIdentifier, bool permanent) override;
    std::string BaseUrl() const override;
    std::string DescriptionUrl() const override;
    std::string InterfaceName() const override { return interface_.name; }

    // An evented variable changed (the event sink, on the apartment).
    void OnStateChanged(size_t serviceIndex, uint32_t count, const int32_t* dispids);

    using Values = std::vector<std::pair<std::string, std::string>>;

    // One service of the registered device. Fixed between registration and withdrawal;
    // `object`, `eventSource` and `sink` are used on the apartment only.
    struct Service {
        HostedServiceEntry entry;
        ServiceDescription scpd;
        ComPtr<IDispatch> object;
        const InterfaceInfo* info = nullptr;  // the object's member table (immutable)
        ComPtr<IUPnPEventSource> eventSource; // set when Advise succeeded
        ComPtr<CHostEventSink> sink;
        Values initialEvented; // read at registration, handed to the GLib thread
    };
    struct Device {
        std::string identifier;
        DeviceDescription description;
        ComPtr<IUnknown> object;
        std::vector<Service> services;
        std::atomic<bool> withdrawing{false};
    };

    struct GlibSide; // the GLib thread's state (defined with the library code)

private:
    CUPnPDeviceHost(Apartment& apartment, DeviceHostOptions options, AnnounceInterface iface);

    // Description, SCPDs and the web root's files of a registration (on the apartment).
    HRESULT PrepareDevice(const std::string& descriptionXml, const std::string& resourcePath,
                          Device* device);
    // Device-object side of registration and withdrawal (on the apartment).
    HRESULT ConnectServices(Device& device, const std::string& initString);
    void DisconnectServices(Device& device);
    // Values of the service's evented variables, read as properties (on the apartment).
    Values ReadEvented(const Service& service, const std::vector<DISPID>* only = nullptr);
    // Runs `fn` on the apartment; false when it did not start by `deadline` or the
    // device is being withdrawn (checked again on the apartment before `fn` runs).
    bool CallOnApartment(const Device& device, const std::function<void()>& fn,
                         std::chrono::steady_clock::time_point deadline);
    // The control request of a "ov-upnp-call" job: the member call and its answer.
    void RunAction(const std::shared_ptr<Device>& device, size_t serviceIndex, uint64_t actionId,
                   std::chrono::steady_clock::time_point deadline, const MemberInfo* member,
                   BoundAction bound);

    Apartment& apartment_;
    const DeviceHostOptions options_;
    const AnnounceInterface interface_;
    PrivateWebRoot webRoot_;
    unsigned port_ = 0; // the web server's, set at start
    std::atomic<bool> stopping_{false};

    std::unique_ptr<GlibThread> loop_;
    std::unique_ptr<CallQueue> calls_;
    std::unique_ptr<GlibSide> glib_;

    mutable std::mutex mutex_;
    std::shared_ptr<Device> device_; // the registered device, if any
    std::string descriptionUrl_;

    friend struct GlibSide;
    // Runs its control point on this host's GLib thread and context.
    friend class CRendererControlPoint;
};
