// The real libovdevice.so, loaded as the tray program loads it: registered into class
// registry roots of a temporary folder, created by class id, driven through its interfaces.

#include "DeviceTestSupport.h"

#include "device/IOVMediaServer.h"
#include "platform/com/CRemoteEndpointInfo.h"
#include "platform/com/ComCreate.h"
#include "platform/com/IUPnPDeviceControl.h"
#include "platform/com/ServerExports.h"
#include "platform/fs/Paths.h"

#include <dlfcn.h>

namespace {

// The library is opened once per suite, so every test shares one loaded module and its lock count.
// The environment variables are set before dlopen, so whatever the library reads from them points
// into the temporary folder.
class DeviceLibraryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        temp_ = new TempFolder();
        // The library reads its own settings (for the thumbnail folder) and the registry
        // roots from here; nothing of the user's is touched.
        setenv("XDG_DATA_HOME", (temp_->Path() + "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (temp_->Path() + "config").c_str(), 1);
        setenv("ORVELLA_MACHINE_CLASSES", (temp_->Path() + "machine").c_str(), 1);
        path_ = PackageLibFolder() + "libovdevice.so";
        // RTLD_NOW resolves every symbol at load, so a missing dependency fails here rather than
        // in the middle of a test; RTLD_LOCAL keeps the library's symbols from resolving those of
        // modules loaded later.
        handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    static void TearDownTestSuite() {
        // The handle is not closed, so the library stays loaded until the process exits.
        unsetenv("ORVELLA_MACHINE_CLASSES");
        delete temp_;
        temp_ = nullptr;
    }
    // A failed dlopen turns each test into one failure carrying dlerror's message, instead of a
    // crash from calling a null entry point.
    void SetUp() override { ASSERT_NE(handle_, nullptr) << path_ << ": " << dlerror(); }

    template <typename Fn> static Fn Entry(const char* name) {
        // dlsym gives null for a name that is not exported; callers use the result unchecked,
        // relying on ExportsOnlyItsEntryPoints to cover these names.
        return reinterpret_cast<Fn>(dlsym(handle_, name));
    }
    static ClassRegistry Registry() {
        // The roots match the variables set above: the user root lies under XDG_DATA_HOME
        // ("data/") and the machine root under the machine-classes variable ("machine/"), so this
        // registry reads what the library wrote.
        return ClassRegistry(temp_->Path() + "data/Quillonet/Orvella/classes/",
                             temp_->Path() + "machine/");
    }

    static TempFolder* temp_;
    static std::string path_;
    static void* handle_;
};

TempFolder* DeviceLibraryTest::temp_ = nullptr;
std::string DeviceLibraryTest::path_;
void* DeviceLibraryTest::handle_ = nullptr;

} // namespace

TEST_F(DeviceLibraryTest, ExportsOnlyItsEntryPoints) {
    for (const char* name : {kDllGetClassObjectName, kDllCanUnloadNowName, kDllRegisterServerName,
                             kDllUnregisterServerName, kDllInstallName}) {
        EXPECT_NE(dlsym(handle_, name), nullptr) << name;
    }
    // Its own copy of the settings code stays private.
    for (const char* name : {"_Z9GetConfigv", "_Z13DestroyConfigv", "_ZN7CConfig4LoadEv",
                             "_Z17CreateComInstanceRK13ClassRegistryRK4GUIDP8IUnknownS4_PPv"}) {
        EXPECT_EQ(dlsym(handle_, name), nullptr) << name;
    }
}

TEST_F(DeviceLibraryTest, ClassObjectOnlyForMediaServer) {
    auto getClassObject = Entry<DllGetClassObjectFn>(kDllGetClassObjectName);
    // out starts non-null, so the check below proves the failing call cleared it instead of
    // leaving it alone.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(
        getClassObject(MakeGuid("00000000-1111-2222-3333-444444444444"), IClassFactory::kIid, &out),
        CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(
        getClassObject(CLSID_MediaServer, IClassFactory::kIid, factory.ReleaseAndGetVoidAddress()),
        S_OK);
    auto canUnload = Entry<DllCanUnloadNowFn>(kDllCanUnloadNowName);
    // Once the factory reference is dropped, the count reaches zero and the answer becomes S_OK.
    EXPECT_EQ(canUnload(), S_FALSE); // the factory reference holds it
    factory = nullptr;
    EXPECT_EQ(canUnload(), S_OK);
}

TEST_F(DeviceLibraryTest, RegistersPerUserAndMachineWideAndUnregisters) {
    auto install = Entry<DllInstallFn>(kDllInstallName);
    auto registerServer = Entry<DllRegisterServerFn>(kDllRegisterServerName);
    auto unregisterServer = Entry<DllUnregisterServerFn>(kDllUnregisterServerName);
    ClassRegistry registry = Registry();
    // The value name "" is the key's default value, which holds the library's path.
    const std::string inproc = "CLSID\\" + GuidToString(CLSID_MediaServer) + "\\InprocServer32";

    ASSERT_EQ(install(true, "User"), S_OK);
    // The library registers its resolved absolute path, so symlinks and relative parts are removed
    // from path_ before comparing.
    std::string real = std::filesystem::canonical(path_).string();
    EXPECT_EQ(registry.GetValue(RegistryScope::User, inproc, ""), real);
    EXPECT_FALSE(registry.KeyExists(RegistryScope::Machine, inproc));

    // DllRegisterServer writes the machine scope, which here lies in the temporary machine root.
    ASSERT_EQ(registerServer(), S_OK);
    EXPECT_EQ(registry.GetValue(RegistryScope::Machine, inproc, ""), real);
    EXPECT_EQ(unregisterServer(), S_OK);
    EXPECT_FALSE(registry.KeyExists(RegistryScope::Machine, inproc));

    // A lowercase "user" reaches the same scope as "User" above; RegistrationTest covers the case
    // rules.
    ASSERT_EQ(install(false, "user"), S_OK);
    EXPECT_FALSE(registry.KeyExists(RegistryScope::User, inproc));
}

TEST_F(DeviceLibraryTest, CreatedByClassIdAndBrowsedThroughTheDeviceHostsInterfaces) {
    auto install = Entry<DllInstallFn>(kDllInstallName);
    ASSERT_EQ(install(true, "user"), S_OK);
    auto canUnload = Entry<DllCanUnloadNowFn>(kDllCanUnloadNowName);
    {
        // All references die at the end of this block, so canUnload can be checked afterwards.
        ComPtr<IUnknown> object;
        // Creation goes through the class registry written by install above, with its
        // InprocServer32 path.
        ASSERT_EQ(CreateComInstance(Registry(), CLSID_MediaServer, nullptr, IUnknown::kIid,
                                    object.ReleaseAndGetVoidAddress()),
                  S_OK);
        EXPECT_EQ(canUnload(), S_FALSE);
        ComPtr<IOVMediaServer> server = object.As<IOVMediaServer>();
        ASSERT_TRUE(server);
        // Port 8200 appears in every res URL below.
        EXPECT_EQ(server->Init(8200), S_OK);
        ComPtr<IUPnPDeviceControl> control = object.As<IUPnPDeviceControl>();
        ASSERT_TRUE(control);
        ASSERT_EQ(control->Initialize("<root/>", "uuid:1E44BAC4-0496-4332-AC7B-53B69A32D7E8",
                                      "Orvella Media Server"),
                  S_OK);
        // The title drops the folder and extension, giving "Tom & Jerry", and the ampersand must
        // survive XML escaping.
        EXPECT_EQ(server->AddFile("1.ov", "/tmp/Tom & Jerry.mp4", "video/mp4"), S_OK);

        ComPtr<IDispatch> cd;
        // The device id passed here differs from the one given to Initialize; the lookup goes by
        // service id.
        ASSERT_EQ(control->GetServiceObject("uuid:x", "urn:upnp-org:serviceId:ContentDirectory",
                                            cd.ReleaseAndGetAddressOf()),
                  S_OK);
        ASSERT_TRUE(cd);
        EXPECT_STREQ(cd->GetTypeInfo()->name, "IContentDirectoryService");
        DISPID browse = DISPID_UNKNOWN;
        // Browse is found by name and called through IDispatch, in late binding.
        ASSERT_EQ(cd->GetIDsOfNames("Browse", &browse), S_OK);
        std::vector<Variant> args{
            Variant(ComPtr<IUnknown>(CRemoteEndpointInfo::Create("127.0.0.1"))),
            Variant("0"),
            Variant("BrowseDirectChildren"),
            Variant("*"),
            Variant(uint32_t{0}),
            Variant(uint32_t{0}),
            Variant(""),
            {},
            {},
            {},
            {}};
        ASSERT_EQ(cd->Invoke(browse, InvokeKind::Method, args, nullptr), S_OK);
        // Three children: the display stream, the sound and the added file.
        EXPECT_EQ(args[8], Variant(uint32_t{3}));
        ASSERT_NE(args[7].AsString(), nullptr);
        std::vector<DidlEntry> items = ParseDidl(*args[7].AsString());
        ASSERT_EQ(items.size(), 3u);
        EXPECT_EQ(items[0].res, "http://127.0.0.1:8200/Display.ts");
        EXPECT_EQ(items[1].res, "http://127.0.0.1:8200/Sound.wav");
        EXPECT_EQ(items[2].title, "Tom & Jerry");
        EXPECT_EQ(items[2].res, "http://127.0.0.1:8200/1.ov");
    }
    // With every reference released, the library reports it can unload.
    EXPECT_EQ(canUnload(), S_OK);
    EXPECT_EQ(install(false, "user"), S_OK);
}
