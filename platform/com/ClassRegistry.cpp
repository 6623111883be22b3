/*
 * Emulates a registry of keys and named string values on the file system. Each backslash-separated
 * key becomes a nested folder under either a per-user or a machine-wide root. A key's values are
 * "name=data" lines in a .values file inside its folder, and each write goes to a temporary file
 * that is then renamed over the old one. Lookup prefers the user root over the machine root, and
 * InprocServerPath uses it to find a class's InprocServer32 default value.
 */
#include "platform/com/ClassRegistry.h"

#include "platform/fs/Paths.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* kValuesFile = ".values";

// Roots end in '/' so KeyFolder can append parts directly; an empty root stays empty, and
// KeyFolder then refuses every key under it.
std::string WithSlash(std::string folder) {
    if (!folder.empty() && folder.back() != '/') {
        folder += '/';
    }
    return folder;
}

// "A\B\C" → {"A", "B", "C"}; empty when a component is empty or would leave the root.
std::vector<std::string> SplitKey(const std::string& key) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(key);
    while (std::getline(in, part, '\\')) {
        // Rejecting ".", ".." and '/' keeps a key inside its root, and rejecting ".values" stops a
        // subkey from colliding with the values file; an empty key yields no parts, which callers
        // treat as invalid.
        if (part.empty() || part == "." || part == ".." || part == kValuesFile ||
            part.find('/') != std::string::npos) {
            return {};
        }
        parts.push_back(part);
    }
    return parts;
}

std::string ValueName(const std::string& name) {
    // The default value (empty name) is stored as "@", so the names "" and "@" refer to the same
    // line.
    return name.empty() ? "@" : name;
}

using Lines = std::vector<std::pair<std::string, std::string>>;

Lines ReadValues(const std::string& file) {
    Lines values;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // Lines are split at the first '=', so data may contain '=' while names cannot; lines
        // without '=' are skipped.
        size_t eq = line.find('=');
        if (eq != std::string::npos) {
            values.emplace_back(line.substr(0, eq), line.substr(eq + 1));
        }
    }
    return values;
}

bool WriteValues(const std::string& file, const Lines& values) {
    // The pid suffix keeps two processes writing the same key from sharing one temporary file, and
    // the rename then replaces the values file in a single step.
    std::string tmp = file + ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(tmp, std::ios::trunc);
        for (const auto& [name, data] : values) {
            out << name << '=' << data << '\n';
        }
        // Flushing before the stream check means a failed write is noticed before the file is
        // renamed into place.
        out.flush();
        if (!out) {
            std::error_code ec;
            fs::remove(tmp, ec);
            return false;
        }
    }
    std::error_code ec;
    fs::rename(tmp, file, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return false;
    }
    return true;
}

} // namespace

ClassRegistry::ClassRegistry(std::string userRoot, std::string machineRoot)
    : userRoot_(WithSlash(std::move(userRoot))), machineRoot_(WithSlash(std::move(machineRoot))) {}

ClassRegistry ClassRegistry::ForPrefix(const std::string& prefixDataFolder) {
    std::string machine = WithSlash(prefixDataFolder) + "classes/";
    // A non-empty ORVELLA_MACHINE_CLASSES replaces the machine root entirely, and the constructor
    // adds the trailing slash.
    if (const char* root = std::getenv("ORVELLA_MACHINE_CLASSES"); root != nullptr && *root) {
        machine = root;
    }
    return ClassRegistry(UserDataHome() + "Quillonet/Orvella/classes/", machine);
}

ClassRegistry ClassRegistry::Default() {
    return ForPrefix(DataFolder());
}

const std::string& ClassRegistry::Root(RegistryScope scope) const {
    return scope == RegistryScope::User ? userRoot_ : machineRoot_;
}

std::string ClassRegistry::KeyFolder(RegistryScope scope, const std::string& key) const {
    std::vector<std::string> parts = SplitKey(key);
    // For example, user root "/h/classes/" with key "CLSID\{x}\InprocServer32" gives
    // "/h/classes/CLSID/{x}/InprocServer32/".
    if (parts.empty() || Root(scope).empty()) {
        return {};
    }
    std::string folder = Root(scope);
    for (const std::string& p : parts) {
        folder += p + '/';
    }
    return folder;
}

