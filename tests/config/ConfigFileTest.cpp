#include "config/ConfigFile.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace configfile;

TEST(ConfigFile, NumberFormsAreExact) {
    EXPECT_EQ(ParseUnsigned("4294967295"), 4294967295u);
    for (const char* bad :
         {"", " 1", "1 ", "+1", "-1", "1.5", "0x10", "4294967296", "99999999999999999999"}) {
        EXPECT_FALSE(ParseUnsigned(bad).has_value()) << bad;
    }
    EXPECT_EQ(ParseSigned("-2147483648"), INT32_MIN);
    for (const char* bad : {"", "-", "--1", "2147483648", "1e3"}) {
        EXPECT_FALSE(ParseSigned(bad).has_value()) << bad;
    }
    EXPECT_EQ(ParseBool("99999999999999999999"), true);
    EXPECT_FALSE(ParseBool("yes").has_value());
}

TEST(ConfigFile, ReplaceKeepsPermissionsAndLeavesNoTemporaries) {
    TempDir dir;
    dir.Write("f", "old");
    ::chmod((dir.Path() + "f").c_str(), 0640);
    std::string error;
    ASSERT_TRUE(ReplaceFile(dir.Path() + "f", "new", error)) << error;
    EXPECT_EQ(dir.Read("f"), "new");
    struct stat st {};
    ASSERT_EQ(::stat((dir.Path() + "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // A folder that cannot be written: the error names the place, nothing is replaced.
    EXPECT_FALSE(ReplaceFile(dir.Path() + "missing/f", "x", error));
    EXPECT_NE(error.find(dir.Path() + "missing"), std::string::npos) << error;
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.Path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST(ConfigFile, ExecQuoting) {
    EXPECT_EQ(DesktopExecQuote("/usr/bin/orvella"), "\"/usr/bin/orvella\"");
    EXPECT_EQ(DesktopExecQuote("/a b/$x\"y"), "\"/a b/\\\\$x\\\\\"y\"");
}
