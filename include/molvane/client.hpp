// Molvane for C++ clients: owners and helpers over <molvane/molvane.h>,
// header-only.
//
//   molvane::Runtime runtime;                   // CoInitializeEx .. CoUninitialize
//   molvane::Ptr<IConveyor> conveyor;
//   HRESULT hr = molvane::Create(u"Molvane.Conveyor", IID_IConveyor, conveyor);
//
//   struct Progress : molvane::ConveyorEvents {
//       void OnProgress(LONG code, LONG total, LONG soFar) override { ... }
//   } progress;
//   molvane::Connection events;                 // declared after the listener
//   hr = events.Connect(conveyor.get(), DIID__IConveyorEvents, &progress);
//
//   molvane::Ptr<IRemote> remote;              // the second class, alike
//   hr = molvane::Create(u"Molvane.Remote", IID_IRemote, remote);
//   struct RemoteProgress : molvane::RemoteEvents { ... };
//
//   std::optional<molvane::Bstr> url = molvane::Bstr::FromUtf8(text);
//   int status = 0;
//   hr = conveyor->DownloadFile(*url, path, nullptr, nullptr, &status);
//   if (FAILED(hr)) std::puts(molvane::ErrorText(hr).c_str());
#pragma once

#include <atomic>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "molvane.h"

namespace molvane {

// ---- UTF-8 and UTF-16 ----

namespace detail {

// Into out, over the platform's codec; false for text that is not
// well-formed (a lone surrogate is U+FFFD instead when replace is set).
inline bool Utf16FromUtf8(std::string_view in, std::u16string& out)
{
    out.assign(in.size(), u'\0');  // no text takes more units than bytes
    std::size_t length = 0;
    if (!MvUtf16FromUtf8(in.data(), in.size(), out.data(), out.size(), &length)) return false;
    out.resize(length);
    return true;
}

inline bool Utf8FromUtf16(std::u16string_view in, bool replace, std::string& out)
{
    out.assign(in.size() * 3, '\0');  // no unit takes more than three bytes
    std::size_t length = 0;
    if (!MvUtf8FromUtf16(in.data(), in.size(), replace, out.data(), out.size(), &length)) return false;
    out.resize(length);
    return true;
}

}  // namespace detail

// Strict conversions: a sequence that is not UTF-8 (a stray or missing
// continuation byte, an overlong form, a surrogate, a value past U+10FFFF)
// or a lone surrogate in UTF-16 gives nullopt, never a changed string.
inline std::optional<std::u16string> Utf16FromUtf8(std::string_view in)
{
    std::u16string out;
    if (!detail::Utf16FromUtf8(in, out)) return std::nullopt;
    return out;
}

inline std::optional<std::string> Utf8FromUtf16(std::u16string_view in)
{
    std::string out;
    if (!detail::Utf8FromUtf16(in, false, out)) return std::nullopt;
    return out;
}

// ---- an owning automation string ----

// Owns one BSTR. Passes as a BSTR argument as it is; Out() takes a
// result. The text is overwritten before it is freed: arguments may be
// passwords.
class Bstr {
public:
    Bstr() = default;
    // Throws std::bad_alloc when there is no memory for the copy.
    explicit Bstr(std::u16string_view text)
        : m_s(SysAllocStringLen(text.data(), static_cast<UINT>(text.size())))
    {
        if (!m_s) throw std::bad_alloc();
    }
    // nullopt when text is not UTF-8.
    static std::optional<Bstr> FromUtf8(std::string_view text)
    {
        std::optional<std::u16string> wide = Utf16FromUtf8(text);
        if (!wide) return std::nullopt;
        Bstr b(*wide);
        Wipe(wide->data(), wide->size());
        return b;
    }
    // Takes over a BSTR that the caller owned.
    static Bstr Adopt(BSTR s)
    {
        Bstr b;
        b.m_s = s;
        return b;
    }

    Bstr(Bstr&& other) noexcept : m_s(std::exchange(other.m_s, nullptr)) {}
    Bstr& operator=(Bstr&& other) noexcept
    {
        if (this != &other) {
            Reset();
            m_s = std::exchange(other.m_s, nullptr);
        }
        return *this;
    }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    ~Bstr() { Reset(); }

