#pragma once

#include "platform/com/Unknown.h"

#include <string>

// Facts about the control point behind the current action; the device host passes such
// an object ahead of Browse's declared arguments. "RemoteAddress" is the control point's
// IPv4 address in dotted form; "UserAgent" its HTTP User-Agent, present when it sent one.
inline constexpr const char* kRemoteAddressValue = "RemoteAddress";
inline constexpr const char* kUserAgentValue = "UserAgent";
class IUPnPRemoteEndpointInfo : public IUnknown {
public:
    static constexpr GUID kIid = MakeGuid("43289E04-BD45-4997-83DB-77C3594C974B");

    // E_INVALIDARG when the value is unknown (then *value is left as it was).
    virtual HRESULT GetStringValue(const std::string& name, std::string* value) = 0;
};
