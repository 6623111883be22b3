/*
 * Implements the registrar service over the RecieverRegistrarServiceInfo table: Invoke lets
 * ResolveInvoke handle the dispid and arguments first and stops on its failure, then routes
 * dispids 1 and 2 to the two grant checks and 3 to RegisterDevice. Each instance holds a module
 * lock for its lifetime, and subscriptions go to a single-sink holder.
 */
#include "device/CRecieverRegistrarService.h"

#include "device/CModule.h"
#include "device/OVDeviceLib.h"

ComPtr<CRecieverRegistrarService> CRecieverRegistrarService::Create() {
    return ComPtr<CRecieverRegistrarService>(new CRecieverRegistrarService());
}

CRecieverRegistrarService::CRecieverRegistrarService() {
    CModule::Lock();
}

CRecieverRegistrarService::~CRecieverRegistrarService() {
    CModule::Unlock();
}

const InterfaceInfo* CRecieverRegistrarService::GetTypeInfo() {
    return &RecieverRegistrarServiceInfo();
}

HRESULT CRecieverRegistrarService::GetIDsOfNames(const std::string& name, DISPID* dispid) {
    return LookUpDispId(RecieverRegistrarServiceInfo(), name, dispid);
}

HRESULT CRecieverRegistrarService::Invoke(DISPID dispid, InvokeKind kind,
                                          std::vector<Variant>& args, Variant* result) {
    HRESULT hr = ResolveInvoke(RecieverRegistrarServiceInfo(), dispid, kind, args, result, nullptr);
    if (FAILED(hr)) {
        return hr;
    }
    switch (dispid) {
    case 1:
    case 2: {
        int32_t granted = 0;
        // args[0] carries the DeviceID for both checks.
        hr = dispid == 1 ? IsAuthorized(*args[0].AsString(), &granted)
                         : IsValidated(*args[0].AsString(), &granted);
        // The granted flag is written back into the second argument, which is the out-parameter.
        args[1] = Variant(granted);
        return hr;
    }
    case 3: {
        std::vector<uint8_t> response;
        // No response message is written, so the out-argument stays empty.
        return RegisterDevice(*args[0].AsBytes(), &response);
    }
    default:
        // Property reads and any other dispid that passed ResolveInvoke return S_OK and leave
        // result untouched.
        return S_OK; // the properties: no value
    }
}

// Grants any device id; only a null Result fails, with E_POINTER.
HRESULT CRecieverRegistrarService::IsAuthorized(const std::string& /*DeviceID*/, int32_t* Result) {
    if (Result == nullptr) {
        return E_POINTER;
    }
    *Result = 1;
    return S_OK;
}

HRESULT CRecieverRegistrarService::IsValidated(const std::string& /*DeviceID*/, int32_t* Result) {
    if (Result == nullptr) {
        return E_POINTER;
    }
    *Result = 1;
    return S_OK;
}

HRESULT
CRecieverRegistrarService::RegisterDevice(const std::vector<uint8_t>& /*RegistrationReqMsg*/,
                                          std::vector<uint8_t>* /*RegistrationResMsg*/) {
    // The request is ignored and S_OK returned without writing a response.
    return S_OK;
}

HRESULT CRecieverRegistrarService::Advise(IUnknown* subscriber) {
    return eventSink.Advise(subscriber);
}

// The subscriber is not examined; any Unadvise drops the one sink.
HRESULT CRecieverRegistrarService::Unadvise(IUnknown* /*subscriber*/) {
    return eventSink.Unadvise();
}
