#pragma once

#include "platform/sysinfo/SysInfo.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The pieces of the ContentDirectory's DIDL-Lite answers, and the pure steps that build
// them: no state, no clock, no network, so tests call them directly.

// One `res` element: the path below the base URL and its protocolInfo.
struct DidlResource {
    std::string path;
    std::string protocolInfo;
    std::string duration; // "H:MM:SS.mmm"; "" leaves the attribute out
};

// An item as one renderer sees it. Paths are relative to the base URL; texts unescaped.
struct ContentItem {
    std::string id;
    std::string title;
    std::string itemClass;
    std::vector<DidlResource> resources;
    std::string albumArtPath;      // "" for none
    std::string albumArtProfileId; // dlna:profileID of the album art; "" for none
};

// "<DIDL-Lite ...>" with the dc, upnp and dlna namespaces declared, and its closing tag.
std::string DidlOpen();
std::string DidlClose();

// A `container` element: restricted, not searchable, not writable.
std::string FormatContainer(const std::string& id, const std::string& parentId,
                            const std::string& title, size_t childCount);
// An `item` element under `parentId`, every URL the base URL followed by the item's path.
std::string FormatItem(const ContentItem& item, const std::string& parentId,
                       const std::string& baseUrl);

// `&`, `<`, `>` and `"` as character references; control characters, which XML cannot
// carry, as spaces.
std::string EscapeXml(std::string_view text);
// "object.item.videoItem", "object.item.audioItem" or "object.item.imageItem" by the first
// of "video/", "audio/", "image/" found in the MIME type; video for anything else.
const char* ItemClassForMime(const std::string& mimeType);
// The file's name without its folder and extension, at most kMaxTitleChars characters.
std::string FileTitle(const std::string& path);
inline constexpr size_t kMaxTitleChars = 199;
// Cuts UTF-8 text to at most `maxChars` characters without splitting one.
std::string TruncateUtf8(const std::string& text, size_t maxChars);

// Samsung's feature list (X_GetFeatureList): the BASICVIEW feature, which maps the video,
// audio and image items to the container that holds them, the root "0".
std::string SamsungFeatureList();

// "http://<address>:<port>/" for the first row whose subnet holds `remote`, at most 99
// characters; nullopt when no row matches.
std::optional<std::string> ResolveBaseUrl(uint32_t remote, const std::vector<Ipv4Address>& table,
                                          int32_t port);
