/*
 * Helpers over renderer records and UPnP text. They build labels and agent strings from
 * description fields, find a renderer by UDN or friendly name, and make a readable list for
 * messages. They also pull the transport state out of a LastChange event and check that a URL's
 * host is a given IPv4 literal. Name and uuid: prefix matching ignores case.
 */
#include "platform/upnp/RendererControl.h"

#include <pugixml.hpp>

#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <string_view>

bool RendererInfo::HasService(const std::string& typePrefix) const {
    for (const std::string& s : services) {
        // This is a prefix test, so a type prefix that stops before the version number matches
        // every version of that service.
        if (s.compare(0, typePrefix.size(), typePrefix) == 0) {
            return true;
        }
    }
    return false;
}

std::string RendererInfo::Label() const {
    // A model equal to the name adds nothing: name "TV" with model "TV" gives just "TV".
    if (modelName.empty() || modelName == friendlyName) {
        return friendlyName;
    }
    return friendlyName + " (" + modelName + ")";
}

std::string RendererInfo::AgentText() const {
    // Either part may be empty: ("M", "") gives "M", ("", "X1") gives "X1", and ("M", "X1") gives
    // "M X1".
    if (manufacturer.empty()) {
        return modelName;
    }
    return modelName.empty() ? manufacturer : manufacturer + " " + modelName;
}

namespace {

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::string_view WithoutUuid(std::string_view udn) {
    // The UDN must be strictly longer than five characters, so a bare "uuid:" stays as it is
    // rather than becoming empty.
    if (udn.size() > 5 && SameIgnoringCase(udn.substr(0, 5), "uuid:")) {
        udn.remove_prefix(5);
    }
    return udn;
}

} // namespace

const RendererInfo* FindRenderer(const std::vector<RendererInfo>& renderers,
                                 const std::string& nameOrUdn) {
    if (nameOrUdn.empty()) {
        return nullptr;
    }
    // The UDN pass covers every renderer before any name is tried, so a UDN match wins even when
    // another renderer's friendly name is the same text.
    for (const RendererInfo& r : renderers) {
        if (SameIgnoringCase(WithoutUuid(r.udn), WithoutUuid(nameOrUdn))) {
            return &r;
        }
    }
    const RendererInfo* found = nullptr;
    for (const RendererInfo& r : renderers) {
        if (SameIgnoringCase(r.friendlyName, nameOrUdn)) {
            if (found != nullptr) {
                return nullptr; // two of that name: only the UDN tells them apart
            }
            found = &r;
        }
    }
    return found;
}

std::string RendererList(const std::vector<RendererInfo>& renderers) {
    if (renderers.empty()) {
        return "none";
    }
    std::string text;
    for (const RendererInfo& r : renderers) {
        text += (text.empty() ? "" : ", ") + r.Label() + " [" + r.udn + "]";
    }
    return text;
}

std::string TransportStateOfLastChange(const std::string& lastChange) {
    pugi::xml_document doc;
    if (!doc.load_buffer(lastChange.data(), lastChange.size(), pugi::parse_default,
                         pugi::encoding_utf8)) {
        return {};
    }
    // <Event><InstanceID val="0"><TransportState val="PLAYING"/>...; prefixes vary.
    auto local = [](const char* name) {
        // Uses the last colon, so "avt:TransportState" and "TransportState" compare alike.
        const char* colon = std::strrchr(name, ':');
        return std::string_view(colon != nullptr ? colon + 1 : name);
    };
    for (pugi::xml_node instance : doc.document_element().children()) {
        if (local(instance.name()) != "InstanceID" ||
            std::string_view(instance.attribute("val").as_string("0")) != "0") {
            continue;
        }
        for (pugi::xml_node var : instance.children()) {
            if (local(var.name()) == "TransportState") {
                return var.attribute("val").as_string();
            }
        }
    }
    return {};
}

bool UrlHostIs(const std::string& url, const std::string& address) {
    constexpr std::string_view kScheme = "http://";
    if (url.size() <= kScheme.size() || !SameIgnoringCase(url.substr(0, kScheme.size()), kScheme)) {
        return false;
    }
    const std::string_view rest = std::string_view(url).substr(kScheme.size());
    const size_t end = rest.find_first_of(":/?#");
    const std::string_view host = rest.substr(0, end);
    in_addr parsed{};
    // Equality alone would accept a host name equal to `address`. inet_pton also requires the host
    // to be a dotted IPv4 literal.
    return host == address && inet_pton(AF_INET, std::string(host).c_str(), &parsed) == 1;
}
