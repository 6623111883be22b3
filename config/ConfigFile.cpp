#include "config/ConfigFile.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace configfile {

namespace {

bool AllDigits(std::string_view s) {
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

} // namespace

std::optional<bool> ParseBool(std::string_view text) {
    if (text.size() == 4 && strncasecmp(text.data(), "true", 4) == 0) {
        return true;
    }
    if (text.size() == 5 && strncasecmp(text.data(), "false", 5) == 0) {
        return false;
    }
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '-') {
        digits.remove_prefix(1);
    }
    if (!AllDigits(digits)) {
        return std::nullopt;
    }
    // Any non-zero number is true, however long.
    return digits.find_first_not_of('0') != std::string_view::npos;
}

std::optional<uint32_t> ParseUnsigned(std::string_view text) {
    if (!AllDigits(text)) {
        return std::nullopt;
    }
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<int32_t> ParseSigned(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '-') {
        digits.remove_prefix(1);
    }
    if (!AllDigits(digits)) {
        return std::nullopt;
    }
    int32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

float AspectFromMode(int32_t mode) {
    if (mode == 0) {
        return 4.0f / 3.0f;
    }
    if (mode >= 2) {
        return 0.0f;
    }
    return 16.0f / 9.0f;
}

const char* ModeFromAspect(float aspect) {
    if (aspect == 0.0f) {
        return "2";
    }
    return aspect > 1.5f ? "-1" : "0";
}

bool ReplaceFile(const std::string& path, std::string_view contents, std::string& error) {
    const auto slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string tmpl = folder + "/.OVConfig.XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) {
        error = "cannot create a temporary file in " + folder + ": " + std::strerror(errno);
        return false;
    }
    struct stat old{};
    mode_t mode = 0644;
    if (::stat(path.c_str(), &old) == 0) {
        mode = old.st_mode & 07777;
    }
    bool ok = ::fchmod(fd, mode) == 0;
    size_t done = 0;
    while (ok && done < contents.size()) {
        ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        if (ok) {
            done += static_cast<size_t>(n);
        }
    }
    ok = ok && ::fsync(fd) == 0;
    const int savedErrno = errno;
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(tmpl.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(ok ? errno : savedErrno);
        ::unlink(tmpl.c_str());
        return false;
    }
    return true;
}

std::string DesktopExecQuote(const std::string& path) {
    // Inside double quotes the Exec key escapes " ` $ and \ with a backslash; the value as
    // a whole is a desktop-entry string, so every backslash is doubled once more.
    std::string quoted = "\"";
    for (char c : path) {
        switch (c) {
        case '"':
        case '`':
        case '$':
            quoted += "\\\\";
            quoted += c;
            break;
        case '\\':
            quoted += "\\\\\\\\";
            break;
        case '\n':
            quoted += "\\n";
            break;
        default:
            quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

} // namespace configfile
