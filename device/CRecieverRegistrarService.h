#pragma once

#include "device/CEventSinkHolder.h"
#include "device/IRecieverRegistrarService.h"
#include "platform/com/IUPnPEventSource.h"
#include "platform/com/RefCount.h"

// The media receiver registrar: grants every device; keeps no state of its own.
class CRecieverRegistrarService final : public IRecieverRegistrarService, public IUPnPEventSource {
public:
    static ComPtr<CRecieverRegistrarService> Create();

    HRESULT QueryInterface(const GUID& iid, void** out) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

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

    bool HasEventSink() const { return eventSink.HasSink(); }

private:
    CRecieverRegistrarService();
    ~CRecieverRegistrarService() override;

    RefCount refs_;
    CEventSinkHolder eventSink;
};
