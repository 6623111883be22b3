#pragma once

#include "platform/com/ClassRegistry.h"
#include "platform/com/HResult.h"

#include <string>
#include <vector>

// What the library writes into the class registry so that it can be created by class id:
// its AppID, its class with the ProgIDs, and its type library with the dual interfaces.
class CServerRegistration {
public:
    // keep: unregistration never deletes the key; replace: registration deletes the key
    // with its subtree before writing it again.
    enum class Mark { None, Keep, Replace };
    struct Entry {
        std::string key;
        std::string valueName; // "" with data: the default value; "" without: key only
        std::string data;
        bool hasValue;
        Mark mark;
    };

    CServerRegistration(const ClassRegistry& registry, std::string modulePath);

    // Applies the AppID script, the class script, then registers the type library;
    // the first failure is returned (REGDB_E_WRITEREGDB) and the later steps skipped.
    HRESULT Register(RegistryScope scope) const;
    // Removes the class script's entries and the type library's, then, if that worked,
    // the AppID script's.
    HRESULT Unregister(RegistryScope scope) const;
    // `cmdLine` equal to "user" in any letter case selects the user's scope for this call,
    // anything else (or none) the machine's. install: Register, and on failure Unregister
    // and return the registration's failure; else Unregister.
    HRESULT Install(bool install, const char* cmdLine) const;

    static std::vector<Entry> AppIdScript();
    static std::vector<Entry> ClassScript(const std::string& modulePath);
    static std::vector<Entry> TypeLibScript(const std::string& modulePath);

private:
    HRESULT ApplyScript(RegistryScope scope, const std::vector<Entry>& script) const;
    HRESULT RemoveScript(RegistryScope scope, const std::vector<Entry>& script) const;

    const ClassRegistry& registry_;
    std::string modulePath_;
};
