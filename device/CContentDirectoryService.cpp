#include "device/CContentDirectoryService.h"

#include "config/CConfig.h"
#include "device/CModule.h"
#include "device/CThumbnailWriter.h"
#include "device/DidlDocuments.h"
#include "device/OVDeviceLib.h"
#include "platform/DebugOutput.h"
#include "platform/com/IUPnPRemoteEndpointInfo.h"
#include "platform/net/Ipv4Text.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kThumbnailName = "Desktop.jpg";
constexpr const char* kRemoteAddress = "RemoteAddress";

std::string LoginName() {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_name != nullptr && *found->pw_name) {
        return found->pw_name;
    }
    for (const char* var : {"USER", "LOGNAME"}) {
        if (const char* v = std::getenv(var); v != nullptr && *v) {
            return v;
        }
    }
    return "User";
}

} // namespace

ContentDirectoryEnvironment DefaultContentDirectoryEnvironment() {
    ContentDirectoryEnvironment env;
    env.addressTable = [](int* error) -> std::optional<std::vector<Ipv4Address>> {
        errno = 0;
        std::vector<Ipv4Address> table = GetIpv4AddressTable();
        if (table.empty()) {
            // Loopback is always up, so an empty table means getifaddrs failed.
            *error = errno;
            return std::nullopt;
        }
        return table;
    };
    // The library's own settings object, loaded on first use; only this field is used.
    env.appdataFolder = [] { return GetConfig()->appdatafolder; };
    env.userName = LoginName;
    env.snapshot = CreateX11ScreenSnapshot();
    return env;
}

ComPtr<CContentDirectoryService> CContentDirectoryService::Create(ContentDirectoryEnvironment env) {
    return ComPtr<CContentDirectoryService>(new CContentDirectoryService(std::move(env)));
}

CContentDirectoryService::CContentDirectoryService(ContentDirectoryEnvironment environment)
    : environment_(std::move(environment)) {
    CModule::Lock();
}

CContentDirectoryService::~CContentDirectoryService() {
    CModule::Unlock();
}

const InterfaceInfo* CContentDirectoryService::GetTypeInfo() {
    return &ContentDirectoryServiceInfo();
}

HRESULT CContentDirectoryService::GetIDsOfNames(const std::string& name, DISPID* dispid) {
    return LookUpDispId(ContentDirectoryServiceInfo(), name, dispid);
}

HRESULT CContentDirectoryService::Invoke(DISPID dispid, InvokeKind kind, std::vector<Variant>& args,
                                         Variant* result) {
    HRESULT hr = ResolveInvoke(ContentDirectoryServiceInfo(), dispid, kind, args, result, nullptr);
    if (FAILED(hr)) {
        return hr;
    }
    switch (dispid) {
    case 1:
    case 2: {
        std::string caps;
        hr = dispid == 1 ? GetSearchCapabilities(&caps) : GetSortCapabilities(&caps);
        args[0] = Variant(std::move(caps));
        return hr;
    }
    case 3: {
        uint32_t id = 0;
        hr = GetSystemUpdateID(&id);
        args[0] = Variant(id);
        return hr;
    }
    case 4: {
        std::optional<std::string> text;
        uint32_t returned = 0, total = 0, updateId = 0;
        hr = Browse(args[0].AsUnknown(), *args[1].AsString(), *args[2].AsString(),
                    *args[3].AsString(), *args[4].AsUInt32(), *args[5].AsUInt32(),
                    *args[6].AsString(), &text, &returned, &total, &updateId);
        if (text) {
            args[7] = Variant(std::move(*text));
        }
        args[8] = Variant(returned);
        args[9] = Variant(total);
        args[10] = Variant(updateId);
        return hr;
    }
    case 13:
    case kDispidSystemUpdateID: {
        uint32_t id = 0;
        hr = dispid == 13 ? get_A_ARG_TYPE_UpdateID(&id) : get_SystemUpdateID(&id);
        *result = Variant(id);
        return hr;
    }
    case kDispidContainerUpdateIDs: {
        std::string ids;
        hr = get_ContainerUpdateIDs(&ids);
        *result = Variant(std::move(ids));
        return hr;
    }
    case 18:
        return S_OK; // Search: nothing is written
    case 19:
        return AddFile(*args[0].AsString(), *args[1].AsString(), *args[2].AsString());
    case 20:
        return SetPort(*args[0].AsInt32());
    case 21:
        return SetClientInfo(*args[0].AsString(), *args[1].AsInt32());
    default:
        return S_OK; // the other properties: no value
    }
}

HRESULT CContentDirectoryService::GetSearchCapabilities(std::string* SearchCaps) {
    if (SearchCaps == nullptr) {
        return E_POINTER;
    }
    SearchCaps->clear();
    return S_OK;
}

HRESULT CContentDirectoryService::GetSortCapabilities(std::string* SortCaps) {
    if (SortCaps == nullptr) {
        return E_POINTER;
    }
    SortCaps->clear();
    return S_OK;
}

HRESULT CContentDirectoryService::GetSystemUpdateID(uint32_t* id) {
    if (id == nullptr) {
        return E_POINTER;
    }
    *id = systemUpdateId++;
    return S_OK;
}

