#pragma once

// COM at the window's boundary with WebView2: owned references, handler
// objects made from functions, texts that COM allocated, and the thread's
// apartment.

#include <windows.h>

#include <atomic>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "core/log.h"
#include "shell/win32/win32_text.h"

namespace zorvik::shell::win32 {

// An owned reference to a COM object.
template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(const ComPtr& other) : pointer_(other.pointer_) {
        if (pointer_ != nullptr) pointer_->AddRef();
    }
    ComPtr(ComPtr&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(pointer_, other.pointer_);
        return *this;
    }
    ~ComPtr() { reset(); }

    // Takes over a reference the caller owns.
    static ComPtr adopt(T* pointer) {
        ComPtr owned;
        owned.pointer_ = pointer;
        return owned;
    }
    // Adds a reference of its own.
    static ComPtr share(T* pointer) {
        if (pointer != nullptr) pointer->AddRef();
        return adopt(pointer);
    }

    T* get() const { return pointer_; }
    T* operator->() const { return pointer_; }
    explicit operator bool() const { return pointer_ != nullptr; }

    // For out-parameters: releases the current object first.
    T** put() {
        reset();
        return &pointer_;
    }
    void reset() {
        if (T* pointer = std::exchange(pointer_, nullptr)) pointer->Release();
    }

    // The same object's interface U, or null when it has none.
    template <typename U>
    ComPtr<U> query() const {
        ComPtr<U> result;
        if (pointer_ != nullptr) pointer_->QueryInterface(U::iid, reinterpret_cast<void**>(result.put()));
        return result;
    }

private:
    T* pointer_ = nullptr;
};

// IUnknown for an object implementing `Interface` and, through it, its bases
// `Bases`. Made with one reference, which the first ComPtr adopts; the
// object deletes itself when the last one goes.
template <typename Interface, typename... Bases>
class ComObject : public Interface {
public:
    virtual ~ComObject() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (iid == IID_IUnknown || iid == Interface::iid || ((iid == Bases::iid) || ...)) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++count_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --count_;
        if (left == 0) delete this;
        return left;
    }

private:
    std::atomic<ULONG> count_{1};
};

// A COM object implementing one WebView2 handler interface (an Invoke with
// two parameters) by a function. WebView2 keeps its own references.
template <typename Interface, typename First, typename Second>
class Handler final : public ComObject<Interface> {
public:
    using Function = std::function<HRESULT(First, Second)>;

    static ComPtr<Interface> make(Function function) {
        // Owned by its reference count from here on; Release deletes it.
        return ComPtr<Interface>::adopt(new Handler(std::move(function)));
    }

    // Exceptions must not cross into the runtime's code.
    HRESULT STDMETHODCALLTYPE Invoke(First first, Second second) override {
        try {
            return function_(first, second);
        } catch (const std::exception& e) {
            logf("window: a WebView2 handler failed: %s", e.what());
        } catch (...) {
            logf("window: a WebView2 handler failed");
        }
        return E_FAIL;
    }

private:
    explicit Handler(Function function) : function_(std::move(function)) {}

    Function function_;
};

// A text that COM allocated for the caller.
class CoTaskText {
public:
    CoTaskText() = default;
    CoTaskText(const CoTaskText&) = delete;
    CoTaskText& operator=(const CoTaskText&) = delete;
    ~CoTaskText() { CoTaskMemFree(text_); }

    LPWSTR* put() { return &text_; }
    std::string utf8() const { return narrow(text_); }

private:
    LPWSTR text_ = nullptr;
};

// The main thread's COM apartment; WebView2 requires a single-threaded one.
class ComApartment {
public:
    ComApartment() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    ~ComApartment() {
        if (SUCCEEDED(result_)) CoUninitialize();
    }
    HRESULT result() const { return result_; }

private:
    HRESULT result_;
};

}  // namespace zorvik::shell::win32
