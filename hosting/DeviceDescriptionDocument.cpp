/*
 * Produces the XML device description the media server registers. It parses a fixed template with
 * pugixml, writes the host name into friendlyName and a computed UDN into the UDN element, and
 * serializes the result without formatting. MachineUdn makes that UDN as a name-based SHA-1 UUID
 * over the machine id and user id, in the namespace of the template's UDN. ReadMachineId and
 * ShortHostName supply the default values for those inputs.
 */
#include "hosting/DeviceDescriptionDocument.h"

#include <pugixml.hpp>

#include <fstream>
#include <sstream>
#include <unistd.h>
#include <uuid/uuid.h>

const char* const kDeviceDescriptionTemplate =
    R"(<?xml version="1.0" encoding="utf-8"?>)"
    R"(<root xmlns="urn:schemas-upnp-org:device-1-0">)"
    R"( <specVersion> <major>1</major> <minor>0</minor> </specVersion>)"
    R"( <device>)"
    R"( <deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>)"
    R"( <friendlyName>Orvella@</friendlyName>)"
    R"( <manufacturer>Quillonet</manufacturer>)"
    R"( <manufacturerURL>http://www.quillonet.com/</manufacturerURL>)"
    R"( <modelDescription>Provides desktop</modelDescription>)"
    R"( <modelName>Windows Media Connect</modelName>)"
    R"( <modelNumber>1.0</modelNumber>)"
    R"( <modelURL>http://www.quillonet.com/orvella/</modelURL>)"
    R"( <UDN>uuid:1E44BAC4-0496-4332-AC7B-53B69A32D7E8</UDN>)"
    R"( <dlna:X_DLNADOC xmlns:dlna="urn:schemas-dlna-org:device-1-0">DMS-1.00</dlna:X_DLNADOC>)"
    R"( <iconList> <icon> <mimetype>image/jpeg</mimetype> <width>200</width>)"
    R"( <height>200</height> <depth>24</depth> <url>Orvella.jpg</url> </icon> </iconList>)"
    R"( <serviceList>)"
    R"( <service>)"
    R"( <serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType>)"
    R"( <serviceId>urn:upnp-org:serviceId:ConnectionManager</serviceId>)"
    R"( <SCPDURL>ConnectionManager.xml</SCPDURL> <controlURL></controlURL>)"
    R"( <eventSubURL></eventSubURL>)"
    R"( </service>)"
    R"( <service>)"
    R"( <serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>)"
    R"( <serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId>)"
    R"( <SCPDURL>ContentDirectory.xml</SCPDURL> <controlURL></controlURL>)"
    R"( <eventSubURL></eventSubURL>)"
    R"( </service>)"
    R"( <service>)"
    R"( <serviceType>urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1</serviceType>)"
    R"( <serviceId>urn:microsoft.com:serviceId:X_MS_MediaReceiverRegistrar</serviceId>)"
    R"( <SCPDURL>MediaReceiverRegistrar.xml</SCPDURL> <controlURL></controlURL>)"
    R"( <eventSubURL></eventSubURL>)"
    R"( </service>)"
    R"( </serviceList>)"
    R"( </device>)"
    R"(</root>)";

std::string BuildDeviceDescription(const std::string& hostName, const std::string& udn) {
    pugi::xml_document doc;
    // With parse_ws_pcdata the single spaces between elements become text nodes and are written
    // back out. parse_declaration keeps the XML declaration in the saved text.
    if (!doc.load_string(kDeviceDescriptionTemplate,
                         pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata)) {
        // If the template does not parse, it is returned as it is, with the template's
        // friendlyName and UDN.
        return kDeviceDescriptionTemplate;
    }
    // The first friendlyName anywhere, as the document names it; without one the
    // document stays as it is.
    if (pugi::xml_node name = doc.select_node("//*[local-name()='friendlyName']").node()) {
        // For example, hostName "studio" gives kFriendlyNamePrefix followed by "studio". An empty
        // host name leaves just the prefix.
        name.text().set((std::string(kFriendlyNamePrefix) + hostName).c_str());
    }
    if (!udn.empty()) {
        // local-name() matches the element whatever namespace it is in, since the template puts
        // every element under a default namespace.
        if (pugi::xml_node node = doc.select_node("//*[local-name()='UDN']").node()) {
            node.text().set(udn.c_str());
        }
    }
    std::ostringstream out;
    // format_raw writes no indentation or line breaks of its own.
    doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
    return out.str();
}

std::string MachineUdn(const std::string& machineId, uint32_t userId) {
    uuid_t ns;
    uuid_parse(kTemplateUdn + 5, ns); // past "uuid:"
    // For example, machine id "abc" and user 1000 give the name "abc:1000". The same pair always
    // yields the same UUID, and any change in either yields another.
    std::string name = machineId + ":" + std::to_string(userId);
    uuid_t id;
    uuid_generate_sha1(id, ns, name.data(), name.size());
    // 36 characters of textual UUID plus the terminating zero.
    char text[37] = {};
    uuid_unparse_upper(id, text);
    return std::string("uuid:") + text;
}

std::string ReadMachineId() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(path);
        std::string id;
        // Extraction reads only the first whitespace-separated token, so the file's trailing
        // newline is dropped. A missing or empty file moves on to the next path.
        if (in >> id && !id.empty()) {
            return id;
        }
    }
    // With neither file, the short host name is used, which is empty if gethostname fails.
    return ShortHostName();
}

std::string ShortHostName() {
    char name[256] = {};
    // Passing one byte less than the buffer keeps its last byte zero even when the name is
    // truncated, because the buffer starts zeroed.
    if (::gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    std::string host(name);
    // Without a dot, find returns npos and substr keeps the whole name.
    return host.substr(0, host.find('.'));
}
