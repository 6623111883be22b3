/*
 * Declares the registrar service as a ComObject exposing the registrar interface and the event
 * source, with IDispatch reached through QueryExtraInterface. The constructor and destructor are
 * private, so instances come from Create and are destroyed through the reference count.
 */
#pragma once

#include "device/CEventSinkHolder.h"
#include "device/IRecieverRegistrarService.h"
#include "platform/com/ComObject.h"
#include "platform/com/IUPnPEventSource.h"

// The media receiver registrar: grants every device; keeps no state of its own.
class CRecieverRegistrarService final
    : public ComObject<CRecieverRegistrarService, IRecieverRegistrarService, IUPnPEventSource> {
public:
    // Returns a new instance already held by a ComPtr; its constructor takes a module lock.
    static ComPtr<CRecieverRegistrarService> Create();

    // IDispatch shares its vtable with the service interface, which extends it.
    void* QueryExtraInterface(const GUID& iid) {
        return iid == IDispatch::kIid ? static_cast<IDispatch*>(this) : nullptr;
    }

    const InterfaceInfo* GetTypeInfo() override;
    HRESULT GetIDsOfNames(const std::string& name, DISPID* dispid) override;
    HRESULT Invoke(DISPID dispid, InvokeKind kind, std::vector<Variant>& args,
                   Variant* result) override;

    HRESULT IsAuthorized(const std::string& DeviceID, int32_t* Result) override;
    HRESULT IsValidated(const std::string& DeviceID, int32_t* Result) override;
    HRESULT RegisterDevice(const std::vector<uint8_t>& RegistrationReqMsg,
                           std::vector<uint8_t>* RegistrationResMsg) override;

    HRESULT Advise(IUnknown* subscriber) override;
    HRESULT Unadvise(IUnknown* subscriber) override;

    // True while a subscriber's sink is held, that is after a successful Advise and before
    // Unadvise.
    bool HasEventSink() const { return eventSink.HasSink(); }

private:
    CRecieverRegistrarService();
    ~CRecieverRegistrarService() override;

    // Holds at most one subscriber; a second Advise replaces the first.
    CEventSinkHolder eventSink;
};
