#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Value forms of the settings file. Each parser accepts exactly its form and nothing
// around it (no spaces, no trailing text), so a typo is reported instead of half-read.
namespace configfile {

// A number (0 false, anything else true) or true/false in any letter case.
std::optional<bool> ParseBool(std::string_view text);
// A decimal integer from 0 to 4,294,967,295.
std::optional<uint32_t> ParseUnsigned(std::string_view text);
// A decimal integer, negative allowed, within 32 bits.
std::optional<int32_t> ParseSigned(std::string_view text);

// aspectratiomode → aspect ratio: 0 gives 4/3, 2 or more none (0), anything else 16/9.
float AspectFromMode(int32_t mode);
// aspect ratio → aspectratiomode text: "2" for none, "-1" above 1.5, else "0".
const char* ModeFromAspect(float aspect);

// Replaces `path` with `contents` atomically (temporary file in the same folder, fsync,
// rename), keeping the old file's permissions. False with `error` set on failure; the old
// file is then untouched.
bool ReplaceFile(const std::string& path, std::string_view contents, std::string& error);

// Sets attribute `name` of the element whose start tag begins at byte `tagOffset` (the
// offset of its name, as the XML parser reports it) to `value`, which needs no escaping.
struct AttributeEdit {
    size_t tagOffset;
    std::string name;
    std::string value;
};
// Applies the edits to `text` in place, touching nothing but those values (a missing
// attribute is added at the end of its tag). False with `error` when a tag is malformed.
bool EditAttributes(std::string& text, std::vector<AttributeEdit> edits, std::string& error);

// Quotes a path for the Exec key of a desktop entry.
std::string DesktopExecQuote(const std::string& path);

} // namespace configfile
