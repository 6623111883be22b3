/*
 * Tests CServerRegistration against a class registry in a temporary folder, using a fixed module
 * path. Table lists every key and value the registration writes. ExpectRegistered checks each of
 * them in one scope, and ExpectNothingOfOurs checks that their keys are gone. The tests cover
 * Register and Unregister machine-wide, replacing leftover subkeys, Install's choice of scope from
 * its command line, and rollback when a top-level key cannot be written.
 */
#include "DeviceTestSupport.h"

#include "device/CServerRegistration.h"
#include "device/IOVMediaServer.h"

#include <cctype>
#include <fstream>

namespace {

constexpr const char* kModule = "/opt/orvella/lib/orvella/libovdevice.so";
constexpr const char* kClsid = "{34FAA57C-7A55-4BB1-9C01-629032477F65}";
constexpr const char* kAppId = "{FC7A2F7C-F0BD-4353-9BD0-3EB05EE0762C}";
constexpr const char* kLibId = "{F75F1662-19AC-4135-8F3F-CC1C07995993}";

struct Expected {
    std::string key;
    std::string name; // "@" for the default value
    std::string data;
};

// The class registry entries the library promises.
std::vector<Expected> Table() {
    // c is the class key; its subkeys are built from it.
    const std::string c = std::string("CLSID\\") + kClsid;
    return {
        {std::string("AppID\\") + kAppId, "@", "OVDevice"},
        {"AppID\\OVDevice.DLL", "AppID", kAppId},
        {"OVDevice.MediaServer.1", "@", "MediaServer Class"},
        {"OVDevice.MediaServer.1\\CLSID", "@", kClsid},
        {"OVDevice.MediaServer", "@", "MediaServer Class"},
        {"OVDevice.MediaServer\\CLSID", "@", kClsid},
        {"OVDevice.MediaServer\\CurVer", "@", "OVDevice.MediaServer.1"},
        {c, "@", "MediaServer Class"},
        {c + "\\ProgID", "@", "OVDevice.MediaServer.1"},
        {c + "\\VersionIndependentProgID", "@", "OVDevice.MediaServer"},
        {c + "\\InprocServer32", "@", kModule},
        {c + "\\InprocServer32", "ThreadingModel", "Apartment"},
        {c + "\\TypeLib", "@", kLibId},
        {std::string("TypeLib\\") + kLibId + "\\1.0", "@", "OVDevice 1.0 Type Library"},
        {"Interface\\{DBC6DB5B-82F8-4F6F-9C4D-9377FD687542}\\TypeLib", "@", kLibId},
        {"Interface\\{1459CA9E-D0E6-4C70-8BE0-141BD9FA526C}", "@", "IConnectionManagerService"},
        {"Interface\\{87AC8710-5CC0-4451-B1AD-CBBF78D7A17C}", "@", "IRecieverRegistrarService"},
    };
}

class RegistrationTest : public ::testing::Test {
protected:
    // Members initialise in declaration order (temp_, registry_, registration_), so the folder
    // exists before its path is used.
    RegistrationTest()
        : registry_(temp_.Path() + "user", temp_.Path() + "machine"),
          registration_(registry_, kModule) {}

    void ExpectRegistered(RegistryScope scope) {
        for (const Expected& e : Table()) {
            EXPECT_EQ(registry_.GetValue(scope, e.key, e.name), e.data) << e.key << " " << e.name;
        }
        // Programmable has no value to compare, so only its existence is checked.
        EXPECT_TRUE(registry_.KeyExists(scope, std::string("CLSID\\") + kClsid + "\\Programmable"));
    }
    // Nothing of ours is left; the shared parent keys may stay.
    void ExpectNothingOfOurs(RegistryScope scope) {
        for (const Expected& e : Table()) {
            EXPECT_FALSE(registry_.KeyExists(scope, e.key)) << e.key;
        }
        // The type library's own key, parent of its "1.0" key, must be gone too, while the
        // top-level "TypeLib" may remain.
        EXPECT_FALSE(registry_.KeyExists(scope, std::string("TypeLib\\") + kLibId));
    }

    TempFolder temp_;
    ClassRegistry registry_;
    CServerRegistration registration_;
};

} // namespace

TEST_F(RegistrationTest, RegisterWritesTheTableMachineWide) {
    ASSERT_EQ(registration_.Register(RegistryScope::Machine), S_OK);
    ExpectRegistered(RegistryScope::Machine);
    // A machine registration creates not even a CLSID key in the user root.
    EXPECT_FALSE(registry_.KeyExists(RegistryScope::User, "CLSID"));
    EXPECT_EQ(registry_.InprocServerPath(CLSID_MediaServer), kModule);
}

