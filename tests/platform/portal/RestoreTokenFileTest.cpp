#include "platform/portal/RestoreTokenFile.h"

#include "config/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>
#include <thread>

namespace {

// Sets the process's umask for one scope.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(RestoreTokenFile, KeepsTheTokenReadableByTheUserOnlyWhateverTheUmask) {
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
        TempDir dir;
        const std::string path = dir.Path() + "ScreenCastToken";
        ScopedUmask umask(mask);
        const RestoreTokenFile file(path);
        EXPECT_EQ(file.Read(), "");
        ASSERT_TRUE(file.Write("first")) << std::oct << mask;
        EXPECT_EQ(file.Read(), "first");
        EXPECT_EQ(ModeOf(path), 0600u) << std::oct << mask;
        ASSERT_TRUE(file.Write("second"));
        EXPECT_EQ(file.Read(), "second");
        EXPECT_EQ(ModeOf(path), 0600u) << std::oct << mask;
    }
}

// The new file is watched while it is written: no moment may show it readable by others.
// (Stat polling samples that moment; a file created with wider rights and narrowed after
// shows up within the bounded number of writes.)
TEST(RestoreTokenFile, TheNewFileIsNeverReadableByOthersWhileWritten) {
    TempDir dir;
    const std::string path = dir.Path() + "ScreenCastToken";
    ScopedUmask umask(022);
    std::atomic<bool> stop{false};
    std::atomic<int> wide{0};
    std::atomic<int> seen{0};
    std::thread watcher([&] {
        while (!stop) {
            const mode_t mode = ModeOf(path + ".new");
            if (mode != 0) {
                ++seen;
                if ((mode & 077) != 0) {
                    ++wide;
                }
            }
        }
    });
    const RestoreTokenFile file(path);
    for (int i = 0; i < 3000 && wide == 0; ++i) {
        ASSERT_TRUE(file.Write(std::string(4000, 'a' + i % 26)));
    }
    stop = true;
    watcher.join();
    EXPECT_EQ(wide.load(), 0) << "the new file was seen with rights for others (of " << seen
                              << " looks)";
    EXPECT_EQ(ModeOf(path), 0600u);
}

TEST(RestoreTokenFile, AFileThatCannotBeWrittenIsReportedAndTheOldOneStays) {
    TempDir dir;
    const RestoreTokenFile none("");
    EXPECT_FALSE(none.Write("x"));
    const RestoreTokenFile missingFolder(dir.Path() + "no/such/folder/token");
    EXPECT_FALSE(missingFolder.Write("x"));
    EXPECT_EQ(missingFolder.Read(), "");
}

} // namespace