    operator BSTR() const { return m_s; }
    BSTR get() const { return m_s; }
    // For a BSTR* result: frees what is held and gives the slot to fill.
    BSTR* Out()
    {
        Reset();
        return &m_s;
    }
    BSTR Detach() { return std::exchange(m_s, nullptr); }
    void Reset()
    {
        if (m_s) {
            Wipe(m_s, SysStringLen(m_s));
            SysFreeString(m_s);
            m_s = nullptr;
        }
    }

    std::u16string_view View() const
    {
        return m_s ? std::u16string_view(m_s, SysStringLen(m_s)) : std::u16string_view();
    }
    // nullopt when the string holds a lone surrogate.
    std::optional<std::string> Utf8() const { return Utf8FromUtf16(View()); }

private:
    static void Wipe(char16_t* p, std::size_t n)
    {
        volatile char16_t* v = p;  // not optimised away before the free
        for (std::size_t i = 0; i < n; ++i) v[i] = 0;
    }

    BSTR m_s = nullptr;
};

// ---- an owning interface pointer ----

template <class T>
class Ptr {
public:
    Ptr() = default;
    // Takes over a reference the caller holds.
    static Ptr Adopt(T* p)
    {
        Ptr r;
        r.m_p = p;
        return r;
    }
    // Adds a reference of its own.
    explicit Ptr(T* p) : m_p(p)
    {
        if (m_p) m_p->AddRef();
    }
    Ptr(const Ptr& other) : Ptr(other.m_p) {}
    Ptr(Ptr&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    Ptr& operator=(Ptr other) noexcept
    {
        std::swap(m_p, other.m_p);
        return *this;
    }
    ~Ptr() { Reset(); }

    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

    // For a T** result: releases what is held and gives the slot to fill.
    T** Put()
    {
        Reset();
        return &m_p;
    }
    void** PutVoid() { return reinterpret_cast<void**>(Put()); }
    T* Detach() { return std::exchange(m_p, nullptr); }
    void Reset()
    {
        if (T* p = std::exchange(m_p, nullptr)) p->Release();
    }

    // QueryInterface into another owner.
    template <class U>
    HRESULT As(REFIID iid, Ptr<U>& out) const
    {
        if (!m_p) return E_POINTER;
        return m_p->QueryInterface(iid, out.PutVoid());
    }

private:
    T* m_p = nullptr;
};

// Creates a class by ProgID ("Molvane.Conveyor") or by class id in braces,
// in-process, asking for interface iid.
template <class T>
HRESULT Create(const char16_t* name, REFIID iid, Ptr<T>& out)
{
    CLSID clsid;
    const HRESULT hr = name && name[0] == u'{' ? CLSIDFromString(name, &clsid)
                                               : CLSIDFromProgID(name, &clsid);
    if (FAILED(hr)) return hr;
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, out.PutVoid());
}

// CoInitializeEx for the scope's lifetime.
class Runtime {
public:
    explicit Runtime(DWORD mode = COINIT_MULTITHREADED) : m_hr(CoInitializeEx(nullptr, mode)) {}
    ~Runtime()
    {
        if (SUCCEEDED(m_hr)) CoUninitialize();
    }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    HRESULT result() const { return m_hr; }

private:
    HRESULT m_hr;
};

// ---- errors ----

// The text of a failure, read from the thread's error object (call it
// right after the failed call, on the same thread); without one, the
// result code.
inline std::string ErrorText(HRESULT hr)
{
    IErrorInfo* raw = nullptr;
    if (GetErrorInfo(0, &raw) == S_OK && raw) {
        Ptr<IErrorInfo> info = Ptr<IErrorInfo>::Adopt(raw);
        Bstr description;
        std::string text;
        if (SUCCEEDED(info->GetDescription(description.Out())) && description.get() &&
            detail::Utf8FromUtf16(description.View(), true, text) && !text.empty())
            return text;
    }
    char code[48];
    std::snprintf(code, sizeof code, "the call failed with result 0x%08X",
                  static_cast<unsigned>(hr));
    return code;
}

// ---- events ----

// A listener for one dispatch event interface: IUnknown and IDispatch, with
// each event passed to OnEvent. Its reference count does not own it: keep
// it alive while it is connected (declare the Connection after it).
class Listener : public IDispatch {
public:
    explicit Listener(REFIID events) : m_events(events) {}
    virtual ~Listener() = default;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == m_events) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override { return --m_refs; }
    HRESULT GetTypeInfoCount(UINT* count) override
    {
        if (!count) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override
    {
        if (info) *info = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID member, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                   UINT*) override
    {
        if (!params) return E_INVALIDARG;
        // The source goes on whatever a listener does; an exception must
        // not unwind into it.
        try {
            return OnEvent(member, *params);
        } catch (...) {
            return DISP_E_EXCEPTION;
        }
    }

protected:
    virtual HRESULT OnEvent(DISPID member, const DISPPARAMS& params) = 0;

    // Argument `index` (0 is the first declared) as a LONG.
    static bool Argument(const DISPPARAMS& params, UINT index, LONG& out)
    {
        if (index >= params.cArgs) return false;
        const VARIANT& v = params.rgvarg[params.cArgs - 1 - index];  // last first
        if (v.vt == VT_I4) {
            out = v.lVal;
            return true;
        }
        VARIANT converted;
        VariantInit(&converted);
        if (FAILED(VariantChangeType(&converted, &v, 0, VT_I4))) return false;
        out = converted.lVal;
        return true;
    }

private:
    IID m_events;
    std::atomic<ULONG> m_refs{0};
};

// The listener for Molvane.Conveyor's events.
class ConveyorEvents : public Listener {
public:
    ConveyorEvents() : Listener(DIID__IConveyorEvents) {}
    virtual void OnProgress(LONG progressCode, LONG totalBytes, LONG bytesSoFar) = 0;

protected:
    // Another class's interface with the same OnProgress.
    explicit ConveyorEvents(const IID& events) : Listener(events) {}

