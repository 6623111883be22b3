#include "device/DidlDocuments.h"

#include "platform/net/Ipv4Text.h"

#include <pugixml.hpp>

#include <cstdio>
#include <sstream>

namespace {

constexpr const char* kDidlOpen = "<DIDL-Lite xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
                                  "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
                                  "xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\">";
constexpr const char* kDidlClose = "</DIDL-Lite>";

constexpr const char* kRootContent =
    "<container id=\"0\" restricted=\"1\" parentID=\"-1\" childCount=\"1\" searchable=\"0\">"
    "<dc:title>Root</dc:title><upnp:class>object.container</upnp:class>"
    "<upnp:writeStatus>NOT_WRITABLE</upnp:writeStatus></container>";

constexpr const char* kItemHead =
    "<item id=\"1\" restricted=\"1\" parentID=\"0\">"
    "<dc:title>Desktop</dc:title><dc:publisher>Quillonet</dc:publisher>";
constexpr const char* kTsRes =
    "<res protocolInfo=\"http-get:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=AVC_TS_MP_HD_AAC;"
    "DLNA.ORG_FLAGS=A5100000000000000000000000000000\">Display</res>"
    // The same stream under the plain MPEG type, for control points that match protocolInfo
    // against a renderer's sink list, where MPEG-TS is often listed only as video/mpeg.
    "<res protocolInfo=\"http-get:*:video/mpeg:*\">Display</res>";
constexpr const char* kWmvRes = "<res protocolInfo=\"http-get:*:video/x-ms-wmv:"
                                "DLNA.ORG_FLAGS=05100000000000000000000000000000\">Display</res>";
constexpr const char* kItemTail =
    "<upnp:class>object.item.videoItem</upnp:class>"
    "<upnp:albumArtURI dlna:profileID=\"JPEG_TN\" xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0\">"
    "Desktop.jpg</upnp:albumArtURI></item>";

std::string Serialize(const pugi::xml_document& doc) {
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return out.str();
}

bool Load(pugi::xml_document& doc, const std::string& text) {
    return static_cast<bool>(
        doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8));
}

// Elements with this qualified name anywhere in the document, in document order.
std::vector<pugi::xml_node> ElementsNamed(const pugi::xml_document& doc, const char* name) {
    std::vector<pugi::xml_node> found;
    struct Walker : pugi::xml_tree_walker {
        const char* name;
        std::vector<pugi::xml_node>* found;
        bool for_each(pugi::xml_node& node) override {
            if (node.type() == pugi::node_element && std::string_view(node.name()) == name) {
                found->push_back(node);
            }
            return true;
        }
    } walker;
    walker.name = name;
    walker.found = &found;
    const_cast<pugi::xml_document&>(doc).traverse(walker);
    return found;
}

} // namespace

std::string RootDocument() {
    return std::string(kDidlOpen) + kRootContent + kDidlClose;
}

std::string TsListing() {
    return std::string(kDidlOpen) + kItemHead + kTsRes + kItemTail + kDidlClose;
}

std::string WmvListing() {
    return std::string(kDidlOpen) + kItemHead + kWmvRes + kItemTail + kDidlClose;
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

std::string FormatSharedItem(int32_t id, const std::string& title, const std::string& mimeType,
                             const std::string& key, const char* itemClass) {
    // Not cut at any length: a cut item would break the whole listing.
    return "<item id=\"" + std::to_string(id) + "\" restricted=\"1\" parentID=\"0\"><dc:title>" +
           EscapeXml(title) + "</dc:title><dc:publisher>Quillonet</dc:publisher>" +
           "<res protocolInfo=\"http-get:*:" + EscapeXml(mimeType) +
           ":DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=A5100000000000000000000000000000\">" +
           EscapeXml(key) + "</res><upnp:class>" + itemClass + "</upnp:class></item>";
}

std::string TruncateUtf8(const std::string& text, size_t maxChars) {
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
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
    size_t dot = name.find_last_of('.');
    // A leading dot marks a hidden file, not an extension.
    if (dot != std::string::npos && dot > 0) {
        name.resize(dot);
    }
    return TruncateUtf8(name, kMaxTitleChars);
}

std::optional<std::string> SetTitles(const std::string& document, const std::string& title) {
    pugi::xml_document doc;
    if (!Load(doc, document)) {
        return std::nullopt;
    }
    for (pugi::xml_node node : ElementsNamed(doc, "dc:title")) {
        node.text().set(title.c_str());
    }
    return Serialize(doc);
}

std::string BuildResult(const std::string& document, DocumentKind kind, int32_t itemCount,
                        const std::string& sharedItems, const std::string& baseUrl) {
    std::string copy = document;
    if (itemCount > 1) {
        if (kind == DocumentKind::Listing) {
            size_t last = copy.rfind('<');
            if (last != std::string::npos) {
                copy.insert(last, sharedItems);
            }
        } else {
            pugi::xml_document doc;
            if (Load(doc, copy)) {
                std::vector<pugi::xml_node> containers = ElementsNamed(doc, "container");
                if (!containers.empty()) {
                    if (pugi::xml_attribute count = containers.front().attribute("childCount")) {
                        count.set_value(itemCount);
                    }
                }
                return Serialize(doc);
            }
        }
    }
    pugi::xml_document doc;
    if (!Load(doc, copy)) {
        return copy;
    }
    for (const char* name : {"res", "upnp:albumArtURI"}) {
        for (pugi::xml_node node : ElementsNamed(doc, name)) {
            std::string text = baseUrl + node.text().get();
            node.text().set(text.c_str());
        }
    }
    return Serialize(doc);
}

std::optional<std::string> ResolveBaseUrl(uint32_t remote, const std::vector<Ipv4Address>& table,
                                          int32_t port) {
    for (const Ipv4Address& row : table) {
        if ((remote & row.mask) == (row.address & row.mask)) {
            char url[100];
            std::snprintf(url, sizeof url, "http://%s:%d/", FormatIpv4(row.address).c_str(),
                          static_cast<int>(port));
            return std::string(url);
        }
    }
    return std::nullopt;
}
