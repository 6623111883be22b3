/*
 * Shared helpers for the device tests: a temporary folder that deletes itself, a fake screen
 * grabber, a fixed network and user environment for the content directory, COM objects playing the
 * device host's event sink and a subscriber without one, and readers for DIDL-Lite answers and
 * JPEG files. ParseDidl does the most work. It reads a Browse result with pugixml into DidlEntry
 * records and, through gtest expectations, checks that GUPnP-AV's parser finds the same objects,
 * URIs, MIME types, DLNA profiles and durations. Any test that calls it therefore checks both
 * readings at once.
 */
#pragma once

#include "GupnpAvParser.h"
#include "device/CContentDirectoryService.h"
#include "platform/com/ComObject.h"
#include "platform/com/IUPnPEventSink.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdlib.h>
#include <string>
#include <turbojpeg.h>
#include <vector>

// A temporary folder removed with the test.
class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/ov-device-XXXXXX";
        // mkdtemp replaces the six X's in place; when it fails path_ stays empty, and the
        // destructor then removes nothing.
        if (mkdtemp(pattern) != nullptr) {
            // The trailing slash lets callers append names directly, as in Path() + "data".
            path_ = std::string(pattern) + "/";
        }
    }
    ~TempFolder() {
        if (!path_.empty()) {
            std::error_code ec;
            // The error_code overload is used so a failed removal never throws out of a
            // destructor.
            std::filesystem::remove_all(path_, ec);
        }
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// A screen of one colour, or one that cannot be grabbed.
class SolidSnapshot final : public IScreenSnapshot {
public:
    SolidSnapshot(int width, int height, bool works = true)
        : works_(works), width_(width), height_(height) {}
    // grabs_ counts every call, failing ones included, so a test can see how often a grab was
    // tried.
    bool Grab(ScreenImage& image) override {
        ++grabs_;
        if (!works_) {
            return false;
        }
        image.width = width_;
        image.height = height_;
        // Four bytes per pixel and no row padding: a 640 x 480 screen gives stride 2560 and 1 228
        // 800 bytes, all set to 0x80.
        image.stride = width_ * 4;
        image.pixels.assign(static_cast<size_t>(image.stride) * height_, 0x80);
        return true;
    }
    bool works_;
    int grabs_ = 0;

private:
    int width_;
    int height_;
};

// Addresses and masks are host-order 32-bit numbers, built with Ip below.
inline Ipv4Address Row(const char* name, uint32_t address, uint32_t mask) {
    Ipv4Address row;
    row.interfaceName = name;
    row.address = address;
    row.mask = mask;
    return row;
}

constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    // Packs four octets, most significant first: Ip(192, 168, 1, 5) is 0xC0A80105.
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// Two subnets besides loopback: 192.168.1.5/24 and 10.0.0.7/8.
inline std::vector<Ipv4Address> TwoSubnets() {
    return {Row("lo", Ip(127, 0, 0, 1), Ip(255, 0, 0, 0)),
            Row("eth0", Ip(192, 168, 1, 5), Ip(255, 255, 255, 0)),
            Row("wlan0", Ip(10, 0, 0, 7), Ip(255, 0, 0, 0))};
}

// Fixed machine: user "alice", the two subnets, no thumbnail unless a folder is given.
inline ContentDirectoryEnvironment TestEnvironment(std::string appdata = {},
                                                   std::shared_ptr<IScreenSnapshot> snapshot = {}) {
    ContentDirectoryEnvironment env;
    // The address table never fails and ignores its int* argument.
    env.addressTable = [](int*) -> std::optional<std::vector<Ipv4Address>> { return TwoSubnets(); };
    env.appdataFolder = [appdata] { return appdata; };
    env.userName = [] { return std::string("alice"); };
    env.snapshot = std::move(snapshot);
    return env;
}

// The device host's sink: remembers every change report.
class RecordingSink final : public ComObject<RecordingSink, IUPnPEventSink> {
public:
    // Copies count DISPIDs into one report per call; a zero count records an empty report.
    HRESULT OnStateChanged(uint32_t count, const DISPID* dispids) override {
        reports.emplace_back(dispids, dispids + count);
        return S_OK;
    }
    std::vector<std::vector<DISPID>> reports;

private:
    // A private destructor rules out stack instances and direct deletes, so the object goes only
    // through ComObject's reference counting.
    ~RecordingSink() override = default;
};

// A subscriber that is no sink.
class PlainObject final : public ComObject<PlainObject, IUnknown> {
private:
    ~PlainObject() override = default;
};

// What a DIDL-Lite answer holds, as a renderer would read it.
struct DidlEntry {
    std::string element; // "item" or "container"
    std::string id;
    std::string parentId;
    std::string title;
    std::string itemClass;
    // res and protocolInfo hold the first res only; allRes has every one.
    std::string res;
    std::string protocolInfo;
    std::vector<std::pair<std::string, std::string>> allRes; // every res: URL, protocolInfo
    std::vector<std::string> durations;                      // every res's, "" when none
    std::string albumArt;
    std::string albumArtProfile; // dlna:profileID
    std::string childCount;
};

// Every answer is read twice: by pugixml here, and by GUPnP-AV's parser as GUPnP-based
// control points read it, which must find the same objects.
inline std::vector<DidlEntry> ParseDidl(const std::string& text) {
    pugi::xml_document doc;
    pugi::xml_parse_result ok = doc.load_string(text.c_str());
    // EXPECT rather than ASSERT: a parse failure is recorded, yet the function goes on and returns
    // what it found, which is nothing for an empty document.
    EXPECT_TRUE(ok) << ok.description() << " in " << text;
    pugi::xml_node root = doc.document_element();
    EXPECT_STREQ(root.name(), "DIDL-Lite");
    EXPECT_STREQ(root.attribute("xmlns").value(), "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/");
    EXPECT_STREQ(root.attribute("xmlns:dc").value(), "http://purl.org/dc/elements/1.1/");
    EXPECT_STREQ(root.attribute("xmlns:upnp").value(), "urn:schemas-upnp-org:metadata-1-0/upnp/");
    std::vector<DidlEntry> entries;
    // Every child element becomes an entry, item or container alike, in document order; the
    // comparison below pairs entries with GUPnP-AV objects by that index.
    for (pugi::xml_node n : root.children()) {
        DidlEntry e;
        e.element = n.name();
        e.id = n.attribute("id").value();
        e.parentId = n.attribute("parentID").value();
        e.childCount = n.attribute("childCount").value();
        // A missing child is pugixml's null node, whose text and attributes read as "".
        e.title = n.child("dc:title").text().get();
        e.itemClass = n.child("upnp:class").text().get();
        e.res = n.child("res").text().get();
        e.protocolInfo = n.child("res").attribute("protocolInfo").value();
        for (pugi::xml_node r : n.children("res")) {
            e.allRes.emplace_back(r.text().get(), r.attribute("protocolInfo").value());
            e.durations.emplace_back(r.attribute("duration").value());
        }
        e.albumArt = n.child("upnp:albumArtURI").text().get();
        e.albumArtProfile = n.child("upnp:albumArtURI").attribute("dlna:profileID").value();
        entries.push_back(e);
    }
    std::vector<AvObject> objects;
    std::string error;
    EXPECT_TRUE(ParseDidlWithGupnpAv(text, &objects, &error)) << error << " in " << text;
    EXPECT_EQ(objects.size(), entries.size()) << text;
    // When the counts differ (already reported above), only the common prefix is compared.
    for (size_t i = 0; i < objects.size() && i < entries.size(); ++i) {
        EXPECT_EQ(objects[i].container, entries[i].element == "container") << text;
        EXPECT_EQ(objects[i].id, entries[i].id);
        EXPECT_EQ(objects[i].parentId, entries[i].parentId);
        EXPECT_EQ(objects[i].title, entries[i].title);
        EXPECT_EQ(objects[i].upnpClass, entries[i].itemClass);
        EXPECT_EQ(objects[i].albumArt, entries[i].albumArt);
        if (objects[i].container) {
            EXPECT_EQ(std::to_string(objects[i].childCount), entries[i].childCount);
        }
        EXPECT_EQ(objects[i].uris.size(), entries[i].allRes.size()) << text;
        // Per-res checks are skipped on a count mismatch, so neither vector is indexed past its
        // end.
        if (objects[i].uris.size() != entries[i].allRes.size()) {
            continue;
        }
        for (size_t r = 0; r < objects[i].uris.size(); ++r) {
            const auto& [url, protocolInfo] = entries[i].allRes[r];
            EXPECT_EQ(objects[i].uris[r], url);
            // rfind at position 0 is a prefix test: for MIME type video/mp4 the protocolInfo must
            // begin "http-get:*:video/mp4:".
            EXPECT_EQ(protocolInfo.rfind("http-get:*:" + objects[i].mimeTypes[r] + ":", 0), 0u)
                << protocolInfo;
            const size_t pn = protocolInfo.find("DLNA.ORG_PN=");
            // The profile name runs from just after "DLNA.ORG_PN=" (12 characters) to the next
            // ';'. "...:DLNA.ORG_PN=ABC;DLNA.ORG_OP=01" gives "ABC". With no ';', find returns
            // npos and substr takes the rest.
            const std::string name =
                pn == std::string::npos
                    ? std::string()
                    : protocolInfo.substr(pn + 12, protocolInfo.find(';', pn) - pn - 12);
            EXPECT_EQ(objects[i].dlnaProfiles[r], name) << protocolInfo;
            // GUPnP-AV reads a duration in whole seconds; -1 where there is none.
            if (entries[i].durations[r].empty()) {
                EXPECT_EQ(objects[i].durations[r], -1) << url;
            } else {
                // Only a positive number of seconds is required, not an exact value.
                EXPECT_GT(objects[i].durations[r], 0) << entries[i].durations[r];
            }
        }
    }
    return entries;
}

// Width and height of a JPEG file; 0 x 0 when it is none.
inline std::pair<int, int> JpegSize(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // An unreadable file leaves bytes empty, which yields 0 x 0 below.
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    // tjDecompressHeader3 reads only the header, not the pixels.
    if (bytes.empty() || tjDecompressHeader3(handle, bytes.data(), bytes.size(), &width, &height,
                                             &subsampling, &colorspace) != 0) {
        width = height = 0;
    }
    // The handle is destroyed on both paths.
    tjDestroy(handle);
    return {width, height};
}
