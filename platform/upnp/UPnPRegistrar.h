#pragma once

#include "platform/com/Apartment.h"
#include "platform/com/HResult.h"
#include "platform/com/Unknown.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Settings of the device host.
struct DeviceHostOptions {
    // Network interface to announce on and serve from; empty: the interface of the
    // default route, else the first other interface that is up, else loopback.
    std::string interfaceName;
    // How long a control or subscription request waits for the apartment before it is
    // answered with a failure (control points themselves give up after 30 s).
    std::chrono::milliseconds callTimeout{10000};
    // Whether `peer` (dotted decimal) may reach the host at all: its descriptions, control,
    // eventing and searches. Called on the host's own thread; must not block. Null: anyone.
    std::function<bool(const std::string& peer)> admitPeer;
    // Whether an action of `peer` (with its User-Agent) reaches the device; a refused one is
    // answered with UPnP error 606. Same thread rules. Null: every action does.
    std::function<bool(const std::string& peer, const std::string& agent,
                       const std::string& action)>
        admitAction;
};

// The device host's registrar: publishes a running device object on the network.
// Every method is called on the apartment that owns the device objects.
class IUPnPRegistrar {
public:
    virtual ~IUPnPRegistrar() = default;

    // Publishes `device`: completes the description (fills in empty control and event URLs),
    // calls the device's IUPnPDeviceControl::Initialize (completed description, the new
    // identifier, `initString`) and GetServiceObject for every service of the description,
    // subscribes to each service's events, then serves the description and the files it
    // names (relative to `resourcePath`) and announces the device for `lifeTimeSeconds`
    // (renewed until withdrawn). On success `deviceIdentifier` names the registration.
    virtual HRESULT RegisterRunningDevice(const std::string& descriptionXml, IUnknown* device,
                                          const std::string& initString,
                                          const std::string& resourcePath, int32_t lifeTimeSeconds,
                                          std::string* deviceIdentifier) = 0;
    // Withdraws the device (byebye announcements), stops serving it and lets go of its
    // objects. `permanent` is accepted for the interface's sake: a withdrawal is always
    // complete here.
    virtual HRESULT UnregisterDevice(const std::string& deviceIdentifier, bool permanent) = 0;

    // "http://ADDRESS:PORT/" of the host's web server.
    virtual std::string BaseUrl() const = 0;
    // The URL of the registered device's description; empty when none is registered.
    virtual std::string DescriptionUrl() const = 0;
    // The interface the host runs on.
    virtual std::string InterfaceName() const = 0;
};

// Starts the device host: picks the interface, starts the UPnP library on it and its web
// server on a private folder. One host per process (the UPnP library is process-wide):
// a second one fails with UPNPHOST_E_ALREADY_ACTIVE until the first is destroyed.
// `apartment` must outlive the host.
HRESULT CreateUPnPRegistrar(Apartment& apartment, const DeviceHostOptions& options,
                            std::unique_ptr<IUPnPRegistrar>* out);

// Failure codes of the device host.
inline constexpr HRESULT UPNPHOST_E_NO_INTERFACE = MakeHResult(0x80040300u);
inline constexpr HRESULT UPNPHOST_E_START_FAILED = MakeHResult(0x80040301u);
inline constexpr HRESULT UPNPHOST_E_ALREADY_ACTIVE = MakeHResult(0x80040302u);
inline constexpr HRESULT UPNPHOST_E_INVALID_DESCRIPTION = MakeHResult(0x80040303u);
inline constexpr HRESULT UPNPHOST_E_INVALID_SERVICE_DESCRIPTION = MakeHResult(0x80040304u);
inline constexpr HRESULT UPNPHOST_E_RESOURCE_MISSING = MakeHResult(0x80040305u);
inline constexpr HRESULT UPNPHOST_E_NO_SERVICE_OBJECT = MakeHResult(0x80040306u);
inline constexpr HRESULT UPNPHOST_E_REGISTRATION_FAILED = MakeHResult(0x80040307u);
inline constexpr HRESULT UPNPHOST_E_ALREADY_REGISTERED = MakeHResult(0x80040308u);
inline constexpr HRESULT UPNPHOST_E_UNKNOWN_DEVICE = MakeHResult(0x80040309u);

// The message text of a device-host failure code; null for other codes.
const char* UPnPHostErrorText(HRESULT hr);
