// The description document and the failure texts: pure functions.

#include "hosting/DeviceDescriptionDocument.h"
#include "hosting/ErrorText.h"
#include "platform/upnp/UPnPRegistrar.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>

namespace {

// Parses the XML and returns the text of the first node the XPath selects. A path that selects
// nothing yields an empty node whose child_value is an empty string, so a missing element and an
// empty one read alike. A parse failure is recorded, but the lookup still runs.
std::string Text(const std::string& xml, const char* path) {
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_string(xml.c_str()));
    return doc.select_node(path).node().child_value();
}

TEST(DeviceDescriptionDocument, NamesTheHostAndTheMachinesUdn) {
    std::string udn = MachineUdn("abc", 1000);
    std::string d = BuildDeviceDescription("STUDIO", udn);
    // rfind from position 0 only matches at the start, so the declaration must open the document;
    // the next check requires the whole document to be one line.
    EXPECT_EQ(d.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u) << d;
    EXPECT_EQ(d.find('\n'), std::string::npos);
    EXPECT_EQ(Text(d, "/root/device/friendlyName"), "Orvella@STUDIO");
    EXPECT_EQ(Text(d, "/root/device/UDN"), udn);
    EXPECT_EQ(Text(d, "/root/device/deviceType"), "urn:schemas-upnp-org:device:MediaServer:1");
    EXPECT_EQ(Text(d, "/root/device/modelName"), "Windows Media Connect");
    EXPECT_EQ(Text(d, "/root/device/modelDescription"), "Provides desktop");
    EXPECT_EQ(Text(d, "/root/device/iconList/icon/url"), "Orvella.jpg");
    // XPath positions count from 1: the second service is the directory and the third the
    // registrar, while the first has an empty control URL.
    EXPECT_EQ(Text(d, "/root/device/serviceList/service[2]/serviceId"),
              "urn:upnp-org:serviceId:ContentDirectory");
    EXPECT_EQ(Text(d, "/root/device/serviceList/service[3]/SCPDURL"), "MediaReceiverRegistrar.xml");
    EXPECT_EQ(Text(d, "/root/device/serviceList/service[1]/controlURL"), "");
    // A host name with markup characters stays text.
    EXPECT_EQ(Text(BuildDeviceDescription("a<b&c", ""), "/root/device/friendlyName"),
              "Orvella@a<b&c");
    // With an empty UDN argument the builder writes kTemplateUdn instead.
    EXPECT_EQ(Text(BuildDeviceDescription("x", ""), "/root/device/UDN"), kTemplateUdn);
}

TEST(DeviceDescriptionDocument, UdnIsStablePerMachineAndUserAndDiffersOtherwise) {
    std::string a = MachineUdn("0f1e2d3c4b5a69788796a5b4c3d2e1f0", 1000);
    EXPECT_EQ(a, MachineUdn("0f1e2d3c4b5a69788796a5b4c3d2e1f0", 1000));
    EXPECT_NE(a, MachineUdn("0f1e2d3c4b5a69788796a5b4c3d2e1f1", 1000));
    EXPECT_NE(a, MachineUdn("0f1e2d3c4b5a69788796a5b4c3d2e1f0", 1001));
    EXPECT_NE(a, kTemplateUdn);
    ASSERT_EQ(a.size(), 5u + 36u);
    EXPECT_EQ(a.substr(0, 5), "uuid:");
    // Index 14 of the 36-character form skips eight hex digits, a hyphen, four digits and a hyphen
    // (8+1+4+1) to land on the version digit; index 19 (14+4+1) is the variant digit.
    EXPECT_EQ(a[5 + 14], '5'); // version 5: name-based, SHA-1
    EXPECT_NE(std::string("89AB").find(a[5 + 19]), std::string::npos); // RFC 4122 variant
}

// FailureMessage appends the system's text for the code after the prefix, trimmed at its end, as
// the expected strings close without a line break.
TEST(ErrorText, PrefixThenSystemTextTrimmed) {
    EXPECT_EQ(FailureMessage("Failed To Activate Orvella UPnP server.\n", UPNPHOST_E_NO_INTERFACE),
              "Failed To Activate Orvella UPnP server.\nNo network interface is available to "
              "publish the device on.");
    EXPECT_EQ(FailureMessage("Failed To Register Orvella UPnP server.\n", E_OUTOFMEMORY),
              "Failed To Register Orvella UPnP server.\nNot enough memory resources are "
              "available to complete this operation.");
    // No text for the code: the prefix alone, without its line break.
    EXPECT_EQ(FailureMessage("Failed To Register Orvella UPnP server.\n", MakeHResult(0x8BADF00Du)),
              "Failed To Register Orvella UPnP server.");
}

} // namespace
