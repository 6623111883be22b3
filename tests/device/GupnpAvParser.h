#pragma once

// GUPnP-AV's DIDL-Lite and feature-list parsers, as control points built on GUPnP read our
// answers. Tests only.

#include <string>
#include <vector>

struct AvObject {
    bool container = false;
    std::string id;
    std::string parentId;
    std::string title;
    std::string upnpClass;
    int childCount = -1; // containers only
    // Of every res, as GUPnP-AV reads them: URI, MIME type, DLNA profile name ("" none).
    std::vector<std::string> uris;
    std::vector<std::string> mimeTypes;
    std::vector<std::string> dlnaProfiles;
    std::vector<long> durations; // seconds; -1 when the res has none
    std::string albumArt;
};

// True when GUPnP-AV parses `didl` without an error; `objects` gets what it found. `error`
// holds the parser's message on failure.
bool ParseDidlWithGupnpAv(const std::string& didl, std::vector<AvObject>* objects,
                          std::string* error);

struct AvFeature {
    std::string name;
    std::string version;
};
// GUPnP-AV's feature-list parser on an X_GetFeatureList answer.
bool ParseFeatureListWithGupnpAv(const std::string& text, std::vector<AvFeature>* features,
                                 std::string* error);
