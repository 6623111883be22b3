/*
 * Reads and writes the settings file's text without rewriting it as a whole. Strict parsers turn
 * attribute text into booleans and integers, and the aspect-mode pair converts between the file's
 * mode number and a ratio. EditAttributes splices new values into the original text at tag offsets
 * its caller supplies, so comments, order and unknown content survive. ReplaceFile then swaps the
 * result in through a temporary file. DesktopExecQuote prepares a path for an autostart entry's
 * Exec key.
 */
#include "config/ConfigFile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace configfile {

namespace {

// Empty text is rejected here, which is also what makes a lone "-" fail in ParseBool and
// ParseSigned.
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
    // The length is checked first so strncasecmp never reads past the view, which need not be
    // zero-terminated; "TRUE" and "tRuE" both match.
    if (text.size() == 4 && strncasecmp(text.data(), "true", 4) == 0) {
        return true;
    }
    if (text.size() == 5 && strncasecmp(text.data(), "false", 5) == 0) {
        return false;
    }
    // A leading minus is allowed, so "-0" is false and "-7" true; "+1", " 1" and "" are rejected.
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
    // AllDigits has already excluded a sign, so from_chars fails here only on overflow:
    // "4294967296" gives result_out_of_range and so nullopt.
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
    // This parses the original text including its minus: "-2147483648" fits, while "2147483648"
    // overflows and is rejected.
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

// 0 is compared exactly, since AspectFromMode returns exactly 0.0f. The 1.5 cut falls between 4/3
// (about 1.33) and 16/9 (about 1.78), so 16/9 gives "-1", which AspectFromMode turns back into
// 16/9.
const char* ModeFromAspect(float aspect) {
    if (aspect == 0.0f) {
        return "2";
    }
    return aspect > 1.5f ? "-1" : "0";
}

bool ReplaceFile(const std::string& path, std::string_view contents, std::string& error) {
    const auto slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    // The temporary file sits in the target's folder so the final rename stays on one file system
    // and replaces the file in one step; readers see either the old or the new contents.
    std::string tmpl = folder + "/.OVConfig.XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) {
        error = "cannot create a temporary file in " + folder + ": " + std::strerror(errno);
        return false;
    }
    struct stat old {};
    // mkstemp creates the file readable only by its owner, so the old file's permission bits, or
    // 0644 for a new file, are applied before writing.
    mode_t mode = 0644;
    if (::stat(path.c_str(), &old) == 0) {
        mode = old.st_mode & 07777;
    }
    bool ok = ::fchmod(fd, mode) == 0;
    size_t done = 0;
    // write may accept only part of the buffer, so the loop continues from `done` and retries on
    // EINTR; a zero or failed write ends it as an error.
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
    // The data reaches the disk before the rename, so the new name never points at partial
    // contents.
    ok = ok && ::fsync(fd) == 0;
    // errno is saved before close, which may overwrite it, so a write or fsync failure is reported
    // with its own cause.
    const int savedErrno = errno;
    ok = (::close(fd) == 0) && ok;
    // On any failure the temporary file is removed and nothing was renamed over `path`.
    if (!ok || ::rename(tmpl.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(ok ? errno : savedErrno);
        ::unlink(tmpl.c_str());
        return false;
    }
    return true;
}

namespace {

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Bytes from 0x80 up count as name characters so UTF-8 names pass; the cast keeps isalnum away
// from negative char values.
bool IsNameChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || std::isalnum(u) != 0 || c == '_' || c == '-' || c == '.' || c == ':';
}

// Where the value of attribute `name` sits inside the start tag at `at`: [begin, end) of
// the text between the quotes, or the position to insert a new attribute when absent.
struct ValueSpan {
    bool found = false;
    size_t begin = 0;
    size_t end = 0;
};

// Walks the tag from the element name through each name=value pair, accepting either quote
// character and spaces around '='; any other shape yields nullopt. Example: in <App a="1" /> with
// `name` b, the scan passes a, stops at "/>" and reports the position right after a's closing
// quote.
std::optional<ValueSpan> FindAttribute(const std::string& text, size_t at,
                                       const std::string& name) {
    size_t i = at;
    while (i < text.size() && IsNameChar(text[i])) {
        ++i; // the element name
    }
    // A lenient parse may have taken a stray character as the tag's end; adding to such a
    // tag would make the file unreadable.
    if (i == at || i >= text.size() || !(IsSpace(text[i]) || text[i] == '/' || text[i] == '>')) {
        return std::nullopt;
    }
    for (;;) {
        size_t spaceStart = i;
        while (i < text.size() && IsSpace(text[i])) {
            ++i;
        }
        if (i >= text.size()) {
            return std::nullopt;
        }
        if (text[i] == '>' || (text[i] == '/' && i + 1 < text.size() && text[i + 1] == '>')) {
            ValueSpan insert;
            // The insert point lies before the whitespace, so a new attribute follows the last one
            // and the tag's spacing before '>' or '/>' stays where it was.
            insert.begin = insert.end = spaceStart;
            return insert;
        }
        size_t nameBegin = i;
        while (i < text.size() && IsNameChar(text[i])) {
            ++i;
        }
        if (i == nameBegin) {
            return std::nullopt;
        }
        std::string attr = text.substr(nameBegin, i - nameBegin);
        while (i < text.size() && IsSpace(text[i])) {
            ++i;
        }
        if (i >= text.size() || text[i] != '=') {
            return std::nullopt;
        }
        ++i;
        while (i < text.size() && IsSpace(text[i])) {
            ++i;
        }
        if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) {
            return std::nullopt;
        }
        const char quote = text[i++];
        // No escape is recognized inside a value: it ends at the next matching quote.
        size_t close = text.find(quote, i);
        if (close == std::string::npos) {
            return std::nullopt;
        }
        if (attr == name) {
            return ValueSpan{true, i, close};
        }
        i = close + 1;
    }
}

} // namespace

