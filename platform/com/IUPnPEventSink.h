#pragma once

#include "platform/com/Dispatch.h"

#include <cstdint>

// The device host's side of eventing: a service reports which of its evented state
// variables changed; the host then reads those properties and notifies subscribers.
class IUPnPEventSink : public IUnknown {
public:
    static constexpr GUID kIid = MakeGuid("A21294BE-7CA9-4DBA-9559-9A2A7A037BC1");

    virtual HRESULT OnStateChanged(uint32_t count, const DISPID* dispids) = 0;
};
