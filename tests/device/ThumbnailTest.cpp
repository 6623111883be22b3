/*
 * Checks how the ContentDirectory service writes Desktop.jpg into its environment's folder.
 * SetPort writes a quarter-size JPEG of a screen snapshot. A Browse rewrites it unless a file
 * younger than kThumbnailMaxAgeMs still exists. Snapshot and write failures leave the previous
 * file untouched, and an empty folder means no picture. Snapshots come from the X server or from a
 * solid test source that counts its grabs and can be made to fail.
 */
#include "DeviceTestSupport.h"

#include "TestEnv.h"
#include "device/CThumbnailWriter.h"

#include <fstream>

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing file gives an empty string, which the failure test uses to prove the first picture
    // exists.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

TEST(Thumbnail, ScreenOfTheXServerAtAQuarterSize) {
    OV_REQUIRE_DISPLAY();
    TempFolder folder;
    std::shared_ptr<IScreenSnapshot> x11 = CreateX11ScreenSnapshot();
    ScreenImage screen;
    ASSERT_TRUE(x11->Grab(screen));
    ComPtr<CContentDirectoryService> service =
        CContentDirectoryService::Create(TestEnvironment(folder.Path(), x11));
    service->SetPort(8080);
    // Integer division, so an odd-sized screen rounds each side down.
    EXPECT_EQ(JpegSize(folder.Path() + "Desktop.jpg"),
              std::make_pair(screen.width / 4, screen.height / 4));
}

TEST(Thumbnail, EveryBrowseRewritesIt) {
    TempFolder folder;
    auto snapshot = std::make_shared<SolidSnapshot>(640, 360);
    ComPtr<CContentDirectoryService> service =
        CContentDirectoryService::Create(TestEnvironment(folder.Path(), snapshot));
    service->SetPort(8080);
    const std::string path = folder.Path() + "Desktop.jpg";
    // 640 / 4 by 360 / 4 gives 160 by 90.
    ASSERT_EQ(JpegSize(path), std::make_pair(160, 90));
    // Removing the file first proves that the Browse below wrote a new one rather than leaving the
    // old one.
    std::filesystem::remove(path);
    std::optional<std::string> text;
    uint32_t n = 0, t = 0, u = 0;
    service->Browse(nullptr, "7", "BrowseMetadata", "", 0, 0, "", &text, &n, &t, &u);
    EXPECT_EQ(JpegSize(path), std::make_pair(160, 90));
}

// Browses come in bursts; each one must not grab, scale and encode the screen again on the
// apartment. A picture younger than the limit is reused, unless it has gone.
TEST(Thumbnail, ARecentPictureIsReused) {
    TempFolder folder;
    auto snapshot = std::make_shared<SolidSnapshot>(640, 360);
    uint64_t now = 50'000;
    ContentDirectoryEnvironment env = TestEnvironment(folder.Path(), snapshot);
    // The lambda reads `now` by reference, so each later change to `now` moves the service's
    // clock.
    env.monotonicMs = [&now] { return now; };
    ComPtr<CContentDirectoryService> service = CContentDirectoryService::Create(env);
    service->SetPort(8080);
    // SetPort made the first grab.
    ASSERT_EQ(snapshot->grabs_, 1);
    std::optional<std::string> text;
    uint32_t n = 0, t = 0, u = 0;
    auto browse = [&] {
        service->Browse(nullptr, "0", "BrowseDirectChildren", "", 0, 0, "", &text, &n, &t, &u);
    };
    for (int i = 0; i < 5; ++i) {
        browse();
    }
    // One millisecond short of the limit the picture is still reused; at exactly the limit it is
    // grabbed again, so reuse needs an age below kThumbnailMaxAgeMs.
    now += CContentDirectoryService::kThumbnailMaxAgeMs - 1;
    browse();
    EXPECT_EQ(snapshot->grabs_, 1);
    now += 1;
    browse();
    EXPECT_EQ(snapshot->grabs_, 2);
    // A missing file forces a grab even though the last picture is younger than the limit.
    std::filesystem::remove(folder.Path() + "Desktop.jpg");
    browse();
    EXPECT_EQ(snapshot->grabs_, 3);
    EXPECT_EQ(JpegSize(folder.Path() + "Desktop.jpg"), std::make_pair(160, 90));
}

TEST(Thumbnail, FailuresAreSwallowedAndThePreviousFileStays) {
    TempFolder folder;
    auto snapshot = std::make_shared<SolidSnapshot>(640, 360);
    ComPtr<CContentDirectoryService> service =
        CContentDirectoryService::Create(TestEnvironment(folder.Path(), snapshot));
    service->SetPort(8080);
    const std::string path = folder.Path() + "Desktop.jpg";
    const std::string before = ReadFile(path);
    ASSERT_FALSE(before.empty());

    // From here on the snapshot source fails; RefreshThumbnail must neither throw nor touch the
    // file.
    snapshot->works_ = false;
    service->RefreshThumbnail();
    EXPECT_EQ(ReadFile(path), before);

    // A screen too small for a quarter-size picture, and a folder that does not exist.
    EXPECT_FALSE(CThumbnailWriter::Write(ScreenImage{3, 3, 12, std::vector<uint8_t>(36)}, path));
    EXPECT_EQ(ReadFile(path), before);
    ScreenImage fine{8, 8, 32, std::vector<uint8_t>(256, 0x40)};
    EXPECT_FALSE(CThumbnailWriter::Write(fine, folder.Path() + "missing/Desktop.jpg"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()),
                            std::filesystem::directory_iterator()),
              1); // no temporary file left behind
}

TEST(Thumbnail, NoFolderMeansNoPicture) {
    auto snapshot = std::make_shared<SolidSnapshot>(640, 360);
    ComPtr<CContentDirectoryService> service =
        CContentDirectoryService::Create(TestEnvironment("", snapshot));
    // SetPort still succeeds when the folder is empty.
    EXPECT_EQ(service->SetPort(8080), S_OK);
}
