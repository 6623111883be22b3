/*
 * Converts dispatch values to and from the text UPnP carries on the wire, and supplies the base64
 * coding used for bin.base64. Variant::Type maps the position of the active std::variant
 * alternative onto VarType, and ToText and FromText switch on that type. The alternative order in
 * value_'s declaration and the cases in Type must therefore change together. FromText trims
 * whitespace for numbers and booleans but keeps strings exactly as given.
 */
#include "platform/com/Variant.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// This is the inverse of kBase64Alphabet: 'A' gives 0, 'a' 26, '0' 52, '+' 62 and '/' 63. It
// returns -1 for any other character, '=' included.
int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string Trim(const std::string& text) {
    size_t b = 0;
    size_t e = text.size();
    while (b < e && IsSpace(text[b])) {
        ++b;
    }
    while (e > b && IsSpace(text[e - 1])) {
        --e;
    }
    return text.substr(b, e - b);
}

// Whole-text decimal integer within [lo, hi].
std::optional<long long> ParseInteger(const std::string& raw, long long lo, long long hi) {
    std::string text = Trim(raw);
    if (text.empty()) {
        return std::nullopt;
    }
    // strtoll sets errno only on overflow and never clears it, so errno is reset first; ERANGE
    // then rejects values beyond long long.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    // The end pointer must reach the end of the trimmed text, so "12abc" fails. The range test
    // rejects "-1" for UInt32 (lo is 0) and "2147483648" for Int32.
    if (errno != 0 || end != text.c_str() + text.size() || v < lo || v > hi) {
        return std::nullopt;
    }
    return v;
}

} // namespace

const char* UpnpDataType(VarType type) {
    switch (type) {
    case VarType::String:
        return "string";
    case VarType::Int32:
        return "i4";
    case VarType::UInt32:
        return "ui4";
    case VarType::Bool:
        return "boolean";
    case VarType::Bytes:
        return "bin.base64";
    case VarType::Empty:
    case VarType::Unknown:
        break;
    }
    return "";
}

VarType Variant::Type() const {
    // Index 0 is std::monostate (Empty) and 6 is ComPtr<IUnknown>; the numbers follow the
    // alternative order in value_.
    switch (value_.index()) {
    case 1:
        return VarType::String;
    case 2:
        return VarType::Int32;
    case 3:
        return VarType::UInt32;
    case 4:
        return VarType::Bool;
    case 5:
        return VarType::Bytes;
    case 6:
        return VarType::Unknown;
    default:
        return VarType::Empty;
    }
}

std::string Variant::ToText() const {
    switch (Type()) {
    case VarType::String:
        return *AsString();
    case VarType::Int32:
        return std::to_string(*AsInt32());
    case VarType::UInt32:
        return std::to_string(*AsUInt32());
    case VarType::Bool:
        return *AsBool() ? "1" : "0";
    case VarType::Bytes:
        return Base64Encode(*AsBytes());
    case VarType::Empty:
    case VarType::Unknown:
        break;
    }
    return {};
}

std::optional<Variant> Variant::FromText(VarType type, const std::string& text) {
    switch (type) {
    case VarType::String:
        return std::make_optional<Variant>(text);
    case VarType::Int32:
        if (auto v = ParseInteger(text, std::numeric_limits<int32_t>::min(),
                                  std::numeric_limits<int32_t>::max())) {
            return std::make_optional<Variant>(static_cast<int32_t>(*v));
        }
        return std::nullopt;
    case VarType::UInt32:
        // The text is parsed as long long, so the whole ui4 range 0..4294967295 fits before
        // narrowing.
        if (auto v = ParseInteger(text, 0, std::numeric_limits<uint32_t>::max())) {
            return std::make_optional<Variant>(static_cast<uint32_t>(*v));
        }
        return std::nullopt;
    case VarType::Bool: {
        std::string t = Trim(text);
        // Only ASCII letters are folded, so "TRUE" and "Yes" are accepted.
        for (char& c : t) {
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
        if (t == "1" || t == "true" || t == "yes") {
            return std::make_optional<Variant>(true);
        }
        if (t == "0" || t == "false" || t == "no") {
            return std::make_optional<Variant>(false);
        }
        return std::nullopt;
    }
    case VarType::Bytes:
        if (auto bytes = Base64Decode(text)) {
            return std::make_optional<Variant>(std::move(*bytes));
        }
        return std::nullopt;
    case VarType::Empty:
        // Any text, even non-empty text, yields an Empty value.
        return std::make_optional<Variant>();
    case VarType::Unknown:
        break;
    }
    return std::nullopt;
}

std::string Base64Encode(const std::vector<uint8_t>& bytes) {
    std::string out;
    // Four characters are reserved per started group of three bytes, so 4 bytes reserve 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += kBase64Alphabet[v & 63];
    }
    // One leftover byte gives two characters and "=="; two leftover bytes give three characters
    // and "=". For example, the byte 0x4D encodes as "TQ==": 0x4D0000 >> 18 is 19 ('T') and the
    // next six bits are 16 ('Q').
    if (i < bytes.size()) {
        uint32_t v = uint32_t(bytes[i]) << 16;
        if (i + 1 < bytes.size()) {
            v |= uint32_t(bytes[i + 1]) << 8;
        }
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kBase64Alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::vector<uint8_t>> Base64Decode(const std::string& text) {
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    int padding = 0;
    for (char c : text) {
        if (IsSpace(c)) {
            continue;
        }
        if (c == '=') {
            ++padding;
            continue;
        }
        int v = Base64Value(c);
        if (v < 0 || padding > 0) {
            return std::nullopt; // a foreign character, or data after the padding
        }
        // Bits pushed off the top of acc have already been emitted. A byte is taken whenever at
        // least 8 bits wait, so "TQ" gives (19<<6|16)>>4 = 77 (0x4D) with 4 bits left over.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
        }
    }
    // Two or four leftover bits are the filler of the last group, while six mean a lone character
    // that cannot form a byte. Empty text decodes to an empty vector.
    if (padding > 2 || bits >= 6) {
        return std::nullopt;
    }
    return out;
}
