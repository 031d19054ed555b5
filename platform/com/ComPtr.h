// ComPtr: the one owning handle for COM interface pointers. It adds a
// reference when it takes a pointer and releases it when reset or destroyed.
#pragma once

#include <utility>

#include "platform/com/ComBase.h"

template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Takes a new reference on p.
    ComPtr(T* p) : p_(p) { AddRefIf(); }
    ComPtr(const ComPtr& other) : p_(other.p_) { AddRefIf(); }
    ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ~ComPtr() { Reset(); }

    ComPtr& operator=(const ComPtr& other)
    {
        ComPtr(other).Swap(*this);
        return *this;
    }
    ComPtr& operator=(ComPtr&& other) noexcept
    {
        ComPtr(std::move(other)).Swap(*this);
        return *this;
    }
    ComPtr& operator=(T* p)
    {
        ComPtr(p).Swap(*this);
        return *this;
    }
    ComPtr& operator=(std::nullptr_t)
    {
        Reset();
        return *this;
    }

    // Takes over a reference the caller already owns (no AddRef).
    static ComPtr Adopt(T* p)
    {
        ComPtr result;
        result.p_ = p;
        return result;
    }

    void Reset()
    {
        if (T* p = std::exchange(p_, nullptr))
            p->Release();
    }
    // Hands the reference to the caller.
    T* Detach() { return std::exchange(p_, nullptr); }
    // Releases what is held and returns the slot for an out-parameter.
    T** ReleaseAndGetAddressOf()
    {
        Reset();
        return &p_;
    }
    void Swap(ComPtr& other) noexcept { std::swap(p_, other.p_); }

    T* Get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    bool operator==(const T* p) const { return p_ == p; }
    bool operator!=(const T* p) const { return p_ != p; }

    // Queries the held object for another interface.
    template <typename U>
    HRESULT As(ComPtr<U>* out) const
    {
        if (!p_)
            return E_POINTER;
        return p_->QueryInterface(InterfaceId<U>::value(), reinterpret_cast<void**>(out->ReleaseAndGetAddressOf()));
    }
    template <typename U>
    ComPtr<U> As() const
    {
        ComPtr<U> out;
        As(&out);
        return out;
    }

private:
    void AddRefIf()
    {
        if (p_)
            p_->AddRef();
    }
    T* p_ = nullptr;
};
