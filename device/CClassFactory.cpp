/*
 * Implements the single class object: its AddRef, Release and LockServer all move the library's
 * lock count through CModule, and CreateInstance passes every request to CMediaServer with no
 * extra argument.
 */
#include "device/CClassFactory.h"

#include "device/CMediaServer.h"
#include "device/CModule.h"
#include "platform/com/ComObject.h"

CClassFactory& CClassFactory::Instance() {
    static CClassFactory factory;
    return factory;
}

HRESULT CClassFactory::QueryInterface(const GUID& iid, void** out) {
    return QueryComInterface<IClassFactory>(this, iid, out);
}

uint32_t CClassFactory::AddRef() {
    CModule::Lock();
    return 2; // cached object: the count is not meaningful
}

// Each Release undoes the lock of an earlier AddRef, so the lock count returns to where it
// started.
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
