/*
 * Checks ClassRegistry, a file-based store of keys and values for two scopes, user and machine,
 * each under its own root. It also checks CreateComInstance, which looks a class id up in that
 * store. Key paths use backslashes and map to directories, and a key's values live in a .values
 * file as name=value lines. Each test gets a fresh directory from mkdtemp, which TearDown removes.
 */
#include "platform/com/ClassRegistry.h"
#include "platform/com/ComCreate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdlib.h>

namespace fs = std::filesystem;

namespace {

class ClassRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so the array must be writable.
        char pattern[] = "/tmp/ov-classes-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }
    // The user and machine roots are sibling folders inside the test directory.
    ClassRegistry Registry() const { return ClassRegistry(root_ + "/user", root_ + "/machine"); }

    std::string root_;
};

constexpr GUID kClsid = MakeGuid("11111111-2222-3333-4444-555555555555");

} // namespace

TEST_F(ClassRegistryTest, StoresValuesAsPlainFilesPerKey) {
    ClassRegistry r = Registry();
    // An empty value name is the default value, which is stored and read back under the name @.
    ASSERT_TRUE(r.SetValue(RegistryScope::Machine, "CLSID\\{X}\\InprocServer32", "", "/lib/a.so"));
    ASSERT_TRUE(r.SetValue(RegistryScope::Machine, "CLSID\\{X}\\InprocServer32", "ThreadingModel",
                           "Apartment"));
    // Setting the same name again replaces the old value.
    ASSERT_TRUE(r.SetValue(RegistryScope::Machine, "CLSID\\{X}\\InprocServer32", "", "/lib/b.so"));
    EXPECT_EQ(r.GetValue(RegistryScope::Machine, "CLSID\\{X}\\InprocServer32", "@"), "/lib/b.so");
    EXPECT_EQ(r.ValueNames(RegistryScope::Machine, "CLSID\\{X}\\InprocServer32"),
              (std::vector<std::string>{"@", "ThreadingModel"}));
    std::ifstream file(root_ + "/machine/CLSID/{X}/InprocServer32/.values");
    std::string first;
    std::getline(file, first);
    // The @ entry is the first line of the file.
    EXPECT_EQ(first, "@=/lib/b.so");
    EXPECT_EQ(r.SubKeys(RegistryScope::Machine, "CLSID"), std::vector<std::string>{"{X}"});
    // The scopes are separate, so machine keys are not seen under user.
    EXPECT_FALSE(r.KeyExists(RegistryScope::User, "CLSID"));
}

TEST_F(ClassRegistryTest, RefusesKeysThatLeaveTheRootAndMultiLineValues) {
    ClassRegistry r = Registry();
    // Refused: parent steps, empty path parts from a doubled backslash, forward slashes, and a
    // newline that would break the one-line-per-value file.
    EXPECT_FALSE(r.SetValue(RegistryScope::User, "..\\escape", "", "x"));
    EXPECT_FALSE(r.SetValue(RegistryScope::User, "a\\\\b", "", "x"));
    EXPECT_FALSE(r.SetValue(RegistryScope::User, "a/b", "", "x"));
    EXPECT_FALSE(r.SetValue(RegistryScope::User, "a", "", "two\nlines"));
    // Nothing was written outside the root.
    EXPECT_FALSE(fs::exists(root_ + "/escape"));
}

TEST_F(ClassRegistryTest, DeleteTreeRemovesSubkeysAndToleratesMissingKeys) {
    ClassRegistry r = Registry();
    ASSERT_TRUE(r.SetValue(RegistryScope::User, "A\\B\\C", "v", "1"));
    // Removes B and everything under it, but keeps A.
    EXPECT_TRUE(r.DeleteTree(RegistryScope::User, "A\\B"));
    EXPECT_FALSE(r.KeyExists(RegistryScope::User, "A\\B\\C"));
    EXPECT_TRUE(r.KeyExists(RegistryScope::User, "A"));
    // Deleting a key that never existed still succeeds.
    EXPECT_TRUE(r.DeleteTree(RegistryScope::User, "Nothing\\Here"));
}

TEST_F(ClassRegistryTest, UserRegistrationOverridesMachine) {
    ClassRegistry r = Registry();
    // CLSID, the braced id and InprocServer32 form the key, and its default value is the library
    // path.
    const std::string key = "CLSID\\" + GuidToString(kClsid) + "\\InprocServer32";
    ASSERT_TRUE(r.SetValue(RegistryScope::Machine, key, "", "/machine/lib.so"));
    EXPECT_EQ(r.InprocServerPath(kClsid), "/machine/lib.so");
    ASSERT_TRUE(r.SetValue(RegistryScope::User, key, "", "/user/lib.so"));
    // A user entry wins over a machine entry for the same class.
    EXPECT_EQ(r.InprocServerPath(kClsid), "/user/lib.so");
}

TEST_F(ClassRegistryTest, CreationFailsClearlyForUnknownOrMissingLibraries) {
    ClassRegistry r = Registry();
    // A non-null start value shows that a failure writes null.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CreateComInstance(r, kClsid, nullptr, IUnknown::kIid, &out), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(out, nullptr);
    ASSERT_TRUE(r.SetValue(RegistryScope::User,
                           "CLSID\\" + GuidToString(kClsid) + "\\InprocServer32", "",
                           root_ + "/no-such-library.so"));
    // A registered path that does not load gives a different code from an unknown class.
    EXPECT_EQ(CreateComInstance(r, kClsid, nullptr, IUnknown::kIid, &out), CO_E_DLLNOTFOUND);
}

TEST_F(ClassRegistryTest, MachineRootCanBeRedirected) {
    // The variable is read when ForPrefix builds the registry, so unsetting it afterwards keeps
    // the redirect. Without it, the machine root is the prefix plus classes/, and both roots end
    // in a slash.
    setenv("ORVELLA_MACHINE_CLASSES", (root_ + "/elsewhere").c_str(), 1);
    ClassRegistry r = ClassRegistry::ForPrefix("/opt/prefix/share/orvella/");
    unsetenv("ORVELLA_MACHINE_CLASSES");
    EXPECT_EQ(r.Root(RegistryScope::Machine), root_ + "/elsewhere/");
    EXPECT_EQ(ClassRegistry::ForPrefix("/opt/prefix/share/orvella/").Root(RegistryScope::Machine),
              "/opt/prefix/share/orvella/classes/");
}
