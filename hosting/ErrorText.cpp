/*
 * Turns failure codes into readable text. It asks UPnPHostErrorText first, then looks in a fixed
 * table of common COM codes. FailureMessage joins the text to a message prefix and trims the
 * result.
 */
#include "hosting/ErrorText.h"

#include "platform/upnp/UPnPRegistrar.h"

namespace {

struct CodeText {
    HRESULT code;
    const char* text;
};

// Searched in order, and the first equal code wins. Codes that are not listed give empty text.
constexpr CodeText kTexts[] = {
    {E_NOTIMPL, "Not implemented"},
    {E_NOINTERFACE, "No such interface supported"},
    {E_POINTER, "Invalid pointer"},
    {E_ABORT, "Operation aborted"},
    {E_FAIL, "Unspecified error"},
    {E_UNEXPECTED, "Catastrophic failure"},
    {E_ACCESSDENIED, "Access is denied."},
    {E_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {E_INVALIDARG, "The parameter is incorrect."},
    {CLASS_E_NOAGGREGATION, "Class does not support aggregation (or class object is remote)"},
    {CLASS_E_CLASSNOTAVAILABLE, "ClassFactory cannot supply requested class"},
    {REGDB_E_CLASSNOTREG, "Class not registered"},
    {CO_E_DLLNOTFOUND, "The library of the class could not be loaded."},
    {CO_E_ERRORINDLL, "The library of the class has no class factory."},
    {RPC_E_DISCONNECTED, "The object invoked has disconnected from its clients."},
    {RPC_E_TIMEOUT, "This operation returned because the timeout period expired."},
};

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    // An empty or all-whitespace string makes b npos and yields an empty result.
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

} // namespace

std::string SystemErrorText(HRESULT hr) {
    // Texts from the UPnP host take precedence over the table below.
    if (const char* text = UPnPHostErrorText(hr)) {
        return text;
    }
    for (const CodeText& c : kTexts) {
        if (c.code == hr) {
            return c.text;
        }
    }
    return {};
}

std::string FailureMessage(const std::string& prefix, HRESULT hr) {
    // With an unlisted code the text is empty, so trimming removes the prefix's final line break.
    // With a listed code, the line break stays between the prefix and the text.
    return Trim(prefix + SystemErrorText(hr));
}
