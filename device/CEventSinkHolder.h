#pragma once

#include "platform/com/ComPtr.h"
#include "platform/com/IUPnPEventSink.h"

#include <vector>

// A service's one subscriber: the device host's sink, as Advise and Unadvise set it.
class CEventSinkHolder {
public:
    // Asks `subscriber` for IUPnPEventSink and keeps it (replacing an earlier one); when it
    // lacks the interface the holder is emptied and that failure returned.
    HRESULT Advise(IUnknown* subscriber);
    // Drops the sink; the argument is not examined.
    HRESULT Unadvise();
    // Tells the sink, if any, which state variables changed.
    void Notify(const std::vector<DISPID>& dispids);
    bool HasSink() const { return static_cast<bool>(sink_); }

private:
    ComPtr<IUPnPEventSink> sink_;
};