HRESULT CContentDirectoryService::Browse(
    IUnknown* punkRemoteEndpointInfo, const std::string& ObjectID, const std::string& BrowseFlag,
    const std::string& /*Filter*/, uint32_t /*StartingIndex*/, uint32_t /*RequestedCount*/,
    const std::string& /*SortCriteria*/, std::optional<std::string>* Result,
    uint32_t* NumberReturned, uint32_t* TotalMatches, uint32_t* UpdateID) {
    if (Result == nullptr || NumberReturned == nullptr || TotalMatches == nullptr ||
        UpdateID == nullptr) {
        return E_POINTER;
    }
    std::string remote;
    if (punkRemoteEndpointInfo != nullptr) {
        ComPtr<IUPnPRemoteEndpointInfo> info;
        if (SUCCEEDED(punkRemoteEndpointInfo->QueryInterface(IUPnPRemoteEndpointInfo::kIid,
                                                             info.ReleaseAndGetVoidAddress()))) {
            info->GetStringValue(kRemoteAddress, &remote);
        }
    }
    // Without the renderer's address nothing can be matched; the earlier answer's address
    // stands.
    if (!remote.empty()) {
        ResolveBaseUrl(remote);
    }
    RefreshThumbnail();

    if (ObjectID != "0" && ObjectID != "15") {
        *NumberReturned = 0;
        *TotalMatches = 0;
        *UpdateID = systemUpdateId;
        return S_OK;
    }
    if (BrowseFlag == "BrowseDirectChildren") {
        const std::string& listing = ObjectID == "15" ? wmvDocument : tsDocument;
        *Result = BuildResult(listing, DocumentKind::Listing, itemCount, sharedItems, baseUrl);
        *NumberReturned = static_cast<uint32_t>(itemCount);
        *TotalMatches = static_cast<uint32_t>(itemCount);
    } else {
        *Result = BuildResult(rootDocument, DocumentKind::Root, itemCount, sharedItems, baseUrl);
        *NumberReturned = 1;
        *TotalMatches = 1;
    }
    *UpdateID = systemUpdateId;
    return S_OK;
}

HRESULT CContentDirectoryService::get_A_ARG_TYPE_UpdateID(uint32_t* value) {
    return get_SystemUpdateID(value);
}

HRESULT CContentDirectoryService::get_SystemUpdateID(uint32_t* value) {
    if (value == nullptr) {
        return E_POINTER;
    }
    *value = systemUpdateId;
    return S_OK;
}

HRESULT CContentDirectoryService::get_ContainerUpdateIDs(std::string* value) {
    if (value == nullptr) {
        return E_POINTER;
    }
    *value = "0," + std::to_string(static_cast<int32_t>(systemUpdateId));
    return S_OK;
}

HRESULT CContentDirectoryService::AddFile(const std::string& key, const std::string& file,
                                          const std::string& mimeType) {
    const char* itemClass = ItemClassForMime(mimeType);
    std::string title = FileTitle(file);
    if (mimeType.empty()) {
        return E_NOTIMPL;
    }
    itemCount += 1;
    sharedItems += FormatSharedItem(itemCount, title, mimeType, key, itemClass);
    systemUpdateId += 1;
    eventSink.Notify({kDispidSystemUpdateID, kDispidContainerUpdateIDs});
    return S_OK;
}

HRESULT CContentDirectoryService::SetPort(int32_t newPort) {
    port = newPort;
    std::string user;
    try {
        user = environment_.userName ? environment_.userName() : std::string();
    } catch (...) {
        user.clear();
    }
    user = TruncateUtf8(user, kMaxUserNameChars);
    itemCount = 1;
    rootDocument = RootDocument();
    const std::string title = user + "'s Display";
    // The fixed listings always parse; the fallback only keeps the service answering.
    tsDocument = SetTitles(TsListing(), title).value_or(TsListing());
    wmvDocument = SetTitles(WmvListing(), title).value_or(WmvListing());
    RefreshThumbnail();
    return S_OK;
}

HRESULT CContentDirectoryService::SetClientInfo(const std::string& ip, int32_t contentType) {
    clientTable[ip] = contentType;
    return S_OK;
}

HRESULT CContentDirectoryService::Advise(IUnknown* subscriber) {
    return eventSink.Advise(subscriber);
}

HRESULT CContentDirectoryService::Unadvise(IUnknown* /*subscriber*/) {
    return eventSink.Unadvise();
}

void CContentDirectoryService::ResolveBaseUrl(const std::string& remoteAddress) {
    std::optional<uint32_t> remote = ParseIpv4(remoteAddress);
    if (!remote || !environment_.addressTable) {
        return;
    }
    int error = 0;
    std::optional<std::vector<Ipv4Address>> table = environment_.addressTable(&error);
    if (!table) {
        if (error == ENOMEM) {
            DebugOutput("Memory allocation failed for GetIpAddrTable\n");
        } else {
            DebugOutputF("GetIpAddrTable failed with error %d\n", error);
        }
        return;
    }
    if (std::optional<std::string> url = ::ResolveBaseUrl(*remote, *table, port)) {
        baseUrl = *url;
    }
}

uint64_t CContentDirectoryService::NowMs() const {
    if (environment_.monotonicMs) {
        return environment_.monotonicMs();
    }
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void CContentDirectoryService::RefreshThumbnail() {
    try {
        if (!environment_.snapshot || !environment_.appdataFolder) {
            return;
        }
        std::string folder = environment_.appdataFolder();
        if (folder.empty()) {
            return;
        }
        const uint64_t now = NowMs();
        struct stat st {};
        if (thumbnailWrittenMs_ && now - *thumbnailWrittenMs_ < kThumbnailMaxAgeMs &&
            ::stat((folder + kThumbnailName).c_str(), &st) == 0) {
            return;
        }
        ScreenImage image;
        if (!environment_.snapshot->Grab(image)) {
            DebugOutput("Desktop thumbnail: screen grab failed\n");
            return;
        }
        if (!CThumbnailWriter::Write(image, folder + kThumbnailName)) {
            DebugOutput("Desktop thumbnail not written\n");
            return;
        }
        thumbnailWrittenMs_ = now;
    } catch (...) {
        // The thumbnail is a nicety; the previous file stays.
        DebugOutput("Desktop thumbnail not written\n");
    }
}
