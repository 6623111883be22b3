#pragma once

#include "platform/com/Guid.h"

#include <optional>
#include <string>
#include <vector>

// Where classes are registered: a tree of keys with named string values, kept as plain
// files. A key is a folder below the scope's root (key path "CLSID\{...}\InprocServer32"
// is the folder CLSID/{...}/InprocServer32/); its values are the lines "name=data" of
// the file ".values" in that folder, "@" naming the default value.
//
// Two scopes: the user's ($XDG_DATA_HOME/Quillonet/Orvella/classes/) and the machine's
// (<prefix>/share/orvella/classes/, or ORVELLA_MACHINE_CLASSES when set). Reading looks
// at the user's scope first, as a per-user registration overrides a machine-wide one.
enum class RegistryScope { User, Machine };

class ClassRegistry {
public:
    // Folders of the two scopes, each ending in '/'.
    ClassRegistry(std::string userRoot, std::string machineRoot);

    // The user's scope under $XDG_DATA_HOME (else ~/.local/share) and the machine's under
    // `prefixDataFolder` + "classes/" (the installed share/orvella/ of the caller), unless
    // ORVELLA_MACHINE_CLASSES names another folder.
    static ClassRegistry ForPrefix(const std::string& prefixDataFolder);
    // The same for the running program (DataFolder() of platform/fs).
    static ClassRegistry Default();

    const std::string& Root(RegistryScope scope) const;

    // Creates the key and its parents; false on failure (a file in the way, no rights).
    bool CreateKey(RegistryScope scope, const std::string& key) const;
    // Writes one value, creating the key; name "" or "@" is the default value. Values are
    // single-line texts; a line break in `name` or `data` is refused.
    bool SetValue(RegistryScope scope, const std::string& key, const std::string& name,
                  const std::string& data) const;
    // Deletes the key with everything below it; true when it is gone afterwards.
    bool DeleteTree(RegistryScope scope, const std::string& key) const;
    bool KeyExists(RegistryScope scope, const std::string& key) const;
    std::optional<std::string> GetValue(RegistryScope scope, const std::string& key,
                                        const std::string& name) const;
    // Names of the key's values, in file order.
    std::vector<std::string> ValueNames(RegistryScope scope, const std::string& key) const;
    // Names of the key's subkeys, sorted.
    std::vector<std::string> SubKeys(RegistryScope scope, const std::string& key) const;

    // The merged view: the user's scope, else the machine's.
    std::optional<std::string> Lookup(const std::string& key, const std::string& name) const;
    // The library registered for `clsid` (default value of CLSID\{...}\InprocServer32).
    std::optional<std::string> InprocServerPath(const GUID& clsid) const;

private:
    std::string KeyFolder(RegistryScope scope, const std::string& key) const;

    std::string userRoot_;
    std::string machineRoot_;
};
