#pragma once

#include "platform/com/RefCount.h"
#include "platform/com/Unknown.h"

// The pointer to `Interface` or one of `Rest` in `self` whose id is `iid`; null if none.
template <typename Interface, typename... Rest, typename T>
void* FindComInterface(T* self, const GUID& iid) {
    if (iid == Interface::kIid) {
        return static_cast<Interface*>(self);
    }
    if constexpr (sizeof...(Rest) == 0) {
        return nullptr;
    } else {
        return FindComInterface<Rest...>(self, iid);
    }
}

// QueryInterface for an object offering `First, Rest...`. IUnknown is answered with the
// first interface's pointer, so the object has one identity however it is asked.
template <typename First, typename... Rest, typename T>
HRESULT QueryComInterface(T* self, const GUID& iid, void** out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = iid == IUnknown::kIid ? static_cast<First*>(self)
                                 : FindComInterface<First, Rest...>(self, iid);
    if (*out == nullptr) {
        return E_NOINTERFACE;
    }
    self->AddRef();
    return S_OK;
}

// The IUnknown of an ordinary object: it implements `First, Rest...`, counts its
// references atomically and deletes itself when the count drops to zero.
//
//     class CThing final : public ComObject<CThing, IThing, IOther> { ... };
//
// A class that answers further ids declares a public `void* QueryExtraInterface(const GUID&)`
// returning the pointer or null (e.g. IDispatch, which shares its vtable with a service
// interface derived from it and so cannot be listed as a base of its own).
template <typename Derived, typename First, typename... Rest>
class ComObject : public First, public Rest... {
public:
    HRESULT QueryInterface(const GUID& iid, void** out) override {
        HRESULT hr = QueryComInterface<First, Rest...>(this, iid, out);
        if (hr != E_NOINTERFACE) {
            return hr;
        }
        *out = static_cast<Derived*>(this)->QueryExtraInterface(iid);
        if (*out == nullptr) {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    uint32_t AddRef() override { return refs_.Increment(); }
    uint32_t Release() override {
        uint32_t n = refs_.Decrement();
        if (n == 0) {
            delete this; // the destructor is virtual: Derived's runs
        }
        return n;
    }

    // Derived classes hide this to answer further ids.
    void* QueryExtraInterface(const GUID&) { return nullptr; }

protected:
    ComObject() = default;
    ~ComObject() override = default;

    uint32_t RefCountValue() const { return refs_.Value(); }

private:
    RefCount refs_;
};
