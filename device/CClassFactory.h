#pragma once

#include "platform/com/Unknown.h"

// The cached class object of MediaServer: one per library, never deleted; its references
// and LockServer calls count in the library's lock count.
class CClassFactory final : public IClassFactory {
public:
    static CClassFactory& Instance();

    HRESULT QueryInterface(const GUID& iid, void** out) override;
    uint32_t AddRef() override;
    uint32_t Release() override;
    HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) override;
    HRESULT LockServer(bool lock) override;

private:
    CClassFactory() = default;
    ~CClassFactory() override = default;
};
