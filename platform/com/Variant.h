#pragma once

#include "platform/com/ComPtr.h"
#include "platform/com/HResult.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// The value types that cross a dispatch interface. Strings are UTF-8.
enum class VarType {
    Empty,   // nothing written (an out-argument the callee left alone, "no value")
    String,  // UPnP "string"
    Int32,   // UPnP "i4"
    UInt32,  // UPnP "ui4"
    Bool,    // UPnP "boolean"
    Bytes,   // UPnP "bin.base64": a byte message
    Unknown, // an object (the remote-endpoint object ahead of Browse's arguments)
};

// The UPnP data type name of a value type ("string", "i4", "ui4", "boolean",
// "bin.base64"); empty for Empty and Unknown, which have none.
const char* UpnpDataType(VarType type);

// One argument or result of a dispatch call.
class Variant {
public:
    Variant() = default;
    Variant(std::string s) : value_(std::move(s)) {}
    Variant(const char* s) : value_(std::string(s)) {}
    Variant(int32_t v) : value_(v) {}
    Variant(uint32_t v) : value_(v) {}
    Variant(bool v) : value_(v) {}
    Variant(std::vector<uint8_t> bytes) : value_(std::move(bytes)) {}
    Variant(ComPtr<IUnknown> object) : value_(std::move(object)) {}
    // A raw pointer would silently become a bool; objects go in as ComPtr<IUnknown>.
    Variant(const void*) = delete;

    VarType Type() const;
    bool IsEmpty() const { return Type() == VarType::Empty; }

    // Typed access; null when the value has another type.
    const std::string* AsString() const { return std::get_if<std::string>(&value_); }
    const int32_t* AsInt32() const { return std::get_if<int32_t>(&value_); }
    const uint32_t* AsUInt32() const { return std::get_if<uint32_t>(&value_); }
    const bool* AsBool() const { return std::get_if<bool>(&value_); }
    const std::vector<uint8_t>* AsBytes() const {
        return std::get_if<std::vector<uint8_t>>(&value_);
    }
    IUnknown* AsUnknown() const {
        const ComPtr<IUnknown>* p = std::get_if<ComPtr<IUnknown>>(&value_);
        return p != nullptr ? p->Get() : nullptr;
    }

    // The value as UPnP writes it on the wire: decimal numbers, "1"/"0" for booleans,
    // base64 for bytes, "" for Empty and objects.
    std::string ToText() const;
    // Reads wire text as `type`; nullopt when the text is not a value of that type
    // (numbers out of range, a boolean other than 0/1/true/false/yes/no, bad base64).
    static std::optional<Variant> FromText(VarType type, const std::string& text);

    friend bool operator==(const Variant& a, const Variant& b) = default;

private:
    std::variant<std::monostate, std::string, int32_t, uint32_t, bool, std::vector<uint8_t>,
                 ComPtr<IUnknown>>
        value_;
};

std::string Base64Encode(const std::vector<uint8_t>& bytes);
std::optional<std::vector<uint8_t>> Base64Decode(const std::string& text);
