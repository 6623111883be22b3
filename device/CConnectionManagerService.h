/*
 * Declares the ConnectionManager COM object, which can only be made through Create because its
 * constructor and destructor are private, so its life is ruled by its reference count. It answers
 * for the service interface, for IDispatch through QueryExtraInterface, and for IUPnPEventSource,
 * and HasEventSink reports whether a subscriber is attached.
 */
#pragma once

#include "device/CEventSinkHolder.h"
#include "device/IConnectionManagerService.h"
#include "platform/com/ComObject.h"
#include "platform/com/IUPnPEventSource.h"

// The ConnectionManager service: fixed, well-formed answers and no state of its own.
class CConnectionManagerService final
    : public ComObject<CConnectionManagerService, IConnectionManagerService, IUPnPEventSource> {
public:
    // Returns the new object already held in a ComPtr, so the caller's first reference is owned by
    // that pointer.
    static ComPtr<CConnectionManagerService> Create();

    // IDispatch shares its vtable with the service interface, which extends it.
    void* QueryExtraInterface(const GUID& iid) {
        return iid == IDispatch::kIid ? static_cast<IDispatch*>(this) : nullptr;
    }

    const InterfaceInfo* GetTypeInfo() override;
    HRESULT GetIDsOfNames(const std::string& name, DISPID* dispid) override;
    HRESULT Invoke(DISPID dispid, InvokeKind kind, std::vector<Variant>& args,
                   Variant* result) override;

    HRESULT GetCurrentConnectionIDs(std::string* ConnectionIDs) override;
    HRESULT GetProtocolInfo(std::string* Source, std::string* Sink) override;
    HRESULT GetCurrentConnectionInfo(int32_t ConnectionID, int32_t* RcsID, int32_t* AVTransportID,
                                     std::string* ProtocolInfo, std::string* PeerConnectionManager,
                                     int32_t* PeerConnectionID, std::string* Direction,
                                     std::string* Status) override;

    HRESULT Advise(IUnknown* subscriber) override;
    HRESULT Unadvise(IUnknown* subscriber) override;

    bool HasEventSink() const { return eventSink.HasSink(); }

private:
    CConnectionManagerService();
    ~CConnectionManagerService() override;

    // Holds the subscriber registered by Advise; Unadvise clears it without looking at its
    // argument.
    CEventSinkHolder eventSink;
};
