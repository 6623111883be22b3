#pragma once

#include "platform/com/HResult.h"

#include <optional>

// A service method that fails with a UPnP error of its own (such as ContentDirectory's 701
// "No such object") returns the result UPnPActionError(code); the device host sends the code
// with its standard description as the SOAP fault. The result alone carries it, so it
// crosses from a device library into the host unchanged. Codes 600 to 899 map onto
// kUPnPActionErrorBase + (code - 600), apart from every other result code in use.
inline constexpr int kUPnPActionErrorFirst = 600;
inline constexpr int kUPnPActionErrorLast = 899;
inline constexpr uint32_t kUPnPActionErrorBase = 0x80040500u;

// The result for `code` (600..899); E_INVALIDARG for any other code.
HRESULT UPnPActionError(int code);

// The UPnP code a result carries, when it is one of the range above.
std::optional<int> UPnPActionErrorCode(HRESULT hr);

// The standard description of a code (UPnP Device Architecture and the AV services);
// "Action Failed" for a code without one.
const char* UPnPActionErrorText(int code);
