#pragma once

#include "device/CContentDirectoryService.h"
#include "device/IOVMediaServer.h"
#include "platform/com/ComPtr.h"
#include "platform/com/IUPnPDeviceControl.h"
#include "platform/com/RefCount.h"

#include <functional>
#include <string>
#include <vector>

// The device control object of the MediaServer:1 device: makes the three services when
// the device host initialises it, hands them out by service id, and takes the HTTP
// server's port and the shared files from the tray program. May be aggregated.
class CMediaServer final : public IOVMediaServer, public IUPnPDeviceControl {
public:
    using EnvironmentFactory = std::function<ContentDirectoryEnvironment()>;

    // Makes an object and asks it for `iid`. With `outer` the object is aggregated and
    // `iid` must be IUnknown (else CLASS_E_NOAGGREGATION); *out then receives the inner
    // unknown that controls its lifetime.
    static HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out,
                                  EnvironmentFactory environment);

    // Delegate to the controlling unknown (the outer object's when aggregated).
    HRESULT QueryInterface(const GUID& iid, void** out) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

    HRESULT AddFile(const std::string& key, const std::string& file,
                    const std::string& mime) override;
    HRESULT Init(int32_t port) override;
    HRESULT SetClientInfo(const std::string& ip, int32_t contentType) override;

    HRESULT Initialize(const std::string& descriptionXml, const std::string& deviceIdentifier,
                       const std::string& initString) override;
    HRESULT GetServiceObject(const std::string& udn, const std::string& serviceId,
                             IDispatch** service) override;

    int32_t Port() const { return port; }

private:
    // The object's own IUnknown: reference count and interface lookup.
    class InnerUnknown final : public IUnknown {
    public:
        explicit InnerUnknown(CMediaServer* owner) : owner_(owner) {}
        HRESULT QueryInterface(const GUID& iid, void** out) override;
        uint32_t AddRef() override;
        uint32_t Release() override;

    private:
        CMediaServer* owner_;
        RefCount refs_;
    };

    struct PendingFile {
        std::string key, file, mime;
    };

    CMediaServer(IUnknown* outer, EnvironmentFactory environment);
    ~CMediaServer() override;

    InnerUnknown inner_;
    IUnknown* controlling_; // the outer object, or &inner_
    EnvironmentFactory environment_;

    ComPtr<IDispatch> connectionManager;
    ComPtr<IDispatch> contentDirectory;
    ComPtr<IDispatch> registrar;
    int32_t port = 0;

    // Calls that came before the device host initialised the object, replayed then.
    std::vector<PendingFile> pendingFiles_;
    std::vector<std::pair<std::string, int32_t>> pendingClients_;
};