bool EditAttributes(std::string& text, std::vector<AttributeEdit> edits, std::string& error) {
    // Last position first, so earlier offsets stay valid.
    std::stable_sort(
        edits.begin(), edits.end(),
        [](const AttributeEdit& a, const AttributeEdit& b) { return a.tagOffset > b.tagOffset; });
    // Within one tag, edit from the last attribute to the first for the same reason.
    struct Located {
        ValueSpan span;
        const AttributeEdit* edit;
    };
    std::vector<Located> located;
    // Every tag is located before any text changes, so when one is malformed the function returns
    // with `text` untouched.
    for (const AttributeEdit& e : edits) {
        auto span = FindAttribute(text, e.tagOffset, e.name);
        if (!span) {
            error = "malformed start tag at byte " + std::to_string(e.tagOffset);
            return false;
        }
        located.push_back({*span, &e});
    }
    // Edits are applied in this order, by value position across all tags; stable sorting keeps
    // ties, such as two attributes added to one tag, in the order the first sort left them.
    std::stable_sort(located.begin(), located.end(), [](const Located& a, const Located& b) {
        return a.span.begin > b.span.begin;
    });
    for (const Located& l : located) {
        if (l.span.found) {
            // Only the text between the quotes is replaced, so the quote character the file used
            // is kept.
            text.replace(l.span.begin, l.span.end - l.span.begin, l.edit->value);
        } else {
            text.insert(l.span.begin, " " + l.edit->name + "=\"" + l.edit->value + "\"");
        }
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
            // Example: /opt/a$b/app is written as "/opt/a\\$b/app"; string unescaping leaves \$,
            // and Exec unquoting then leaves $.
            quoted += "\\\\";
            quoted += c;
            break;
        case '\\':
            quoted += "\\\\\\\\";
            break;
        case '\n':
            // A newline becomes the desktop-entry escape \n so the value stays on one line.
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
