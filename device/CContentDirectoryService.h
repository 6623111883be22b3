#pragma once

#include "device/CEventSinkHolder.h"
#include "device/IContentDirectoryService.h"
#include "platform/com/ComObject.h"
#include "platform/com/IUPnPEventSource.h"
#include "platform/sysinfo/SysInfo.h"
#include "platform/x11/ScreenSnapshot.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What the content directory reads from the machine; tests inject their own.
struct ContentDirectoryEnvironment {
    // The local IPv4 address table; nullopt when it cannot be read (error code in *error).
    std::function<std::optional<std::vector<Ipv4Address>>(int* error)> addressTable;
    // Folder (ending in '/') that receives "Desktop.jpg"; empty: no thumbnail.
    std::function<std::string()> appdataFolder;
    // The logged-on user's name.
    std::function<std::string()> userName;
    // Grabs the screen for the thumbnail; null: no thumbnail.
    std::shared_ptr<IScreenSnapshot> snapshot;
    // Milliseconds of a monotonic clock; null: the steady clock.
    std::function<uint64_t()> monotonicMs;
};

// The machine's own: getifaddrs, the library's settings object's appdatafolder, the login
// name and an X11 grab of $DISPLAY.
ContentDirectoryEnvironment DefaultContentDirectoryEnvironment();

// The ContentDirectory service: a root container "0" holding the live display (item 1)
// and every shared file, with URLs on the local address that faces the asking renderer.
// Called on the apartment only; no locks.
class CContentDirectoryService final
    : public ComObject<CContentDirectoryService, IContentDirectoryService, IUPnPEventSource> {
public:
    static constexpr size_t kMaxUserNameChars = 99;

    static ComPtr<CContentDirectoryService> Create(ContentDirectoryEnvironment environment);

    // IDispatch shares its vtable with the service interface, which extends it.
    void* QueryExtraInterface(const GUID& iid) {
        return iid == IDispatch::kIid ? static_cast<IDispatch*>(this) : nullptr;
    }

    const InterfaceInfo* GetTypeInfo() override;
    HRESULT GetIDsOfNames(const std::string& name, DISPID* dispid) override;
    HRESULT Invoke(DISPID dispid, InvokeKind kind, std::vector<Variant>& args,
                   Variant* result) override;

    HRESULT GetSearchCapabilities(std::string* SearchCaps) override;
    HRESULT GetSortCapabilities(std::string* SortCaps) override;
    HRESULT GetSystemUpdateID(uint32_t* id) override;
    HRESULT Browse(IUnknown* punkRemoteEndpointInfo, const std::string& ObjectID,
                   const std::string& BrowseFlag, const std::string& Filter, uint32_t StartingIndex,
                   uint32_t RequestedCount, const std::string& SortCriteria,
                   std::optional<std::string>* Result, uint32_t* NumberReturned,
                   uint32_t* TotalMatches, uint32_t* UpdateID) override;
    HRESULT get_A_ARG_TYPE_UpdateID(uint32_t* value) override;
    HRESULT get_SystemUpdateID(uint32_t* value) override;
    HRESULT get_ContainerUpdateIDs(std::string* value) override;
    HRESULT AddFile(const std::string& key, const std::string& file,
                    const std::string& mimeType) override;
    HRESULT SetPort(int32_t port) override;
    HRESULT SetClientInfo(const std::string& ip, int32_t contentType) override;

    HRESULT Advise(IUnknown* subscriber) override;
    HRESULT Unadvise(IUnknown* subscriber) override;

    // Picks baseUrl from the first local row whose subnet holds `remoteAddress`; keeps it
    // when none does or the table cannot be read.
    void ResolveBaseUrl(const std::string& remoteAddress);
    // Rewrites "Desktop.jpg", unless the one this service wrote is younger than
    // kThumbnailMaxAgeMs and still there: a renderer browses in bursts, and each grab, scale
    // and encode would run on the apartment. Every failure is swallowed; the previous file stays.
    void RefreshThumbnail();
    static constexpr uint64_t kThumbnailMaxAgeMs = 3000;

    const std::string& BaseUrl() const { return baseUrl; }
    int32_t Port() const { return port; }
    bool HasEventSink() const { return eventSink.HasSink(); }
    const std::map<std::string, int32_t>& ClientTable() const { return clientTable; }

private:
    explicit CContentDirectoryService(ContentDirectoryEnvironment environment);
    ~CContentDirectoryService() override;

    uint64_t NowMs() const;

    ContentDirectoryEnvironment environment_;
    std::optional<uint64_t> thumbnailWrittenMs_; // when this service last wrote the file

    CEventSinkHolder eventSink;
    uint32_t systemUpdateId = 0;
    std::string wmvDocument;
    std::string tsDocument;
    std::string rootDocument;
    std::string sharedItems;
    int32_t itemCount = 0;
    int32_t port = 0;
    std::map<std::string, int32_t> clientTable;
    std::string baseUrl;
};
