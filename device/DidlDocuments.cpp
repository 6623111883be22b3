/*
 * Builds the text of DIDL-Lite answers and a few derived values from plain inputs, with no shared
 * state. DidlOpen and DidlClose frame a document, and FormatContainer and FormatItem produce the
 * elements that go between them. Every caller-supplied text passes through EscapeXml before it
 * enters the markup. FileTitle and TruncateUtf8 turn file paths into item titles, and
 * ItemClassForMime picks the upnp class. ResolveBaseUrl picks the local address that a given
 * client should use to reach the HTTP server.
 */
#include "device/DidlDocuments.h"

#include "platform/net/Ipv4Text.h"

#include <cstdio>

namespace {

constexpr const char* kDidlOpen = "<DIDL-Lite xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
                                  "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
                                  "xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
                                  "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\">";
constexpr const char* kDidlClose = "</DIDL-Lite>";
// Every item gets this fixed publisher element; it is a literal, so it is appended without
// escaping.
constexpr const char* kPublisher = "<dc:publisher>Quillonet</dc:publisher>";

} // namespace

std::string DidlOpen() {
    return kDidlOpen;
}

std::string DidlClose() {
    return kDidlClose;
}

std::string FormatContainer(const std::string& id, const std::string& parentId,
                            const std::string& title, size_t childCount) {
    // The id, parent and title are escaped; childCount is a decimal number and needs no escaping.
    return "<container id=\"" + EscapeXml(id) + "\" parentID=\"" + EscapeXml(parentId) +
           "\" restricted=\"1\" searchable=\"0\" childCount=\"" + std::to_string(childCount) +
           "\"><dc:title>" + EscapeXml(title) +
           "</dc:title><upnp:class>object.container</upnp:class>"
           "<upnp:writeStatus>NOT_WRITABLE</upnp:writeStatus></container>";
}

std::string FormatItem(const ContentItem& item, const std::string& parentId,
                       const std::string& baseUrl) {
    std::string out = "<item id=\"" + EscapeXml(item.id) + "\" parentID=\"" + EscapeXml(parentId) +
                      "\" restricted=\"1\"><dc:title>" + EscapeXml(item.title) + "</dc:title>" +
                      kPublisher + "<upnp:class>" + EscapeXml(item.itemClass) + "</upnp:class>";
    for (const DidlResource& res : item.resources) {
        out += "<res protocolInfo=\"" + EscapeXml(res.protocolInfo) + "\"";
        if (!res.duration.empty()) {
            out += " duration=\"" + EscapeXml(res.duration) + "\"";
        }
        // The base URL and the path are joined before escaping, so an ampersand in either becomes
        // &amp; in the final URL text.
        out += ">" + EscapeXml(baseUrl + res.path) + "</res>";
    }
    // With no path the whole albumArtURI element is left out; with a path but no profile id, only
    // the dlna:profileID attribute is left out.
    if (!item.albumArtPath.empty()) {
        out += "<upnp:albumArtURI";
        if (!item.albumArtProfileId.empty()) {
            out += " dlna:profileID=\"" + EscapeXml(item.albumArtProfileId) + "\"";
        }
        out += ">" + EscapeXml(baseUrl + item.albumArtPath) + "</upnp:albumArtURI>";
    }
    return out + "</item>";
}

std::string EscapeXml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            // Control characters are not allowed in XML at all; one in a file name would
            // make the whole listing unreadable, so it becomes a space.
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                out += ' ';
            } else {
                out += c;
            }
        }
    }
    return out;
}

const char* ItemClassForMime(const std::string& mimeType) {
    // find matches anywhere in the string, not only at the start. The checks run in the order
    // video, audio, image.
    if (mimeType.find("video/") != std::string::npos) {
        return "object.item.videoItem";
    }
    if (mimeType.find("audio/") != std::string::npos) {
        return "object.item.audioItem";
    }
    if (mimeType.find("image/") != std::string::npos) {
        return "object.item.imageItem";
    }
    return "object.item.videoItem";
}

std::string TruncateUtf8(const std::string& text, size_t maxChars) {
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Only bytes that are not of the form 10xxxxxx begin a character. Example: "héllo" with
        // maxChars 2 counts 'h' at byte 0 and the lead byte of 'é' at byte 1, skips that
        // character's continuation byte at 2, then reaches 'l' at byte 3 with chars == 2 and
        // returns the first three bytes, "hé".
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == maxChars) {
                return text.substr(0, i);
            }
            ++chars;
        }
    }
    return text;
}

std::string FileTitle(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Example: "/media/clip.final.mp4" loses its folder and its last extension and becomes
    // "clip.final". A name such as ".profile" has its dot at 0, so it is kept whole.
    size_t dot = name.find_last_of('.');
    // A leading dot marks a hidden file, not an extension.
    if (dot != std::string::npos && dot > 0) {
        name.resize(dot);
    }
    // The length limit is applied after the extension is removed, so it counts only the visible
    // name.
    return TruncateUtf8(name, kMaxTitleChars);
}

std::string SamsungFeatureList() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<Features xmlns=\"urn:schemas-upnp-org:av:avs\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xsi:schemaLocation=\"urn:schemas-upnp-org:av:avs "
           "http://www.upnp.org/schemas/av/avs.xsd\">"
           "<Feature name=\"samsung.com_BASICVIEW\" version=\"1\">"
           "<container id=\"0\" type=\"object.item.audioItem\"/>"
           "<container id=\"0\" type=\"object.item.videoItem\"/>"
           "<container id=\"0\" type=\"object.item.imageItem\"/>"
           "</Feature></Features>";
}

std::optional<std::string> ResolveBaseUrl(uint32_t remote, const std::vector<Ipv4Address>& table,
                                          int32_t port) {
    for (const Ipv4Address& row : table) {
        // Rows are tried in table order and the first match wins. A row whose mask is 0 matches
        // every remote address. The remote address and each row's address and mask are compared
        // exactly as stored, so they must use the same byte order.
        if ((remote & row.mask) == (row.address & row.mask)) {
            char url[100];
            // snprintf cuts the text to 99 characters plus the terminator, which is the limit the
            // header promises.
            std::snprintf(url, sizeof url, "http://%s:%d/", FormatIpv4(row.address).c_str(),
                          static_cast<int>(port));
            return std::string(url);
        }
    }
    // When no row matches, the caller gets no address to advertise to that client.
    return std::nullopt;
}
