#pragma once

#include <string>
#include <string_view>
#include <vector>

// One service of a device description, as the host publishes it.
struct HostedServiceEntry {
    std::string deviceUdn;
    std::string serviceType;
    std::string serviceId;
    std::string scpdPath;   // relative to the resource folder ("ContentDirectory.xml")
    std::string controlUrl; // absolute path on the host's web server
    std::string eventSubUrl;
};

// A device description made ready for publishing: empty control and event URLs filled
// in, and the files it names collected. A pure core: no files, no network.
struct DeviceDescription {
    std::string text; // the completed document, serialized
    std::string rootUdn;
    std::string rootDeviceType;
    std::vector<HostedServiceEntry> services; // every service of every device, in order
    std::vector<std::string> resourceFiles;   // SCPD and icon paths below the resource folder
};

// Parses and completes `text`. False with a reason in `error` for a document that is not
// a device description: no root device, a device without UDN, a service without type,
// id or SCPD URL, two services with one id on one device, or a resource URL that would
// reach outside the resource folder ("..", absolute file paths, other hosts for SCPDs).
bool PrepareDeviceDescription(std::string_view text, DeviceDescription* out, std::string* error);

// A relative URL from a description as a path below the resource folder; empty when it
// is unsafe or not relative ("../x", "http://host/x", "a//b", "a?b").
std::string ResourcePathFromUrl(std::string_view url);
