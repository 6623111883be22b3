/*
 * Builds the program's folder paths from the executable's own location, read through
 * /proc/self/exe, and from the XDG base-directory variables. Every returned folder ends in '/'.
 * The prefix is the parent of the executable's folder.
 */
#include "platform/fs/Paths.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string WithSlash(std::string s) {
    if (s.empty() || s.back() != '/') {
        s += '/';
    }
    return s;
}

std::string Home() {
    const char* home = std::getenv("HOME");
    // HOME counts only when it is absolute. Otherwise the password database entry is used, and
    // /tmp when even that is missing.
    if (home != nullptr && *home == '/') {
        return home;
    }
    if (passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        return pw->pw_dir;
    }
    return "/tmp";
}

// An XDG variable counts only when it holds an absolute path.
std::string XdgFolder(const char* variable, const char* fallbackUnderHome) {
    const char* v = std::getenv(variable);
    if (v != nullptr && *v == '/') {
        return WithSlash(v);
    }
    return WithSlash(Home() + "/" + fallbackUnderHome);
}

std::string Parent(const std::string& path) {
    auto slash = path.find_last_of('/');
    // "/opt/p/bin/prog" gives "/opt/p/bin"; a path without any slash gives ".".
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

} // namespace

std::string ExecutablePath() {
    std::vector<char> buf(4096);
    // readlink adds no terminator, so the length it returns bounds the string.
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) {
        return {};
    }
    return std::string(buf.data(), static_cast<size_t>(n));
}

std::string ExecutableFolder() {
    return WithSlash(Parent(ExecutablePath()));
}

std::string DataFolder() {
    return WithSlash(Parent(Parent(ExecutablePath())) + "/share/orvella");
}

std::string PackageLibFolder() {
    return WithSlash(Parent(Parent(ExecutablePath())) + "/lib/orvella");
}

std::string UserConfigFolder() {
    return XdgFolder("XDG_CONFIG_HOME", ".config") + "Quillonet/Orvella/";
}

std::string AutostartFolder() {
    return XdgFolder("XDG_CONFIG_HOME", ".config") + "autostart/";
}

std::string UserDataHome() {
    return XdgFolder("XDG_DATA_HOME", ".local/share");
}

bool MakeFolders(const std::string& path) {
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // The search starts one past pos, so a leading '/' is never a cut point. "/a/b" creates
        // "/a" and then, on the pass where pos becomes npos, the whole path.
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) {
            continue;
        }
        // EEXIST also comes back when a non-folder holds the name, which is why the final stat
        // checks for a folder.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
