#include "device/CClassFactory.h"

#include "device/CMediaServer.h"
#include "device/CModule.h"

CClassFactory& CClassFactory::Instance() {
    static CClassFactory factory;
    return factory;
}

HRESULT CClassFactory::QueryInterface(const GUID& iid, void** out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    if (iid == IUnknown::kIid || iid == IClassFactory::kIid) {
        *out = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

uint32_t CClassFactory::AddRef() {
    CModule::Lock();
    return 2; // cached object: the count is not meaningful
}

uint32_t CClassFactory::Release() {
    CModule::Unlock();
    return 1;
}

HRESULT CClassFactory::CreateInstance(IUnknown* outer, const GUID& iid, void** out) {
    return CMediaServer::CreateInstance(outer, iid, out, nullptr);
}

HRESULT CClassFactory::LockServer(bool lock) {
    if (lock) {
        CModule::Lock();
    } else {
        CModule::Unlock();
    }
    return S_OK;
}
