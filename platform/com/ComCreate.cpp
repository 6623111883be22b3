/*
 * Creates objects of registered classes inside this process. CreateComInstance finds the class's
 * library path through the ClassRegistry, LoadLibraryOnce opens that library at most once per
 * path, and the library's DllGetClassObject export supplies a class factory that builds the
 * object. The table of open libraries is shared by every call and guarded by one mutex.
 */
#include "platform/com/ComCreate.h"

#include "platform/DebugOutput.h"
#include "platform/com/ComPtr.h"
#include "platform/com/ServerExports.h"

#include <dlfcn.h>
#include <map>
#include <mutex>

namespace {

// Libraries once loaded stay loaded: objects and class factories they made may still be
// referenced anywhere in the process.
std::mutex gLibrariesMutex;
std::map<std::string, void*> gLibraries;

// Keyed by the exact path text. A path that fails to open is not cached, so a later call tries it
// again and logs again.
void* LoadLibraryOnce(const std::string& path) {
    std::lock_guard lock(gLibrariesMutex);
    auto it = gLibraries.find(path);
    if (it != gLibraries.end()) {
        return it->second;
    }
    // RTLD_NOW makes a library with unresolved symbols fail here rather than at its first call.
    // RTLD_LOCAL keeps each server's DllGetClassObject out of the global symbol lookup.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        DebugOutputAtF(DebugLevel::Error, "Cannot load %s: %s\n", path.c_str(),
                       why != nullptr ? why : "?");
        return nullptr;
    }
    gLibraries.emplace(path, handle);
    return handle;
}

} // namespace

HRESULT CreateComInstance(const ClassRegistry& registry, const GUID& clsid, IUnknown* outer,
                          const GUID& iid, void** out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = nullptr;
    std::optional<std::string> path = registry.InprocServerPath(clsid);
    // An empty default value counts as unregistered, the same as a missing key.
    if (!path || path->empty()) {
        return REGDB_E_CLASSNOTREG;
    }
    void* library = LoadLibraryOnce(*path);
    if (library == nullptr) {
        return CO_E_DLLNOTFOUND;
    }
    auto getClassObject =
        reinterpret_cast<DllGetClassObjectFn>(::dlsym(library, kDllGetClassObjectName));
    if (getClassObject == nullptr) {
        return CO_E_ERRORINDLL;
    }
    ComPtr<IClassFactory> factory;
    // The factory's slot receives the reference handed over by DllGetClassObject. The factory
    // releases it when this function returns, after CreateInstance.
    HRESULT hr = getClassObject(clsid, IClassFactory::kIid, factory.ReleaseAndGetVoidAddress());
    if (FAILED(hr)) {
        return hr;
    }
    // A library that reports success but leaves the pointer null is turned into an error here
    // rather than dereferenced.
    if (!factory) {
        return E_UNEXPECTED;
    }
    return factory->CreateInstance(outer, iid, out);
}

HRESULT CreateComInstance(const GUID& clsid, IUnknown* outer, const GUID& iid, void** out) {
    return CreateComInstance(ClassRegistry::Default(), clsid, outer, iid, out);
}
