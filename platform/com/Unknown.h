#pragma once

#include "platform/com/Guid.h"
#include "platform/com/HResult.h"

#include <cstdint>

// Every interface of the object model names its identifier as `static constexpr GUID kIid`.
template <typename T> constexpr const GUID& IidOf() {
    return T::kIid;
}

// The root of every interface: reference counting and asking for other interfaces.
// Objects delete themselves when their count drops to zero; nobody deletes through an
// interface pointer, hence the protected destructor.
class IUnknown {
public:
    static constexpr GUID kIid = MakeGuid("6663FC44-11B4-44FD-A3C0-3D807FC41E9B");

    // On success *out holds the interface with one reference added; on failure it is null
    // (E_NOINTERFACE, or E_POINTER when out is null).
    virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

// Makes instances of one class; handed out by a library's DllGetClassObject.
class IClassFactory : public IUnknown {
public:
    static constexpr GUID kIid = MakeGuid("E8002451-05B1-438C-AFAE-F644BF018E37");

    // `outer` non-null asks for an aggregated object (then iid must be IUnknown).
    virtual HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) = 0;
    // Keeps the library loaded while locked (counted).
    virtual HRESULT LockServer(bool lock) = 0;
};
