#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// A 128-bit class or interface identifier in the usual 8-4-4-4-12 field layout.
struct GUID {
    uint32_t Data1 = 0;
    uint16_t Data2 = 0;
    uint16_t Data3 = 0;
    uint8_t Data4[8] = {};

    friend constexpr bool operator==(const GUID& a, const GUID& b) {
        if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) {
            return false;
        }
        for (int i = 0; i < 8; ++i) {
            if (a.Data4[i] != b.Data4[i]) {
                return false;
            }
        }
        return true;
    }
};

namespace guid_detail {
constexpr int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Parses "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", with or without braces.
constexpr std::optional<GUID> Parse(std::string_view text) {
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, 36);
    }
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
        text[23] != '-') {
        return std::nullopt;
    }
    uint8_t bytes[16] = {};
    size_t pos = 0;
    for (int i = 0; i < 16; ++i) {
        if (text[pos] == '-') {
            ++pos;
        }
        int hi = HexValue(text[pos]);
        int lo = HexValue(text[pos + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
        pos += 2;
    }
    GUID g;
    g.Data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) |
              uint32_t(bytes[3]);
    g.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    g.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) {
        g.Data4[i] = bytes[8 + i];
    }
    return g;
}
} // namespace guid_detail

// A GUID from its text form at compile time: MakeGuid("34FAA57C-7A55-4BB1-9C01-629032477F65").
consteval GUID MakeGuid(const char* text) {
    std::optional<GUID> g = guid_detail::Parse(std::string_view(text));
    if (!g) {
        throw "malformed GUID literal"; // a compile-time error in a consteval context
    }
    return *g;
}

// The same at run time; nullopt for anything but the 36 (or braced 38) character form.
inline std::optional<GUID> ParseGuid(std::string_view text) {
    return guid_detail::Parse(text);
}

// "{34FAA57C-7A55-4BB1-9C01-629032477F65}": upper-case hex in braces.
std::string GuidToString(const GUID& g);

inline constexpr GUID GUID_NULL{};

template <> struct std::hash<GUID> {
    size_t operator()(const GUID& g) const noexcept {
        size_t h = g.Data1;
        h = h * 31 + g.Data2;
        h = h * 31 + g.Data3;
        for (uint8_t b : g.Data4) {
            h = h * 31 + b;
        }
        return h;
    }
};
