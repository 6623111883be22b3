// The published media server seen from another host: run by `scripts/netns-test --pair`,
// this program is both sides. With --serve (on the server host) it registers the build
// tree's device library in a temporary folder and runs orvella-server; otherwise (on the
// renderer's host) it is the test, talking across the cable like a renderer and VLC do.

#include "UpnpTestTools.h"

#include "TestEnv.h"
#include "platform/com/ServerExports.h"
#include "platform/fs/Paths.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Used both as the SSDP search target in SetUpTestSuite and as the -t type given to
// gssdp-discover, so both searches look for the same device type.
constexpr const char* kMediaServerType = "urn:schemas-upnp-org:device:MediaServer:1";
constexpr const char* kCdsType = "urn:schemas-upnp-org:service:ContentDirectory:1";
// Given to orvella-server before any extra arguments and built into the URLs the Browse test
// expects, so the two sides agree only while no later --port overrides it.
constexpr const char* kHttpPort = "8200";

// An unset variable comes back as an empty string, which is what SetUp checks to tell whether the
// pair script set things up.
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// The server host's side: returns orvella-server's exit status. `extra` goes to it after
// the fixed arguments (a later --port wins).
int Serve(const std::vector<std::string>& extra) {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/ovpair-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return 1;
    }
    fs::path root(pattern);
    // The environment variables below point the install call and the forked server into these
    // folders, so whatever they write is removed with the root when Serve returns.
    for (const char* sub : {"config", "data", "home", "machine"}) {
        fs::create_directories(root / sub);
    }
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("ORVELLA_MACHINE_CLASSES", (root / "machine").c_str(), 1);
    std::string library = PackageLibFolder() + "libovdevice.so";
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto install = handle != nullptr
                       ? reinterpret_cast<DllInstallFn>(::dlsym(handle, kDllInstallName))
                       : nullptr;
    // install is called only when the symbol was found; on any failure the temporary tree is
    // removed and Serve returns before forking.
    if (install == nullptr || install(true, "user") != S_OK) {
        std::fprintf(stderr, "serve: cannot register %s\n", library.c_str());
        fs::remove_all(root);
        return 1;
    }

    // The signals are blocked before the fork so none is lost between the fork and sigwait; the
    // child inherits the blocked mask, which is why it unblocks them before execv.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // With SIGCHLD in the set, sigwait also wakes when the server exits on its own.
    sigaddset(&stop, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
        std::string server = ExecutableFolder() + "orvella-server";
        std::string iface = Env("OV_SERVER_IF");
        std::vector<std::string> args{server, "--port", kHttpPort, "--interface", iface};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        // The argv pointers point into args, which stays alive until execv replaces the process.
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ::execv(server.c_str(), argv.data());
        // Reached only when execv fails; _Exit leaves without running exit handlers in the forked
        // copy.
        std::_Exit(127);
    }
    int signal = 0;
    sigwait(&stop, &signal);
    // On SIGTERM or SIGINT the server is asked to stop; on SIGCHLD it has already exited, and
    // waitpid reaps it either way.
    if (signal != SIGCHLD) {
        ::kill(child, SIGTERM);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    fs::remove_all(root);
    // A server killed by a signal is reported as status 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// The renderer's host: finds the server once for all tests (it may still be starting).
class TwoHosts : public ::testing::Test {
protected:
    // Up to ten searches of 1500 ms each, about 15 seconds in all, stopping at the first answer
    // while the server may still be starting.
    static void SetUpTestSuite() {
        for (int attempt = 0; attempt < 10 && location_.empty(); ++attempt) {
            std::vector<SsdpMessage> answers =
                SsdpSearch(kMediaServerType, 1500ms, Env("OV_CLIENT_ADDR"));
            if (!answers.empty()) {
                location_ = answers[0].headers["LOCATION"];
            }
        }
    }
    // SetUpTestSuite cannot fail a test, so each test checks here that the environment was set and
    // that a location was found.
    void SetUp() override {
        ASSERT_FALSE(Env("OV_SERVER_ADDR").empty()) << "run by scripts/netns-test --pair";
        ASSERT_FALSE(location_.empty()) << "no answer to a search from the server host";
    }
    std::string ControlUrl() {
        HttpReply desc = HttpRequest("GET", location_);
        std::string tail = desc.body.substr(desc.body.find(kCdsType));
        size_t b = tail.find("<controlURL>") + 12;
        std::string path = tail.substr(b, tail.find('<', b) - b);
        return location_.substr(0, location_.find('/', 7)) + path;
    }

    static std::string location_;
};
std::string TwoHosts::location_;

TEST_F(TwoHosts, RendererFindsTheServerAtTheAddressItReached) {
    // rfind with position 0 tests that the location starts with the server address the renderer
    // reached.
    EXPECT_EQ(location_.rfind("http://" + Env("OV_SERVER_ADDR") + ":", 0), 0u) << location_;
    int status = 0;
    // gssdp-discover searches with MX 3, and a device may wait up to MX seconds before
    // it answers: listen longer than that.
    std::string found = RunCapture("gssdp-discover -i " + Env("OV_CLIENT_IF") + " -t " +
                                       kMediaServerType + " -n 5 2>&1",
                                   &status);
    EXPECT_NE(found.find(location_), std::string::npos) << found;
    HttpReply desc = HttpRequest("GET", location_);
    ASSERT_EQ(desc.status, 200);
    EXPECT_EQ(XmlText(desc.body, "friendlyName").rfind("Orvella@", 0), 0u);
}

TEST_F(TwoHosts, BrowseListsUrlsOnTheAddressTheRendererReached) {
    // In ContentDirectory Browse, a RequestedCount of 0 asks for every child of the root object
    // "0".
    HttpReply r = SoapCall(ControlUrl(), kCdsType, "Browse",
                           {{"ObjectID", "0"},
                            {"BrowseFlag", "BrowseDirectChildren"},
                            {"Filter", "*"},
                            {"StartingIndex", "0"},
                            {"RequestedCount", "0"},
                            {"SortCriteria", ""}});
    ASSERT_EQ(r.status, 200) << r.body;
    std::string result = SoapValue(r.body, "Result");
    std::string base = "http://" + Env("OV_SERVER_ADDR") + ":" + kHttpPort + "/";
    EXPECT_EQ(XmlText(result, "res"), base + "Display.ts") << result;
    EXPECT_EQ(XmlText(result, "albumArtURI"), base + "Desktop.jpg") << result;
}

TEST_F(TwoHosts, VlcBrowsesAndPlaysTheDisplay) {
    OV_REQUIRE_DISPLAY();
    OV_REQUIRE_PULSE();
    char pattern[] = "/tmp/ovvlc-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    fs::path home(pattern);
    // cvlc runs as uid 65534 below and must be able to write out.ts into this folder.
    fs::permissions(home, fs::perms::all); // VLC refuses root; it runs as nobody
    std::string control = ControlUrl();
    std::string mrl = "upnp://" + control.substr(7) + "?ObjectID=0";
    std::string out = (home / "out.ts").string();
    int status = 0;
    std::string log =
        RunCapture("setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=" + home.string() +
                       " cvlc -I dummy -V dummy -A dummy '" + mrl +
                       "' --sout '#std{access=file,mux=ts,dst=" + out +
                       "}' --sout-keep --run-time=5 --play-and-exit 2>&1",
                   &status);
    // The output is probed before the folder is removed; the VLC log is printed only when the h264
    // check fails.
    std::string streams =
        RunCapture("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + out + " 2>&1");
    fs::remove_all(home);
    EXPECT_NE(streams.find("h264"), std::string::npos) << streams << "\n" << log;
    EXPECT_NE(streams.find("aac"), std::string::npos) << streams;
}

} // namespace

int main(int argc, char** argv) {
    // Arguments after --serve are passed on to orvella-server, and this side never initialises
    // gtest.
    if (argc > 1 && std::string(argv[1]) == "--serve") {
        return Serve(std::vector<std::string>(argv + 2, argv + argc));
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