bool ClassRegistry::CreateKey(RegistryScope scope, const std::string& key) const {
    std::string folder = KeyFolder(scope, key);
    if (folder.empty()) {
        return false;
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    // Success is judged by is_directory rather than by ec, so a key that already exists also
    // counts as created.
    return fs::is_directory(folder, ec);
}

bool ClassRegistry::SetValue(RegistryScope scope, const std::string& key, const std::string& name,
                             const std::string& data) const {
    std::string vname = ValueName(name);
    // A newline or carriage return in either name or data would break the line format, and an '='
    // in the name would move the split point.
    if (vname.find_first_of("=\n\r") != std::string::npos ||
        data.find_first_of("\n\r") != std::string::npos) {
        return false;
    }
    if (!CreateKey(scope, key)) {
        return false;
    }
    std::string file = KeyFolder(scope, key) + kValuesFile;
    // The whole file is read, changed and rewritten: an existing value is replaced in place,
    // keeping the line order, and a new value is appended.
    Lines values = ReadValues(file);
    auto it =
        std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == vname; });
    if (it != values.end()) {
        it->second = data;
    } else {
        values.emplace_back(vname, data);
    }
    return WriteValues(file, values);
}

bool ClassRegistry::DeleteTree(RegistryScope scope, const std::string& key) const {
    std::string folder = KeyFolder(scope, key);
    if (folder.empty()) {
        return false;
    }
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        return true; // no such key (whatever else may stand at that path)
    }
    fs::remove_all(folder, ec);
    // Success requires that nothing remains at the folder's path.
    return !ec && !fs::exists(folder, ec);
}

bool ClassRegistry::KeyExists(RegistryScope scope, const std::string& key) const {
    std::string folder = KeyFolder(scope, key);
    std::error_code ec;
    return !folder.empty() && fs::is_directory(folder, ec);
}

std::optional<std::string> ClassRegistry::GetValue(RegistryScope scope, const std::string& key,
                                                   const std::string& name) const {
    std::string folder = KeyFolder(scope, key);
    if (folder.empty()) {
        return std::nullopt;
    }
    std::string vname = ValueName(name);
    // The first matching line wins, and a missing file reads as having no values.
    for (auto& [n, data] : ReadValues(folder + kValuesFile)) {
        if (n == vname) {
            return data;
        }
    }
    return std::nullopt;
}

std::vector<std::string> ClassRegistry::ValueNames(RegistryScope scope,
                                                   const std::string& key) const {
    std::vector<std::string> names;
    std::string folder = KeyFolder(scope, key);
    if (!folder.empty()) {
        for (auto& [n, data] : ReadValues(folder + kValuesFile)) {
            names.push_back(n);
        }
    }
    return names;
}

std::vector<std::string> ClassRegistry::SubKeys(RegistryScope scope, const std::string& key) const {
    std::vector<std::string> names;
    // An empty key lists the root's top-level keys, because KeyFolder rejects an empty key.
    std::string folder = key.empty() ? Root(scope) : KeyFolder(scope, key);
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) {
        return names;
    }
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        // Only folders count as subkeys, which skips the .values file; the names are sorted so the
        // order is the same on every call.
        if (entry.is_directory(ec)) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> ClassRegistry::Lookup(const std::string& key,
                                                 const std::string& name) const {
    // A user value shadows the machine value even when its data is an empty string.
    if (auto v = GetValue(RegistryScope::User, key, name)) {
        return v;
    }
    return GetValue(RegistryScope::Machine, key, name);
}

std::optional<std::string> ClassRegistry::InprocServerPath(const GUID& clsid) const {
    // The empty name selects the key's default value, which is stored under "@".
    return Lookup("CLSID\\" + GuidToString(clsid) + "\\InprocServer32", "");
}
