#pragma once

#include "platform/com/Unknown.h"

// Implemented by a service object: the device host subscribes with an object that offers
// IUPnPEventSink, and unsubscribes when it stops listening.
class IUPnPEventSource : public IUnknown {
public:
    static constexpr GUID kIid = MakeGuid("BAE59762-8E77-4A32-9609-7CAE8EB60450");

    virtual HRESULT Advise(IUnknown* subscriber) = 0;
    virtual HRESULT Unadvise(IUnknown* subscriber) = 0;
};
