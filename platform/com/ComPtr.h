#pragma once

#include "platform/com/Unknown.h"

#include <utility>

// Owning pointer to an interface: AddRef on copy, Release on destruction and reset.
// The only place where Release is called by hand.
template <typename T> class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Takes a new reference to `p`.
    explicit ComPtr(T* p) : p_(p) {
        if (p_ != nullptr) {
            p_->AddRef();
        }
    }
    ComPtr(const ComPtr& other) : ComPtr(other.p_) {}
    ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    template <typename U> ComPtr(const ComPtr<U>& other) : ComPtr(static_cast<T*>(other.Get())) {}
    ~ComPtr() { Reset(); }

    ComPtr& operator=(const ComPtr& other) {
        if (this != &other) {
            ComPtr(other).Swap(*this);
        }
        return *this;
    }
    ComPtr& operator=(ComPtr&& other) noexcept {
        if (this != &other) {
            Reset();
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    ComPtr& operator=(std::nullptr_t) {
        Reset();
        return *this;
    }

    T* Get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }

    // Takes over a reference the caller already owns (no AddRef).
    void Attach(T* p) {
        Reset();
        p_ = p;
    }
    // Gives up the reference without releasing it; the caller now owns it.
    T* Detach() { return std::exchange(p_, nullptr); }
    void Reset() {
        if (T* p = std::exchange(p_, nullptr)) {
            p->Release();
        }
    }
    void Swap(ComPtr& other) noexcept { std::swap(p_, other.p_); }

    // Releases what is held and returns the slot for an out-argument that hands over
    // one reference (QueryInterface, factories).
    T** ReleaseAndGetAddressOf() {
        Reset();
        return &p_;
    }
    void** ReleaseAndGetVoidAddress() {
        Reset();
        return reinterpret_cast<void**>(&p_);
    }

    // Asks for interface U; an empty pointer when the object lacks it or this is empty.
    template <typename U> ComPtr<U> As() const {
        ComPtr<U> out;
        if (p_ != nullptr) {
            p_->QueryInterface(IidOf<U>(), out.ReleaseAndGetVoidAddress());
        }
        return out;
    }
    template <typename U> HRESULT As(ComPtr<U>* out) const {
        if (out == nullptr) {
            return E_POINTER;
        }
        if (p_ == nullptr) {
            out->Reset();
            return E_POINTER;
        }
        return p_->QueryInterface(IidOf<U>(), out->ReleaseAndGetVoidAddress());
    }

    // Hands a new reference to an out-argument of an interface method.
    HRESULT CopyTo(T** out) const {
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = p_;
        if (p_ != nullptr) {
            p_->AddRef();
        }
        return S_OK;
    }

    friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.p_ == b.p_; }
    friend bool operator==(const ComPtr& a, std::nullptr_t) { return a.p_ == nullptr; }

private:
    T* p_ = nullptr;
};

// Takes over a reference that the caller owns (the result of a factory).
template <typename T> ComPtr<T> AttachComPtr(T* p) {
    ComPtr<T> out;
    out.Attach(p);
    return out;
}
