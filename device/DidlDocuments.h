#pragma once

#include "platform/sysinfo/SysInfo.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The ContentDirectory's documents and the pure steps that build its answers: no state,
// no clock, no network, so tests call them directly.

// The three fixed DIDL-Lite documents (display item titled "Desktop").
std::string RootDocument();
std::string TsListing();
std::string WmvListing();

// `&`, `<`, `>` and `"` as character references; control characters, which XML cannot
// carry, as spaces.
std::string EscapeXml(std::string_view text);
// "object.item.videoItem", "object.item.audioItem" or "object.item.imageItem" by the first
// of "video/", "audio/", "image/" found in the MIME type; video for anything else.
const char* ItemClassForMime(const std::string& mimeType);
// The `item` element of a shared file; title, MIME type and key are escaped here.
std::string FormatSharedItem(int32_t id, const std::string& title, const std::string& mimeType,
                             const std::string& key, const char* itemClass);
// The file's name without its folder and extension, at most kMaxTitleChars characters.
std::string FileTitle(const std::string& path);
inline constexpr size_t kMaxTitleChars = 199;
// Cuts UTF-8 text to at most `maxChars` characters without splitting one.
std::string TruncateUtf8(const std::string& text, size_t maxChars);

// The document with the text of every dc:title element replaced; nullopt when it does
// not parse.
std::optional<std::string> SetTitles(const std::string& document, const std::string& title);

enum class DocumentKind { Root, Listing };
// The answer for one stored document: with files shared (itemCount > 1) a listing gets the
// shared items before its closing tag and the root its childCount; then every `res` and
// `upnp:albumArtURI` text is prefixed with baseUrl. A listing that does not parse comes
// back as its unparsed text.
std::string BuildResult(const std::string& document, DocumentKind kind, int32_t itemCount,
                        const std::string& sharedItems, const std::string& baseUrl);

// "http://<address>:<port>/" for the first row whose subnet holds `remote`, at most 99
// characters; nullopt when no row matches.
std::optional<std::string> ResolveBaseUrl(uint32_t remote, const std::vector<Ipv4Address>& table,
                                          int32_t port);
