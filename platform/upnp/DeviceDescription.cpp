/*
 * Parses a UPnP device description with pugixml, checks it and completes it for hosting.
 * PrepareDeviceDescription validates the root element, then a Walker descends the root device and,
 * recursively, every nested deviceList. Along the way it records the root's UDN and type, one
 * entry per service and every local SCPD and icon path. A service without a controlURL or
 * eventSubURL gets one written into the document under /upnp/control/ or /upnp/event/, named from
 * its service id and kept unique across the whole description. The edited document is then
 * serialized into out->text, and ResourcePathFromUrl decides which URLs count as files of the
 * resource folder.
 */
#include "platform/upnp/DeviceDescription.h"

#include "platform/upnp/XmlElements.h"

#include <pugixml.hpp>

#include <set>
#include <sstream>

using upnpxml::Child;
using upnpxml::NameIs;
using upnpxml::Text;

namespace {

// Fills the first child of that name and appends one only when none exists, so an empty element
// present in the description is filled rather than duplicated.
void SetText(pugi::xml_node parent, const char* name, const std::string& value) {
    pugi::xml_node node = Child(parent, name);
    if (!node) {
        node = parent.append_child(name);
    }
    node.text().set(value.c_str());
}

// "urn:upnp-org:serviceId:ContentDirectory" -> "ContentDirectory", reduced to characters
// that need no escaping in a URL path.
std::string PathWord(const std::string& serviceId) {
    // Without a colon, rfind gives npos and npos + 1 wraps to 0, so the whole id is used.
    // "urn:x:serviceId:Content Dir!" gives "Content Dir!", then "ContentDir" once the space and
    // "!" are dropped.
    std::string word = serviceId.substr(serviceId.rfind(':') + 1);
    std::string clean;
    for (char c : word) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.') {
            clean += c;
        }
    }
    // An id made only of dropped characters still yields a usable word.
    return clean.empty() ? std::string("service") : clean;
}

// Depth-first walk over the devices; usedWords spans all devices so generated URLs never collide,
// while service id uniqueness is checked per device.
struct Walker {
    DeviceDescription* out;
    std::string* error;
    std::set<std::string> usedWords;

    bool Fail(std::string reason) {
        *error = std::move(reason);
        return false;
    }

    bool Device(pugi::xml_node device) {
        std::string udn = Text(device, "UDN");
        if (udn.empty()) {
            return Fail("a device has no UDN");
        }
        // Device is first called on the root device, so the first UDN recorded is the root's.
        if (out->rootUdn.empty()) {
            out->rootUdn = udn;
            out->rootDeviceType = Text(device, "deviceType");
        }
        if (pugi::xml_node icons = Child(device, "iconList")) {
            for (pugi::xml_node icon = icons.first_child(); icon; icon = icon.next_sibling()) {
                if (!NameIs(icon, "icon")) {
                    continue;
                }
                std::string url = Text(icon, "url");
                std::string path = ResourcePathFromUrl(url);
                // An icon elsewhere on the network is the description's business, not ours.
                if (path.empty() && url.find("://") == std::string::npos) {
                    return Fail("icon URL is not a file of the resource folder: " + url);
                }
                if (!path.empty()) {
                    out->resourceFiles.push_back(path);
                }
            }
        }
        // A fresh set on each call, so two devices may use the same service id.
        std::set<std::string> ids;
        if (pugi::xml_node services = Child(device, "serviceList")) {
            for (pugi::xml_node s = services.first_child(); s; s = s.next_sibling()) {
                if (!NameIs(s, "service")) {
                    continue;
                }
                if (!Service(s, udn, &ids)) {
                    return false;
                }
            }
        }
        if (pugi::xml_node devices = Child(device, "deviceList")) {
            for (pugi::xml_node d = devices.first_child(); d; d = d.next_sibling()) {
                if (NameIs(d, "device") && !Device(d)) {
                    return false;
                }
            }
        }
        return true;
    }

