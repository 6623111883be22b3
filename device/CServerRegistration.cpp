/*
 * Builds the registry scripts for the media server class (its AppID, the class with its ProgIDs,
 * and the type library with three dual interfaces) as ordered lists of Entry, and applies or
 * removes them through a ClassRegistry in one scope. Applying walks a script forwards, deleting a
 * Replace entry's subtree first, then creating the key or setting the value. Removing walks it
 * backwards and deletes the subtree of every entry not marked Keep. Install picks the scope from
 * the command line and removes a partial registration.
 */
#include "device/CServerRegistration.h"

#include "device/IConnectionManagerService.h"
#include "device/IContentDirectoryService.h"
#include "device/IOVMediaServer.h"
#include "device/IRecieverRegistrarService.h"
#include "device/OVDeviceLib.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

using Entry = CServerRegistration::Entry;
using Mark = CServerRegistration::Mark;

constexpr GUID kAppId = MakeGuid("FC7A2F7C-F0BD-4353-9BD0-3EB05EE0762C");
constexpr const char* kVersionIndependentProgId = "OVDevice.MediaServer";
constexpr const char* kClassName = "MediaServer Class";

// A key-only entry: hasValue false, so ApplyScript creates the key and writes no value.
Entry Key(std::string key, Mark mark = Mark::None) {
    return Entry{std::move(key), "", "", false, mark};
}

// An entry with a value; an empty name sets the key's default value.
Entry Value(std::string key, std::string name, std::string data, Mark mark = Mark::None) {
    return Entry{std::move(key), std::move(name), std::move(data), true, mark};
}

bool EqualsNoCase(const char* a, const char* b) {
    // Comparing lengths first lets the loop step both strings together and stop at a's terminator;
    // the unsigned char casts keep tolower defined for bytes above 127.
    if (std::strlen(a) != std::strlen(b)) {
        return false;
    }
    for (; *a != '\0'; ++a, ++b) {
        if (std::tolower(static_cast<unsigned char>(*a)) !=
            std::tolower(static_cast<unsigned char>(*b))) {
            return false;
        }
    }
    return true;
}

std::string Folder(const std::string& path) {
    // The trailing slash is kept, so "/usr/lib/x.so" gives "/usr/lib/"; a path with no slash gives
    // "".
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

} // namespace

CServerRegistration::CServerRegistration(const ClassRegistry& registry, std::string modulePath)
    : registry_(registry), modulePath_(std::move(modulePath)) {}

std::vector<Entry> CServerRegistration::AppIdScript() {
    const std::string appId = GuidToString(kAppId);
    // The shared "AppID" root is marked Keep so removal never deletes it; the two keys under it
    // are removed.
    return {
        Key("AppID", Mark::Keep),
        Value("AppID\\" + appId, "", "OVDevice"),
        Value("AppID\\OVDevice.DLL", "AppID", appId),
    };
}

std::vector<Entry> CServerRegistration::ClassScript(const std::string& modulePath) {
    const std::string clsid = GuidToString(CLSID_MediaServer);
    const std::string classKey = "CLSID\\" + clsid;
    const std::string progId = kMediaServerProgId;
    const std::string viProgId = kVersionIndependentProgId;
    // Parents precede their children, so applying creates keys top-down and the reversed removal
    // deletes children first; Replace on the class key clears subkeys left by an earlier
    // registration before writing it again.
    return {
        Value(progId, "", kClassName),
        Value(progId + "\\CLSID", "", clsid),
        Value(viProgId, "", kClassName),
        Value(viProgId + "\\CLSID", "", clsid),
        Value(viProgId + "\\CurVer", "", progId),
        Key("CLSID", Mark::Keep),
        Value(classKey, "", kClassName, Mark::Replace),
        Value(classKey + "\\ProgID", "", progId),
        Value(classKey + "\\VersionIndependentProgID", "", viProgId),
        Key(classKey + "\\Programmable", Mark::Replace),
        Value(classKey + "\\InprocServer32", "", modulePath),
        Value(classKey + "\\InprocServer32", "ThreadingModel", "Apartment"),
        Value(classKey + "\\TypeLib", "", GuidToString(LIBID_OVDeviceLib)),
    };
}

