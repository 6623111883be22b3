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
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class CHostEventSink;

// The device host on libupnp. libupnp is process-wide, so at most one of these lives at a
// time, and it hosts at most one root device (libupnp's own limit).
//
// Threads: the registrar's methods and every call into the device objects run on the
// apartment. libupnp delivers control and subscription requests on its worker threads,
// several at once; they marshal into the apartment with a bounded wait and are failed
// while the device is withdrawn or the host stops, so withdrawal and UpnpFinish (which
// waits for the workers) never wait for the apartment that is calling them.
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

    // libupnp's callback, on a worker thread (the C trampoline catches everything).
    int OnLibraryEvent(int eventType, const void* event);
    // An evented variable changed (the event sink, on the apartment).
    void OnStateChanged(size_t serviceIndex, uint32_t count, const int32_t* dispids);

    // One service of the registered device. Apart from `withdrawing` and the event
    // sink, fixed between registration and withdrawal; read by the workers.
    struct Service {
        HostedServiceEntry entry;
        ServiceDescription scpd;
        ComPtr<IDispatch> object;
        const InterfaceInfo* info = nullptr;  // the object's member table (immutable)
        ComPtr<IUPnPEventSource> eventSource; // set when Advise succeeded
        ComPtr<CHostEventSink> sink;
    };
    struct Device {
        std::string identifier;
        DeviceDescription description;
        ComPtr<IUnknown> object;
        std::vector<Service> services;
        int handle = -1; // libupnp's device handle
        std::atomic<bool> withdrawing{false};
    };

private:
    CUPnPDeviceHost(Apartment& apartment, DeviceHostOptions options, AnnounceInterface iface);

    int HandleAction(Device& device, void* request);
    int HandleSubscription(Device& device, void* request);
    Service* FindService(Device& device, const char* udn, const char* serviceId);
    // Runs `fn` on the apartment; false when it did not run in time or the device is
    // being withdrawn.
    bool CallOnApartment(const Device& device, const std::function<void()>& fn);
    // Values of the service's evented variables, read as properties (on the apartment).
    std::vector<std::pair<std::string, std::string>> ReadEvented(const Service& service);
    // Device-object side of registration and withdrawal (on the apartment).
    HRESULT ConnectServices(Device& device, const std::string& initString);
    void DisconnectServices(Device& device);

    Apartment& apartment_;
    const DeviceHostOptions options_;
    const AnnounceInterface interface_;
    PrivateWebRoot webRoot_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    int inFlight_ = 0;               // worker callbacks that hold `device_`
    std::shared_ptr<Device> device_; // the registered device, if any
};
