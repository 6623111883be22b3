/*
 * Answers ContentDirectory actions for a server whose content is two live items, the display and
 * the sound, plus any files added through AddFile. Each Browse rebuilds the item list for the
 * asking renderer: it works out the base URL from the renderer's address, refreshes a stale
 * desktop thumbnail, looks up the renderer's profile and picture size by User-Agent, and labels
 * every resource through the DlnaLabels functions before ContentTable renders the DIDL. SetPort
 * builds and names the live items, so it must run before a Browse can offer them. Every outside
 * dependency comes from the environment, which tests can replace.
 */
#include "device/CContentDirectoryService.h"

#include "config/CConfig.h"
#include "config/DlnaLabels.h"
#include "device/CModule.h"
#include "device/CThumbnailWriter.h"
#include "device/ContentTable.h"
#include "device/OVDeviceLib.h"
#include "platform/DebugOutput.h"
#include "platform/com/IUPnPRemoteEndpointInfo.h"
#include "platform/com/UPnPError.h"
#include "platform/net/Ipv4Text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Written into the appdata folder and named as the display's album art; the folder followed by
// this name gives the file's path.
constexpr const char* kThumbnailName = "Desktop.jpg";
// The live items' object ids; shared files take the ids after them, by position in Items.
constexpr const char* kDisplayId = "1";
constexpr const char* kSoundId = "2";
// DefaultRendererView's picture.
constexpr uint32_t kDefaultWidth = 1920;
constexpr uint32_t kDefaultHeight = 1080;

// A value of the endpoint object; empty when it has none.
std::string EndpointValue(IUnknown* endpoint, const char* name) {
    std::string value;
    if (endpoint != nullptr) {
        ComPtr<IUPnPRemoteEndpointInfo> info;
        // An endpoint without the remote-endpoint interface leaves the value empty, which callers
        // treat as unknown.
        if (SUCCEEDED(endpoint->QueryInterface(IUPnPRemoteEndpointInfo::kIid,
                                               info.ReleaseAndGetVoidAddress()))) {
            info->GetStringValue(name, &value);
        }
    }
    return value;
}

// The fields a profile needs to be labelled by, as a file without them would load.
void SetLabelDefaults(DeviceProfile& p) {
    p.packetsize = kPacketSize188;
    p.audiocodec = kAudioCodecAac;
    p.dlna = 1;
    p.dlnaheaders = 0;
}

// Picks the renderer's profile by User-Agent from the settings, falling back to the default view
// when that profile does not exist.
RendererView SettingsRendererView(const std::string& userAgent) {
    CConfig* config = GetConfig();
    RendererView view;
    view.profileName = config->GetProfileName(userAgent.c_str());
    view.profile = config->GetDeviceProfile(view.profileName.c_str(), 0);
    if (view.profile.name[0] == '\0') {
        // No such profile (the settings did not load): label as a file without one would.
        view = DefaultRendererView();
        view.profileName = "Default";
    }
    // The picture as the pipeline makes it: the captured rectangle plus the letterbox bars
    // the profile's fetch derived.
    const Rect r = config->GetCaptureRect();
    // A negative width or height clamps to 0 before the bars are added; e.g. a 1280 x 720 capture
    // with sidebar 0 and topbar 60 gives 1280 x 840.
    view.width = static_cast<uint32_t>(std::max(r.Width(), 0)) + 2u * view.profile.sidebar;
    view.height = static_cast<uint32_t>(std::max(r.Height(), 0)) + 2u * view.profile.topbar;
    return view;
}