TEST_F(RegistrationTest, UnregisterRemovesOurKeysAndKeepsSharedOnes) {
    // A foreign class under CLSID must survive the unregistration.
    ASSERT_TRUE(registry_.SetValue(RegistryScope::Machine, "CLSID\\{OTHER}", "", "Other Class"));
    ASSERT_EQ(registration_.Register(RegistryScope::Machine), S_OK);
    ASSERT_EQ(registration_.Unregister(RegistryScope::Machine), S_OK);
    ExpectNothingOfOurs(RegistryScope::Machine);
    EXPECT_TRUE(registry_.KeyExists(RegistryScope::Machine, "CLSID"));
    // AppID stays even though only our entries were under it.
    EXPECT_TRUE(registry_.KeyExists(RegistryScope::Machine, "AppID"));
    EXPECT_EQ(registry_.GetValue(RegistryScope::Machine, "CLSID\\{OTHER}", ""), "Other Class");
}

TEST_F(RegistrationTest, RegistrationReplacesAStaleClassKey) {
    // A subkey that is not in the table sits under our class key; Register must clear it away.
    const std::string stale = std::string("CLSID\\") + kClsid + "\\Leftover";
    ASSERT_TRUE(registry_.SetValue(RegistryScope::Machine, stale, "", "old"));
    ASSERT_EQ(registration_.Register(RegistryScope::Machine), S_OK);
    EXPECT_FALSE(registry_.KeyExists(RegistryScope::Machine, stale));
}

struct InstallCase {
    const char* cmdLine;
    RegistryScope scope;
};

class InstallScopeTest : public RegistrationTest,
                         public ::testing::WithParamInterface<InstallCase> {};

TEST_P(InstallScopeTest, CommandLineUserChoosesTheUsersScope) {
    const InstallCase& c = GetParam();
    const RegistryScope other =
        c.scope == RegistryScope::User ? RegistryScope::Machine : RegistryScope::User;
    // Install(true, ...) installs and Install(false, ...) uninstalls, both in the scope the
    // command line picks.
    ASSERT_EQ(registration_.Install(true, c.cmdLine), S_OK);
    ExpectRegistered(c.scope);
    EXPECT_FALSE(registry_.KeyExists(other, "CLSID"));
    ASSERT_EQ(registration_.Install(false, c.cmdLine), S_OK);
    ExpectNothingOfOurs(c.scope);
}

// Only "user" in any letter case picks the user scope. Extra letters, a leading space, an empty
// line or a null pointer all pick the machine scope.
INSTANTIATE_TEST_SUITE_P(Cases, InstallScopeTest,
                         ::testing::Values(InstallCase{"user", RegistryScope::User},
                                           InstallCase{"USER", RegistryScope::User},
                                           InstallCase{"UsEr", RegistryScope::User},
                                           InstallCase{"users", RegistryScope::Machine},
                                           InstallCase{" user", RegistryScope::Machine},
                                           InstallCase{"", RegistryScope::Machine},
                                           InstallCase{nullptr, RegistryScope::Machine}),
                         [](const ::testing::TestParamInfo<InstallCase>& info) {
                             // Readable names: the command line's letters, or what it lacks.
                             const char* line = info.param.cmdLine;
                             // gtest names allow only letters, digits and underscores, and the
                             // index prefix keeps them unique: case 4, " user", becomes "4__user",
                             // and case 6, nullptr, becomes "6_null".
                             std::string name = line == nullptr ? "null"
                                                : *line == '\0' ? "empty"
                                                                : "";
                             for (const char* c = line; c != nullptr && *c != '\0'; ++c) {
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return std::to_string(info.index) + "_" + name;
                         });

class FailingInstallTest : public RegistrationTest,
                           public ::testing::WithParamInterface<const char*> {};

// A plain file where a top-level key must go makes that step fail; the install then
// undoes the steps that had worked and reports the step's failure.
TEST_P(FailingInstallTest, IsUndoneAndReportsTheRegistrationsFailure) {
    // The user root is created so a plain file can sit where one top-level key must go.
    std::filesystem::create_directories(registry_.Root(RegistryScope::User));
    std::ofstream(registry_.Root(RegistryScope::User) + GetParam()) << "in the way";
    // The failing step's error, REGDB_E_WRITEREGDB, is what Install returns.
    EXPECT_EQ(registration_.Install(true, "user"), REGDB_E_WRITEREGDB);
    ExpectNothingOfOurs(RegistryScope::User);
    // Keys outside the blocked top-level key, such as the ProgID, are removed as well.
    EXPECT_FALSE(registry_.KeyExists(RegistryScope::User, "OVDevice.MediaServer.1"));
    EXPECT_FALSE(registry_.InprocServerPath(CLSID_MediaServer).has_value());
}

// Each parameter blocks one of the four top-level keys, so each one's step is made to fail in
// turn.
INSTANTIATE_TEST_SUITE_P(Steps, FailingInstallTest,
                         ::testing::Values("AppID", "CLSID", "TypeLib", "Interface"));
