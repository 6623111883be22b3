// The library's only exported symbols: the C entry points of an in-process server.

#include "device/CClassFactory.h"
#include "device/CModule.h"
#include "device/CServerRegistration.h"
#include "device/IOVMediaServer.h"
#include "platform/com/ClassRegistry.h"

#include <dlfcn.h>
#include <filesystem>
#include <new>

// extern "C" keeps the names unmangled, so a loader can find them with dlsym by their plain names.
// Default visibility keeps them exported even if other symbols are built hidden.
#define OV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Full path of this library, as the registry names it.
std::string ModulePath() {
    Dl_info info{};
    // Passing the address of a function inside this library makes dladdr report the file this
    // library was loaded from. The result is empty when that lookup fails.
    if (::dladdr(reinterpret_cast<void*>(&ModulePath), &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    std::error_code ec;
    std::filesystem::path path = std::filesystem::canonical(info.dli_fname, ec);
    // canonical resolves symlinks and relative parts; if it fails, the name as loaded is used
    // unchanged.
    return ec ? std::string(info.dli_fname) : path.string();
}

// The installed share/orvella/ of the prefix this library lives in (lib/orvella/ or
// lib/<multiarch>/orvella/ below it).
std::string PrefixDataFolder(const std::string& modulePath) {
    std::filesystem::path folder = std::filesystem::path(modulePath).parent_path();
    // The search climbs at most four parents. Example: for
    // /usr/lib/x86_64-linux-gnu/orvella/libovdevice.so, it tries /usr/lib/x86_64-linux-gnu, then
    // /usr/lib, then /usr, and returns /usr/share/orvella/.
    for (int up = 0; up < 4 && !folder.empty(); ++up) {
        folder = folder.parent_path();
        std::error_code ec;
        if (std::filesystem::is_directory(folder / "share" / "orvella", ec)) {
            return (folder / "share" / "orvella").string() + "/";
        }
    }
    // If no share/orvella is found, the data folder is assumed to be two levels above the
    // library's folder, normalised. An empty module path yields the relative path
    // "../../share/orvella/" here.
    return (std::filesystem::path(modulePath).parent_path() / ".." / ".." / "share" / "orvella")
               .lexically_normal()
               .string() +
           "/";
}

// Keeps C++ exceptions from crossing the C entry points: out-of-memory becomes E_OUTOFMEMORY and
// any other exception becomes E_FAIL.
HRESULT Guarded(HRESULT (*step)(const std::string&)) {
    try {
        return step(ModulePath());
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

} // namespace

OV_EXPORT HRESULT DllGetClassObject(const GUID& clsid, const GUID& iid, void** out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = nullptr;
    if (!(clsid == CLSID_MediaServer)) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return CClassFactory::Instance().QueryInterface(iid, out);
}

OV_EXPORT HRESULT DllCanUnloadNow() {
    // S_FALSE while any lock is held, so the host keeps the library loaded.
    return CModule::LockCount() == 0 ? S_OK : S_FALSE;
}

OV_EXPORT HRESULT DllRegisterServer() {
    return Guarded([](const std::string& module) {
        ClassRegistry registry = ClassRegistry::ForPrefix(PrefixDataFolder(module));
        return CServerRegistration(registry, module).Register(RegistryScope::Machine);
    });
}

OV_EXPORT HRESULT DllUnregisterServer() {
    return Guarded([](const std::string& module) {
        ClassRegistry registry = ClassRegistry::ForPrefix(PrefixDataFolder(module));
        return CServerRegistration(registry, module).Unregister(RegistryScope::Machine);
    });
}

OV_EXPORT HRESULT DllInstall(bool install, const char* cmdLine) {
    // Maps exceptions the same way Guarded does; it is written out here because this entry point
    // takes two arguments. cmdLine is handed to Install unchanged.
    try {
        std::string module = ModulePath();
        ClassRegistry registry = ClassRegistry::ForPrefix(PrefixDataFolder(module));
        return CServerRegistration(registry, module).Install(install, cmdLine);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}