std::vector<Entry> CServerRegistration::TypeLibScript(const std::string& modulePath) {
    const std::string libId = GuidToString(LIBID_OVDeviceLib);
    const std::string versionKey = "TypeLib\\" + libId + "\\" + kOVDeviceLibVersion;
    // The unmarked TypeLib\{libid} entry makes removal delete the whole library subtree; the
    // shared "TypeLib" and "Interface" roots are Keep.
    std::vector<Entry> script = {
        Key("TypeLib", Mark::Keep),
        Key("TypeLib\\" + libId),
        Value(versionKey, "", kOVDeviceLibHelp),
        Value(versionKey + "\\0\\linux", "", modulePath),
        Value(versionKey + "\\FLAGS", "", "0"),
        Value(versionKey + "\\HELPDIR", "", Folder(modulePath)),
        Key("Interface", Mark::Keep),
    };
    // The dual interfaces; the custom IOVMediaServer is not an automation interface.
    for (const InterfaceInfo* info :
         {&ConnectionManagerServiceInfo(), &ContentDirectoryServiceInfo(),
          &RecieverRegistrarServiceInfo()}) {
        // Each interface gets a key named by its iid holding its name, plus a TypeLib subkey
        // naming the library and its version.
        const std::string key = "Interface\\" + GuidToString(info->iid);
        script.push_back(Value(key, "", info->name));
        script.push_back(Value(key + "\\TypeLib", "", libId));
        script.push_back(Value(key + "\\TypeLib", "Version", kOVDeviceLibVersion));
    }
    return script;
}

HRESULT CServerRegistration::ApplyScript(RegistryScope scope,
                                         const std::vector<Entry>& script) const {
    for (const Entry& e : script) {
        // ApplyScript stops at the first failure; entries written before it stay in place.
        if (e.mark == Mark::Replace && !registry_.DeleteTree(scope, e.key)) {
            return REGDB_E_WRITEREGDB;
        }
        bool ok = e.hasValue ? registry_.SetValue(scope, e.key, e.valueName, e.data)
                             : registry_.CreateKey(scope, e.key);
        if (!ok) {
            return REGDB_E_WRITEREGDB;
        }
    }
    return S_OK;
}

HRESULT CServerRegistration::RemoveScript(RegistryScope scope,
                                          const std::vector<Entry>& script) const {
    // Unlike ApplyScript, removal keeps going after a failure and reports REGDB_E_WRITEREGDB at
    // the end.
    HRESULT result = S_OK;
    // Deepest first; a key deleted with its parent is simply gone already.
    for (auto it = script.rbegin(); it != script.rend(); ++it) {
        if (it->mark != Mark::Keep && !registry_.DeleteTree(scope, it->key)) {
            result = REGDB_E_WRITEREGDB;
        }
    }
    return result;
}

HRESULT CServerRegistration::Register(RegistryScope scope) const {
    HRESULT hr = ApplyScript(scope, AppIdScript());
    if (SUCCEEDED(hr)) {
        hr = ApplyScript(scope, ClassScript(modulePath_));
    }
    if (SUCCEEDED(hr)) {
        hr = ApplyScript(scope, TypeLibScript(modulePath_));
    }
    return hr;
}

HRESULT CServerRegistration::Unregister(RegistryScope scope) const {
    // The class and type library removals both always run; a type library failure returns at once
    // and skips the AppID removal. A class failure still lets the AppID removal run, but the class
    // failure is what is returned.
    HRESULT hr = RemoveScript(scope, ClassScript(modulePath_));
    HRESULT typeLib = RemoveScript(scope, TypeLibScript(modulePath_));
    if (FAILED(typeLib)) {
        return typeLib;
    }
    HRESULT appId = RemoveScript(scope, AppIdScript());
    return FAILED(hr) ? hr : appId;
}

HRESULT CServerRegistration::Install(bool install, const char* cmdLine) const {
    // A null cmdLine selects the machine scope.
    const RegistryScope scope = cmdLine != nullptr && EqualsNoCase(cmdLine, "user")
                                    ? RegistryScope::User
                                    : RegistryScope::Machine;
    if (!install) {
        return Unregister(scope);
    }
    HRESULT hr = Register(scope);
    if (FAILED(hr)) {
        // The removal's result is discarded so the registration's failure is returned.
        Unregister(scope);
    }
    return hr;
}
