#pragma once

#include "platform/com/HResult.h"

#include <string>

// The system's text for a failure code; empty when it has none.
std::string SystemErrorText(HRESULT hr);

// `prefix` (which ends in a line break) followed by the system's text for `hr`, the whole
// trimmed of leading and trailing white space: with no text for the code, the prefix alone
// without its line break.
std::string FailureMessage(const std::string& prefix, HRESULT hr);