    HRESULT OnEvent(DISPID member, const DISPPARAMS& params) override
    {
        if (member != DISPID_OnProgress) return DISP_E_MEMBERNOTFOUND;
        if (params.cArgs != 3 || params.cNamedArgs != 0) return DISP_E_BADPARAMCOUNT;
        LONG values[3];
        for (UINT i = 0; i < 3; ++i)
            if (!Argument(params, i, values[i])) return DISP_E_TYPEMISMATCH;
        OnProgress(values[0], values[1], values[2]);
        return S_OK;
    }
};

// The listener for Molvane.Remote's events (_IRemoteEvents): the same
// OnProgress as Conveyor's.
class RemoteEvents : public ConveyorEvents {
public:
    RemoteEvents() : ConveyorEvents(DIID__IRemoteEvents) {}
};

// One listener connected to a source's connection point, until Disconnect
// or the end of the Connection's life.
class Connection {
public:
    Connection() = default;
    Connection(Connection&& other) noexcept
        : m_point(std::move(other.m_point)), m_cookie(std::exchange(other.m_cookie, 0))
    {
    }
    Connection& operator=(Connection&& other) noexcept
    {
        if (this != &other) {
            Disconnect();
            m_point = std::move(other.m_point);
            m_cookie = std::exchange(other.m_cookie, 0);
        }
        return *this;
    }
    ~Connection() { Disconnect(); }

    HRESULT Connect(IUnknown* source, REFIID events, IUnknown* listener)
    {
        Disconnect();
        if (!source || !listener) return E_POINTER;
        Ptr<IConnectionPointContainer> container;
        HRESULT hr = source->QueryInterface(IID_IConnectionPointContainer, container.PutVoid());
        if (FAILED(hr)) return hr;
        Ptr<IConnectionPoint> point;
        hr = container->FindConnectionPoint(events, point.Put());
        if (FAILED(hr)) return hr;
        DWORD cookie = 0;
        hr = point->Advise(listener, &cookie);
        if (FAILED(hr)) return hr;
        m_point = std::move(point);
        m_cookie = cookie;
        return S_OK;
    }
    HRESULT Disconnect()
    {
        if (!m_point) return S_FALSE;
        const HRESULT hr = m_point->Unadvise(m_cookie);
        m_point.Reset();
        m_cookie = 0;
        return hr;
    }
    bool connected() const { return static_cast<bool>(m_point); }

private:
    Ptr<IConnectionPoint> m_point;
    DWORD m_cookie = 0;
};

}  // namespace molvane