    bool Service(pugi::xml_node s, const std::string& udn, std::set<std::string>* ids) {
        HostedServiceEntry e;
        e.deviceUdn = udn;
        e.serviceType = Text(s, "serviceType");
        e.serviceId = Text(s, "serviceId");
        std::string scpd = Text(s, "SCPDURL");
        if (e.serviceType.empty() || e.serviceId.empty() || scpd.empty()) {
            return Fail("a service lacks its serviceType, serviceId or SCPDURL");
        }
        if (!ids->insert(e.serviceId).second) {
            return Fail("service id " + e.serviceId + " appears twice on one device");
        }
        e.scpdPath = ResourcePathFromUrl(scpd);
        if (e.scpdPath.empty()) {
            return Fail("SCPDURL is not a file of the resource folder: " + scpd);
        }
        out->resourceFiles.push_back(e.scpdPath);
        std::string word = PathWord(e.serviceId);
        std::string unique = word;
        // Two services whose ids end in "AVTransport" get "AVTransport" and "AVTransport2"; a
        // third gets "AVTransport3".
        for (int n = 2; !usedWords.insert(unique).second; ++n) {
            unique = word + std::to_string(n);
        }
        // A URL the description already gives is kept as written.
        e.controlUrl = Text(s, "controlURL");
        if (e.controlUrl.empty()) {
            e.controlUrl = "/upnp/control/" + unique;
            SetText(s, "controlURL", e.controlUrl);
        }
        e.eventSubUrl = Text(s, "eventSubURL");
        if (e.eventSubUrl.empty()) {
            e.eventSubUrl = "/upnp/event/" + unique;
            SetText(s, "eventSubURL", e.eventSubUrl);
        }
        out->services.push_back(std::move(e));
        return true;
    }
};

} // namespace

// Anything with a scheme, query, fragment, backslash or percent escape is refused outright. One
// leading slash is then dropped, and every '/'-separated segment must be a plain name.
// "/scpd/cd.xml" gives "scpd/cd.xml"; "scpd//cd.xml" has an empty segment and gives "".
std::string ResourcePathFromUrl(std::string_view url) {
    if (url.empty() || url.find("://") != std::string_view::npos ||
        url.find_first_of("?#\\%") != std::string_view::npos) {
        return {};
    }
    // Only one slash is removed, so "//x" keeps an empty first segment and is refused.
    if (url.front() == '/') {
        url.remove_prefix(1);
    }
    std::string path(url);
    std::istringstream parts(path);
    std::string segment;
    size_t count = 0;
    while (std::getline(parts, segment, '/')) {
        if (segment.empty() || segment == "." || segment == "..") {
            return {};
        }
        ++count;
    }
    // getline reports no trailing empty segment, so "dir/" passes the loop and is caught by the
    // back() test; "/" leaves an empty path, count stays 0, and || spares the back() call.
    if (count == 0 || path.back() == '/') {
        return {};
    }
    return path;
}

bool PrepareDeviceDescription(std::string_view text, DeviceDescription* out, std::string* error) {
    *out = DeviceDescription{};
    pugi::xml_document doc;
    pugi::xml_parse_result parsed =
        doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_declaration);
    if (!parsed) {
        *error = std::string("description is not well-formed XML: ") + parsed.description();
        return false;
    }
    pugi::xml_node root = doc.document_element();
    if (!root || !NameIs(root, "root")) {
        *error = "description has no root element";
        return false;
    }
    pugi::xml_node device = Child(root, "device");
    if (!device) {
        *error = "description has no root device";
        return false;
    }
    Walker walker{out, error, {}};
    if (!walker.Device(device)) {
        return false;
    }
    std::ostringstream serialized;
    // format_raw writes the nodes without indentation or added line breaks.
    doc.save(serialized, "", pugi::format_raw, pugi::encoding_utf8);
    out->text = serialized.str();
    return true;
}
