/*
 * Keeps at most one IUPnPEventSink: Advise empties the holder before asking, so a null subscriber
 * or a failed query leaves no sink, and Notify passes the changed dispids to whatever sink is
 * held.
 */
#include "device/CEventSinkHolder.h"

HRESULT CEventSinkHolder::Advise(IUnknown* subscriber) {
    sink_.Reset();
    if (subscriber == nullptr) {
        return E_POINTER;
    }
    return subscriber->QueryInterface(IUPnPEventSink::kIid, sink_.ReleaseAndGetVoidAddress());
}

HRESULT CEventSinkHolder::Unadvise() {
    sink_.Reset();
    return S_OK;
}

void CEventSinkHolder::Notify(const std::vector<DISPID>& dispids) {
    if (sink_) {
        // Held across the call: the sink may unsubscribe while being told.
        ComPtr<IUPnPEventSink> sink = sink_;
        sink->OnStateChanged(static_cast<uint32_t>(dispids.size()), dispids.data());
    }
}
