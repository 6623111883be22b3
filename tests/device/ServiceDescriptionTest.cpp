/*
 * Checks each service description XML in the data folder against the member table of its service
 * object. The state variables must equal the table's properties with matching UPnP data types.
 * Each declared action must be a table method whose arguments match in order, name, direction and
 * related variable type. Every table method must be declared unless the case lists it as not
 * declared. Two further tests pin ContentDirectory's evented variables and the icon's size.
 */
#include "DeviceTestSupport.h"

#include "device/OVDeviceLib.h"
#include "platform/fs/Paths.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

namespace {

// One parameterised case: a file name appended to DataFolder(), the function that yields the
// member table, and the methods the description may leave out.
struct DescriptionCase {
    const char* file;
    // Called inside the test body to get the table the XML is compared with.
    const InterfaceInfo& (*info)();
    // Methods the device host never reaches (called by the device object directly, or
    // optional and left out of the description).
    std::set<std::string> notDeclared;
};

// Argument names follow the published service templates where the member table's
// differ from them.
std::string TemplateName(const std::string& tableName) {
    // Only these two names are renamed. Any other name passes through unchanged, so "id" becomes
    // "Id" while "Name" stays "Name".
    static const std::map<std::string, std::string> aliases = {
        {"id", "Id"}, {"RegistrationResMsg", "RegistrationRespMsg"}};
    auto it = aliases.find(tableName);
    return it != aliases.end() ? it->second : tableName;
}

class ServiceDescriptionTest : public ::testing::TestWithParam<DescriptionCase> {};

} // namespace

TEST_P(ServiceDescriptionTest, DeclaresExactlyTheMembersOfTheTable) {
    const DescriptionCase& c = GetParam();
    const InterfaceInfo& info = c.info();
    pugi::xml_document doc;
    std::string path = DataFolder() + c.file;
    // The full path is printed when loading fails, so a missing or malformed file is easy to find.
    ASSERT_TRUE(doc.load_file(path.c_str())) << path;
    pugi::xml_node scpd = doc.child("scpd");
    ASSERT_TRUE(scpd);
    EXPECT_STREQ(scpd.attribute("xmlns").value(), "urn:schemas-upnp-org:service-1-0");

    // A duplicate stateVariable name overwrites the earlier entry, so duplicates show up only as a
    // type mismatch, if at all.
    std::map<std::string, std::string> variableTypes;
    for (pugi::xml_node v : scpd.child("serviceStateTable").children("stateVariable")) {
        variableTypes[v.child_value("name")] = v.child_value("dataType");
    }
    std::map<std::string, std::string> properties;
    for (const MemberInfo& m : info.members) {
        if (m.kind == MemberKind::Property) {
            properties[m.name] = UpnpDataType(m.propertyType);
        }
    }
    // The two maps are compared whole, so an extra variable, a missing property or a different
    // data type each fails here.
    EXPECT_EQ(variableTypes, properties);

    std::set<std::string> declared;
    for (pugi::xml_node action : scpd.child("actionList").children("action")) {
        std::string name = action.child_value("name");
        declared.insert(name);
        const MemberInfo* m = info.FindByName(name);
        ASSERT_NE(m, nullptr) << name;
        ASSERT_EQ(m->kind, MemberKind::Method) << name;
        // Keeps the table order, which must be the order of argumentList.
        std::vector<const ParamInfo*> params;
        for (const ParamInfo& p : m->params) {
            if (p.type != VarType::Unknown) { // the endpoint object is no declared argument
                params.push_back(&p);
            }
        }
        size_t i = 0;
        for (pugi::xml_node arg : action.child("argumentList").children("argument")) {
            // Checked before params[i] is read, so an extra XML argument stops the test instead of
            // reading past the vector.
            ASSERT_LT(i, params.size()) << name << ": more arguments than the table";
            const ParamInfo& p = *params[i++];
            EXPECT_EQ(arg.child_value("name"), TemplateName(p.name)) << name;
            EXPECT_STREQ(arg.child_value("direction"), p.dir == ParamDir::In ? "in" : "out")
                << name << " " << p.name;
            std::string related = arg.child_value("relatedStateVariable");
            // Checked before operator[] below, which would otherwise insert an empty entry for an
            // unknown variable.
            ASSERT_TRUE(variableTypes.count(related)) << related;
            EXPECT_EQ(variableTypes[related], UpnpDataType(p.type)) << name << " " << p.name;
        }
        // The loop only catches surplus XML arguments; this catches the table having more
        // parameters than the XML declares.
        EXPECT_EQ(i, params.size()) << name << ": fewer arguments than the table";
    }
    // Table methods minus the case's exceptions. A name in notDeclared that the XML does declare
    // makes `declared` larger than `expected` and fails the test.
    std::set<std::string> expected;
    for (const MemberInfo& m : info.members) {
        if (m.kind == MemberKind::Method && !c.notDeclared.count(m.name)) {
            expected.insert(m.name);
        }
    }
    EXPECT_EQ(declared, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Services, ServiceDescriptionTest,
    ::testing::Values(DescriptionCase{"ContentDirectory.xml",
                                      &ContentDirectoryServiceInfo,
                                      {"Search", "AddFile", "SetPort", "SetClientInfo"}},
                      DescriptionCase{"ConnectionManager.xml", &ConnectionManagerServiceInfo, {}},
                      DescriptionCase{
                          "MediaReceiverRegistrar.xml", &RecieverRegistrarServiceInfo, {}}),
    [](const auto& info) {
        // The test name is the file name up to its first dot, e.g. "ContentDirectory.xml" becomes
        // "ContentDirectory".
        std::string name = info.param.file;
        return name.substr(0, name.find('.'));
    });

TEST(ServiceDescription, EventedVariablesAreTheChangingOnes) {
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file((DataFolder() + "ContentDirectory.xml").c_str()));
    std::set<std::string> evented;
    for (pugi::xml_node v :
         doc.child("scpd").child("serviceStateTable").children("stateVariable")) {
        // Only the exact text "yes" counts; a missing attribute or any other value leaves the
        // variable unevented.
        if (std::string(v.attribute("sendEvents").value()) == "yes") {
            evented.insert(v.child_value("name"));
        }
    }
    EXPECT_EQ(evented, (std::set<std::string>{"SystemUpdateID", "ContainerUpdateIDs"}));
}

TEST(ServiceDescription, IconIsA200PixelJpeg) {
    // JpegSize yields (width, height).
    EXPECT_EQ(JpegSize(DataFolder() + "Orvella.jpg"), std::make_pair(200, 200));
}
