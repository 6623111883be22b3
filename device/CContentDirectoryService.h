#pragma once

#include "config/DeviceProfile.h"
#include "device/CEventSinkHolder.h"
#include "device/DidlDocuments.h"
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

// What the browsing renderer gets: its profile (chosen by its User-Agent) and the size of
// the live picture as the pipeline will make it for that profile.
struct RendererView {
    std::string profileName;
    DeviceProfile profile{};
    uint32_t width = 0;
    uint32_t height = 0;
};

// The view when nothing better is known: DLNA fields on, 188-byte packets first, AAC, a
// 1920 x 1080 picture.
RendererView DefaultRendererView();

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
    // The view of the renderer with this User-Agent ("" when it sent none); null:
    // DefaultRendererView().
    std::function<RendererView(const std::string& userAgent)> rendererView;
};

// The machine's own: getifaddrs, the library's settings object (appdatafolder, the
// profiles, the capture size), the login name and an X11 grab of $DISPLAY.
ContentDirectoryEnvironment DefaultContentDirectoryEnvironment();

// The ContentDirectory service: a root container "0" holding the live items (the display,
// item "1", and the sound, item "2") and then every shared file, with URLs on the local address
// that faces the asking renderer and labels for that renderer's profile. Container "15" lists the
// same items. Called on the apartment only; no locks.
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
    HRESULT X_GetFeatureList(std::string* FeatureList) override;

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

    // The UPnP error of a Browse for an object that does not exist.
    static constexpr int kNoSuchObject = 701;

    const std::string& BaseUrl() const { return baseUrl; }
    int32_t Port() const { return port; }
    bool HasEventSink() const { return eventSink.HasSink(); }
    const std::map<std::string, int32_t>& ClientTable() const { return clientTable; }

private:
    explicit CContentDirectoryService(ContentDirectoryEnvironment environment);
    ~CContentDirectoryService() override;

    uint64_t NowMs() const;

    // A live item: a fixed id, title and class; its res forms follow the browsing renderer.
    // One more live item is one more row (ids in row order, before the shared files').
    struct LiveItem {
        std::string id;
        std::string title;
        const char* itemClass;
        void (CContentDirectoryService::*fill)(const RendererView& view, ContentItem& item) const;
    };
    void FillDisplay(const RendererView& view, ContentItem& item) const;
    void FillSound(const RendererView& view, ContentItem& item) const;

    struct SharedFile {
        std::string key;
        std::string title;
        std::string mimeType;
        const char* itemClass;
    };

    // Every item as the renderer of `view` sees it: the live items, then the shared files.
    std::vector<ContentItem> Items(const RendererView& view) const;

    ContentDirectoryEnvironment environment_;
    std::optional<uint64_t> thumbnailWrittenMs_; // when this service last wrote the file
    // Size of the thumbnail this service last wrote; 0 x 0 before one is written.
    uint32_t thumbnailWidth_ = 0;
    uint32_t thumbnailHeight_ = 0;

    CEventSinkHolder eventSink;
    uint32_t systemUpdateId = 0;
    std::vector<LiveItem> liveItems_;     // set by SetPort
    std::vector<SharedFile> sharedFiles_; // in the order of AddFile
    int32_t port = 0;
    std::map<std::string, int32_t> clientTable;
    std::string baseUrl;
};
