#pragma once

#include "platform/com/Apartment.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/ComPtr.h"
#include "platform/upnp/UPnPRegistrar.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// The program's side of the published media server: creates the device object by class
// id, hands it the HTTP server's port, and registers it with the device host, which
// announces it until UnregisterMediaServer. Shared files are forwarded to the object.
//
// Threads: every method runs its work on `apartment` (the apartment that owns the device
// object); called from another thread it waits for the apartment.
class CMediaServerHosting {
public:
    static constexpr const char* kInitString = "Orvella Media Server";
    static constexpr int32_t kLifeTimeSeconds = 1600;
    static constexpr const char* kCreateFailedText = "Failed To Create Orvella UPnP server";
    static constexpr const char* kActivateFailedText = "Failed To Activate Orvella UPnP server.\n";
    static constexpr const char* kRegisterFailedText = "Failed To Register Orvella UPnP server.\n";

    struct Options {
        // Network interface for the device host; empty: its default.
        std::string interfaceName;
        // Defaults: the settings' `port` and `commonfolder`, the machine's short host name,
        // /etc/machine-id and the user's id.
        std::optional<int32_t> port;
        std::optional<std::string> resourceFolder;
        std::optional<std::string> hostName;
        std::optional<std::string> machineId;
        std::optional<uint32_t> userId;
        // Shows a failure to the user (a message box with the error icon in the tray
        // program); default: standard error.
        std::function<void(const std::string&)> showError;
        // Who may reach the device host and its actions (see DeviceHostOptions).
        std::function<bool(const std::string&)> admitPeer;
        std::function<bool(const std::string&, const std::string&, const std::string&)> admitAction;
    };

    CMediaServerHosting(Apartment& apartment, ClassRegistry registry, Options options);
    // Withdraws the device if it is still registered.
    ~CMediaServerHosting();
    CMediaServerHosting(const CMediaServerHosting&) = delete;
    CMediaServerHosting& operator=(const CMediaServerHosting&) = delete;

    // True when the device is registered with the device host. On failure the user has
    // been shown why.
    bool RegisterMediaServer();
    // Withdraws the device and lets go of the device object.
    void UnregisterMediaServer();
    // Lists a file the HTTP server now serves under `key` in the content directory. False
    // when there is no device object that takes files (not registered, or it lacks
    // IOVMediaServer); the file then stays unannounced.
    bool ShareFile(const std::string& key, const std::string& file, const std::string& mime);

    // The registered device's description, as sent to the device host.
    const std::string& Description() const { return description_; }
    // The device host while the device is registered (null otherwise).
    IUPnPRegistrar* Registrar() const { return registrar_.get(); }

private:
    bool RegisterOnApartment();
    void UnregisterOnApartment();
    void ShowError(const std::string& text) const;

    Apartment& apartment_;
    ClassRegistry registry_;
    Options options_;
    ComPtr<IUnknown> deviceObject;
    std::string deviceIdentifier;
    std::unique_ptr<IUPnPRegistrar> registrar_;
    std::string description_;
};
