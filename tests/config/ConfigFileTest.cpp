/*
 * Tests the configfile helpers directly on literals or on files in a TempDir. Covered are strict
 * number and boolean parsing, whole-file replacement through ReplaceFile, quoting for desktop Exec
 * lines, and in-place attribute edits in markup text.
 */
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
    // A digit string too large for the number parsers still reads as true.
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
    // Only the permission bits are compared, and the 0640 set before the call must survive the
    // replacement.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // A folder that cannot be written: the error names the place, nothing is replaced.
    EXPECT_FALSE(ReplaceFile(dir.Path() + "missing/f", "x", error));
    EXPECT_NE(error.find(dir.Path() + "missing"), std::string::npos) << error;
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.Path())) {
        ++entries;
    }
    // The single entry is f itself, so neither call left a temporary file behind.
    EXPECT_EQ(entries, 1);
}

TEST(ConfigFile, ExecQuoting) {
    EXPECT_EQ(DesktopExecQuote("/usr/bin/orvella"), "\"/usr/bin/orvella\"");
    // Inside the surrounding quotes the space is kept as is, while $ and the double quote each get
    // two backslashes.
    EXPECT_EQ(DesktopExecQuote("/a b/$x\"y"), "\"/a b/\\\\$x\\\\\"y\"");
}

TEST(ConfigFile, AttributeEditsTouchOnlyValuesAndRefuseOddTags) {
    // Offsets point at the element name, as the parser reports them.
    struct Case {
        const char* text;
        const char* edited; // nullptr: refused, text unchanged
    } cases[] = {
        {"<a x='5' y=\"2\"/>", "<a x='1' y=\"2\"/>"},
        {"<a y=\"2\">", "<a y=\"2\" x=\"1\">"},
        {"<a\n/>", "<a x=\"1\"\n/>"},
        // A parser that forgives these would read the added attribute elsewhere.
        {"<a?>", nullptr},
        {"<a ?>", nullptr},
        {"<a y='2' ?>", nullptr},
        {"<a /b>", nullptr},
        {"<a y=2>", nullptr},
        {"<a y='2>", nullptr},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        std::string error;
        // Offset 1 is the element name a. Value 1 overwrites an existing x in its own quote style,
        // or a new x is appended after the last attribute in double quotes.
        const bool ok = EditAttributes(text, {{1, "x", "1"}}, error);
        EXPECT_EQ(ok, c.edited != nullptr) << c.text;
        EXPECT_EQ(text, c.edited ? c.edited : c.text) << c.text;
        // An error message is written exactly when the edit is refused.
        EXPECT_EQ(error.empty(), ok) << c.text;
    }
}
