// ovdevice-register: registers the device library in the class registry (or removes it),
// as the platform's server-registration tool does for in-process servers.
//
//   ovdevice-register [--user] [--unregister] [LIBRARY]
//
// Without LIBRARY the libovdevice.so beside this program's prefix is used. --user writes
// the user's scope ($XDG_DATA_HOME/Quillonet/Orvella/classes/), else the machine's
// (<prefix>/share/orvella/classes/).

#include "platform/com/HResult.h"
#include "platform/com/ServerExports.h"
#include "platform/fs/Paths.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <string>

namespace {

struct LibraryCloser {
    void operator()(void* handle) const { ::dlclose(handle); }
};

int Usage() {
    std::fprintf(stderr, "usage: ovdevice-register [--user] [--unregister] [LIBRARY]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    bool user = false;
    bool install = true;
    std::string library = PackageLibFolder() + "libovdevice.so";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--user") == 0) {
            user = true;
        } else if (std::strcmp(argv[i], "--unregister") == 0) {
            install = false;
        } else if (argv[i][0] == '-') {
            return Usage();
        } else {
            library = argv[i];
        }
    }
    std::unique_ptr<void, LibraryCloser> handle(::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!handle) {
        std::fprintf(stderr, "ovdevice-register: cannot load %s: %s\n", library.c_str(),
                     ::dlerror());
        return 1;
    }
    auto dllInstall = reinterpret_cast<DllInstallFn>(::dlsym(handle.get(), kDllInstallName));
    if (dllInstall == nullptr) {
        std::fprintf(stderr, "ovdevice-register: %s has no %s\n", library.c_str(), kDllInstallName);
        return 1;
    }
    HRESULT hr = dllInstall(install, user ? "user" : nullptr);
    if (FAILED(hr)) {
        std::fprintf(stderr, "ovdevice-register: %s failed: 0x%08X\n",
                     install ? "registration" : "unregistration", static_cast<unsigned>(hr));
        return 1;
    }
    return 0;
}
