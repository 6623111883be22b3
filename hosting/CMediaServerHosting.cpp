/*
 * Creates the media server device object through the class registry, gives it the HTTP port,
 * builds a per-machine device description and registers both with a UPnP registrar. It keeps the
 * registrar and the returned identifier until withdrawal. Registration, withdrawal, file sharing
 * and destruction do their work inside apartment_.Call with a 60-second wait, so the device
 * object, registrar and identifier change only on the apartment. ShareFile announces nothing until
 * registration has created the device object, and withdrawal releases the registrar before the
 * device object.
 */
#include "hosting/CMediaServerHosting.h"

#include "config/CConfig.h"
#include "device/IOVMediaServer.h"
#include "hosting/DeviceDescriptionDocument.h"
#include "hosting/ErrorText.h"
#include "platform/DebugOutput.h"
#include "platform/com/ComCreate.h"

#include <chrono>
#include <cstdio>
#include <unistd.h>

namespace {

// Registration waits for the device object and the UPnP library; generous, as the
// apartment may be busy with a Browse.
constexpr std::chrono::milliseconds kApartmentWait{60000};

} // namespace

CMediaServerHosting::CMediaServerHosting(Apartment& apartment, ClassRegistry registry,
                                         Options options)
    : apartment_(apartment), registry_(std::move(registry)), options_(std::move(options)) {}

CMediaServerHosting::~CMediaServerHosting() {
    // A non-empty identifier is set only after a successful registration, so only then is the
    // device withdrawn here. The Call below then releases whatever a failed registration left,
    // such as a device object created before CreateUPnPRegistrar failed.
    if (!deviceIdentifier.empty()) {
        UnregisterMediaServer();
    }
    apartment_.Call(
        [&] {
            registrar_.reset();
            deviceObject.Reset();
        },
        kApartmentWait);
}

void CMediaServerHosting::ShowError(const std::string& text) const {
    // Without a callback from the owner, the text goes to standard error with a line break added.
    if (options_.showError) {
        options_.showError(text);
    } else {
        std::fprintf(stderr, "%s\n", text.c_str());
    }
}

bool CMediaServerHosting::RegisterMediaServer() {
    bool ok = false;
    // A false result from Call means the lambda did not run within kApartmentWait. The failure is
    // then only logged, and nothing is shown to the user.
    if (!apartment_.Call([&] { ok = RegisterOnApartment(); }, kApartmentWait)) {
        DebugOutput("Media server registration did not run on the apartment\n");
        return false;
    }
    return ok;
}

bool CMediaServerHosting::RegisterOnApartment() {
    // There is no process-wide call security to set: the device host runs in-process.
    IUnknown* created = nullptr;
    // Only IUnknown is requested here. The object's own interface is queried afterwards, so a
    // class without IOVMediaServer is still registered, just never initialised with a port.
    HRESULT hr = CreateComInstance(registry_, CLSID_MediaServer, nullptr, IUnknown::kIid,
                                   reinterpret_cast<void**>(&created));
    if (FAILED(hr) || created == nullptr) {
        ShowError(kCreateFailedText);
        return false;
    }
    deviceObject.Attach(created);

    if (ComPtr<IOVMediaServer> server = deviceObject.As<IOVMediaServer>()) {
        // An explicit option wins over the settings. For example, options_.port = 8080 gives
        // Init(8080) whatever GetConfig()->port holds.
        int32_t port = options_.port ? *options_.port : static_cast<int32_t>(GetConfig()->port);
        server->Init(port);
    }

    std::string hostName = options_.hostName ? *options_.hostName : ShortHostName();
    std::string machineId = options_.machineId ? *options_.machineId : ReadMachineId();
    uint32_t userId = options_.userId ? *options_.userId : static_cast<uint32_t>(::getuid());
    // description_ keeps this text even if a later step fails.
    description_ = BuildDeviceDescription(hostName, MachineUdn(machineId, userId));

    std::unique_ptr<IUPnPRegistrar> registrar;
    DeviceHostOptions hostOptions;
    hostOptions.interfaceName = options_.interfaceName;
    hostOptions.admitPeer = options_.admitPeer;
    hostOptions.admitAction = options_.admitAction;
    hr = CreateUPnPRegistrar(apartment_, hostOptions, &registrar);
    if (FAILED(hr)) {
        ShowError(FailureMessage(kActivateFailedText, hr));
        return false;
    }
    std::string resources =
        options_.resourceFolder ? *options_.resourceFolder : GetConfig()->commonfolder;
    std::string identifier;
    hr = registrar->RegisterRunningDevice(description_, deviceObject.Get(), kInitString, resources,
                                          kLifeTimeSeconds, &identifier);
    if (FAILED(hr)) {
        ShowError(FailureMessage(kRegisterFailedText, hr));
        // The device object is released only by withdrawal or the destructor, not here.
        return false; // the device object stays, as the caller ends the program
    }
    // The identifier and registrar are stored only after the host accepted the device. A failure
    // therefore leaves both empty, and UnregisterOnApartment stays a no-op.
    deviceIdentifier = identifier;
    registrar_ = std::move(registrar);
    return true;
}

void CMediaServerHosting::UnregisterMediaServer() {
    apartment_.Call([&] { UnregisterOnApartment(); }, kApartmentWait);
}

void CMediaServerHosting::UnregisterOnApartment() {
    if (!registrar_) {
        return; // nothing registered: nothing to withdraw
    }
    // The registrar is still alive for this call and is released only afterwards.
    registrar_->UnregisterDevice(deviceIdentifier, true);
    registrar_.reset();
    deviceIdentifier.clear();
    // Once the device object is released, ShareFile returns false until the device is registered
    // again.
    deviceObject.Reset();
}

bool CMediaServerHosting::ShareFile(const std::string& key, const std::string& file,
                                    const std::string& mime) {
    bool announced = false;
    apartment_.Call(
        [&] {
            ComPtr<IOVMediaServer> server;
            // The query must return exactly S_OK. If the Call times out, announced stays false and
            // the file goes unannounced.
            if (deviceObject && deviceObject.As(&server) == S_OK) {
                server->AddFile(key, file, mime); // its result is not examined
                announced = true;
            }
        },
        kApartmentWait);
    return announced;
}