// Names the user for the live item titles: the password entry of the real uid first, then USER,
// then LOGNAME, and "User" when all are missing or empty.
std::string LoginName() {
    passwd entry{};
    passwd* found = nullptr;
    // A password entry whose strings do not fit in 16 KiB makes getpwuid_r fail, and the
    // environment variables are tried instead.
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

// Used when the environment gives no renderer view and when the settings name no profile: the
// label defaults and a 1920 x 1080 picture.
RendererView DefaultRendererView() {
    RendererView view;
    SetLabelDefaults(view.profile);
    view.width = kDefaultWidth;
    view.height = kDefaultHeight;
    return view;
}

// Wires the service to the running system: the live address table, the settings' appdata folder,
// the login name, an X11 screen snapshot and the settings-based renderer view; monotonicMs is not
// set here, so NowMs falls back to steady_clock.
ContentDirectoryEnvironment DefaultContentDirectoryEnvironment() {
    ContentDirectoryEnvironment env;
    env.addressTable = [](int* error) -> std::optional<std::vector<Ipv4Address>> {
        // errno is cleared first, so the value read on failure comes from this call.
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
    env.rendererView = SettingsRendererView;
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
    // Inputs are read and outputs written by their positions in each action's argument list.
    switch (dispid) {
    case 1:
    case 2: {
        std::string caps;
        // Ids 1 and 2 share the out-slot handling; both answer an empty list.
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
        // Browse's inputs sit in slots 0 to 6 and its outputs in 7 to 10; Result is copied only
        // when Browse produced one, so an error leaves slot 7 as it came.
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
        // AddFile, SetPort and SetClientInfo have no out values, so their result is returned as it
        // is.
        return AddFile(*args[0].AsString(), *args[1].AsString(), *args[2].AsString());
    case 20:
        return SetPort(*args[0].AsInt32());
    case 21:
        return SetClientInfo(*args[0].AsString(), *args[1].AsInt32());
    case kDispidGetFeatureList: {
        std::string list;
        hr = X_GetFeatureList(&list);
        args[0] = Variant(std::move(list));
        return hr;
    }
    default:
        return S_OK; // the other properties: no value
    }
}

// No search or sort is supported, so both capability lists are empty.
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

// Builds a fresh ContentTable on each call, so a newly added file or a changed profile appears in
// the next Browse.
HRESULT CContentDirectoryService::Browse(
    IUnknown* punkRemoteEndpointInfo, const std::string& ObjectID, const std::string& BrowseFlag,
    const std::string& /*Filter*/, uint32_t StartingIndex, uint32_t RequestedCount,
    const std::string& /*SortCriteria*/, std::optional<std::string>* Result,
    uint32_t* NumberReturned, uint32_t* TotalMatches, uint32_t* UpdateID) {
    if (Result == nullptr || NumberReturned == nullptr || TotalMatches == nullptr ||
        UpdateID == nullptr) {
        return E_POINTER;
    }
    const std::string remote = EndpointValue(punkRemoteEndpointInfo, kRemoteAddressValue);
    const std::string agent = EndpointValue(punkRemoteEndpointInfo, kUserAgentValue);
    // Without the renderer's address nothing can be matched; the earlier answer's address
    // stands.
    if (!remote.empty()) {
        ResolveBaseUrl(remote);
    }
    RefreshThumbnail();

    // The Filter asks for fewer properties; every answer carries the few the items have,
    // which a control point must accept. No sort is offered, so SortCriteria changes nothing.
    const RendererView view =
        environment_.rendererView ? environment_.rendererView(agent) : DefaultRendererView();
    DebugOutputAtF(DebugLevel::Info, "Browse for User-Agent \"%s\": profile \"%s\"\n",
                   agent.c_str(), view.profileName.c_str());
    // baseUrl is whatever ResolveBaseUrl last set, which may come from an earlier request.
    const ContentTable table(Items(view), baseUrl);
    // Some TVs browse the root with an empty id.
    const std::string id = ObjectID.empty() ? ContentTable::kRootId : ObjectID;
    // An unknown id fails with kNoSuchObject before any out value is set.
    if (!table.Has(id)) {
        return UPnPActionError(kNoSuchObject);
    }
    if (BrowseFlag == "BrowseDirectChildren") {
        // StartingIndex and RequestedCount go to the table unchanged; the page supplies the DIDL
        // and both counts.
        std::optional<ContentTable::Page> page = table.Children(id, StartingIndex, RequestedCount);
        *Result = std::move(page->didl);
        *NumberReturned = page->returned;
        *TotalMatches = page->total;
    } else {
        // BrowseMetadata, and any other flag as before.
        *Result = table.Metadata(id);
        *NumberReturned = 1;
        *TotalMatches = 1;
    }
    *UpdateID = systemUpdateId;
    return S_OK;
}

// Live items come first, in the order SetPort set them, each filled for this view by its own
// member function; shared files follow, with ids counted on from the live ones.
std::vector<ContentItem> CContentDirectoryService::Items(const RendererView& view) const {
    std::vector<ContentItem> items;
    items.reserve(liveItems_.size() + sharedFiles_.size());
    for (const LiveItem& live : liveItems_) {
        ContentItem item;
        item.id = live.id;
        item.title = live.title;
        item.itemClass = live.itemClass;
        (this->*live.fill)(view, item);
        items.push_back(std::move(item));
    }
    // One fourth field serves all shared files, since it depends only on the profile.
    const std::string fourth = SharedFileFourthField(view.profile);
    for (const SharedFile& file : sharedFiles_) {
        ContentItem item;
        // With two live items, the first shared file gets id "3" and the next "4".
        item.id = std::to_string(items.size() + 1);
        item.title = file.title;
        item.itemClass = file.itemClass;
        item.resources.push_back({file.key, "http-get:*:" + file.mimeType + ":" + fourth, ""});
        items.push_back(std::move(item));
    }
    return items;
}

// Adds one res per live video form in the profile's order, so the profile's first packet form is
// listed first, and names the thumbnail as album art.
void CContentDirectoryService::FillDisplay(const RendererView& view, ContentItem& item) const {
    for (uint32_t form : LiveVideoForms(view.profile)) {
        // The path without its leading '/': it follows the base URL, which ends in one.
        const DlnaLabel label = LiveVideoLabel(view.profile, form, view.width, view.height);
        item.resources.push_back({LiveVideoPath(form) + 1, label.ProtocolInfo(), ""});
    }
    item.albumArtPath = kThumbnailName;
    // A profile with DLNA off gets no JPEG profile id, as its labels carry no DLNA fields.
    if (view.profile.dlna != 0) {
        item.albumArtProfileId = JpegProfileId(thumbnailWidth_, thumbnailHeight_);
    }
}

// Lists every sound form as a res, the profile's audiofirst form first, each with the fixed long
// duration.
void CContentDirectoryService::FillSound(const RendererView& view, ContentItem& item) const {
    for (size_t form : SoundLabelOrder(view.profile)) {
        const SoundLabel& label = kSoundLabels[form];
        // L16's MIME type carries its rate and channels, e.g. audio/L16;rate=48000;channels=2.
        const DlnaLabel wire{SoundMime(form), LiveSoundFourthField(view.profile, label.pn)};
        // The path without its leading '/': it follows the base URL, which ends in one.
        item.resources.push_back({std::string(kSoundPathStem + 1) + label.extension,
                                  wire.ProtocolInfo(), kSoundDuration});
    }
}

HRESULT CContentDirectoryService::X_GetFeatureList(std::string* FeatureList) {
    if (FeatureList == nullptr) {
        return E_POINTER;
    }
    *FeatureList = SamsungFeatureList();
    return S_OK;
}

// Both properties report the same counter.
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
    // A file without a MIME type cannot be labelled, so it is refused with E_NOTIMPL and the
    // counter does not move.
    if (mimeType.empty()) {
        return E_NOTIMPL;
    }
    sharedFiles_.push_back({key, FileTitle(file), mimeType, ItemClassForMime(mimeType)});
    // Each added file bumps the update id and notifies the subscriber that both update properties
    // changed.
    systemUpdateId += 1;
    eventSink.Notify({kDispidSystemUpdateID, kDispidContainerUpdateIDs});
    return S_OK;
}

// Records the port for later base URLs and rebuilds both live items, titled with the login name;
// with the fallback name the titles are "User's Display" and "User's Sound".
HRESULT CContentDirectoryService::SetPort(int32_t newPort) {
    port = newPort;
    std::string user;
    // A name source that throws is treated as giving no name.
    try {
        user = environment_.userName ? environment_.userName() : std::string();
    } catch (...) {
        user.clear();
    }
    // The name is limited to kMaxUserNameChars before it goes into the titles.
    user = TruncateUtf8(user, kMaxUserNameChars);
    liveItems_ = {
        {kDisplayId, user + "'s Display", "object.item.videoItem",
         &CContentDirectoryService::FillDisplay},
        {kSoundId, user + "'s Sound", "object.item.audioItem.musicTrack",
         &CContentDirectoryService::FillSound},
    };
    // The thumbnail is refreshed here as well as on each Browse.
    RefreshThumbnail();
    return S_OK;
}

HRESULT CContentDirectoryService::SetClientInfo(const std::string& ip, int32_t contentType) {
    // A repeated ip overwrites its earlier content type.
    clientTable[ip] = contentType;
    return S_OK;
}

HRESULT CContentDirectoryService::Advise(IUnknown* subscriber) {
    return eventSink.Advise(subscriber);
}

HRESULT CContentDirectoryService::Unadvise(IUnknown* /*subscriber*/) {
    return eventSink.Unadvise();
}

// Picks the base URL from the local address table, the renderer's IPv4 address and the port; a
// non-IPv4 remote, no table source, a failed table read or no match keeps the previous baseUrl.
void CContentDirectoryService::ResolveBaseUrl(const std::string& remoteAddress) {
    std::optional<uint32_t> remote = ParseIpv4(remoteAddress);
    if (!remote || !environment_.addressTable) {
        return;
    }
    int error = 0;
    std::optional<std::vector<Ipv4Address>> table = environment_.addressTable(&error);
    if (!table) {
        // ENOMEM gets its own message; any other errno is printed as a number.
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

// The environment's clock is used when set; otherwise steady_clock, which only moves forward.
uint64_t CContentDirectoryService::NowMs() const {
    if (environment_.monotonicMs) {
        return environment_.monotonicMs();
    }
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Rewrites the desktop thumbnail when there has been no write yet, the last write is at least
// kThumbnailMaxAgeMs old, or the file is gone; any failure, thrown or returned, keeps the previous
// file and its recorded time and size.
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
        // The rewrite is skipped only when all three hold: an earlier write, an age under the
        // limit, and the file still present.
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
        // The time and size are recorded only after a successful write.
        thumbnailWrittenMs_ = now;
        // The written size, for the album art's DLNA profile.
        thumbnailWidth_ = static_cast<uint32_t>(image.width / CThumbnailWriter::kDivisor);
        thumbnailHeight_ = static_cast<uint32_t>(image.height / CThumbnailWriter::kDivisor);
    } catch (...) {
        // The thumbnail is a nicety; the previous file stays.
        DebugOutput("Desktop thumbnail not written\n");
    }
}
