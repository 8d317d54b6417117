// Our side: the module loaded with dlopen, a Conveyor object from its class factory with a
// counting listener connected, and the operations called early- and late-bound.
#pragma once

#include <dlfcn.h>

#include <classlib/unknown.h>
#include <molvane/molvane.h>
#include <platform/com.h>
#include <platform/oleauto.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "utf.h"

namespace molvane_bench {

// Paths and URLs come from the command line, as UTF-8.
inline std::u16string Wide(const std::string& s)
{
    std::u16string out;
    if (!molvane_cli::Utf8ToUtf16(s, out)) throw std::runtime_error("not UTF-8 text: " + s);
    return out;
}

inline std::string Narrow(const OLECHAR* s) { return s ? molvane_cli::Utf16ToUtf8(s) : std::string(); }

struct Bstr {
    BSTR p = nullptr;
    explicit Bstr(const std::string& s) : p(SysAllocString(Wide(s).c_str())) {}
    ~Bstr() { SysFreeString(p); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
};

// Counts the events it is sent; that is all a cheap listener does.
// IUnknown, IDispatch and _IConveyorEvents all answer with the one IDispatch.
class CountingSink final
    : public molvane::classlib::CInterfaceTable<
          molvane::classlib::InterfaceEntry<IDispatch, IID_IDispatch, DIID__IConveyorEvents>> {
public:
    std::atomic<long> events{0};

    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override { return --m_refs; }  // lives as long as the driver
    HRESULT GetTypeInfoCount(UINT* p) override
    {
        if (p) *p = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        events.fetch_add(1, std::memory_order_relaxed);
        return S_OK;
    }

private:
    std::atomic<ULONG> m_refs{0};
};

inline std::string LastErrorText(HRESULT hr)
{
    std::string text = "HRESULT 0x";
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%08X", static_cast<unsigned>(hr));
    text += buf;
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) == S_OK && info) {
        BSTR d = nullptr;
        if (SUCCEEDED(info->GetDescription(&d))) text += ": " + Narrow(d);
        SysFreeString(d);
        info->Release();
    }
    return text;
}

inline void Check(HRESULT hr, const char* what)
{
    if (FAILED(hr)) throw std::runtime_error(std::string(what) + " failed: " + LastErrorText(hr));
}

class Module {
public:
    // With `registerFirst`, the module is registered (into the platform root
    // that MOLVANE_PLATFORM_ROOT names) and the class is found by its ProgID,
    // as a client finds it; late binding needs the registered type library.
    Module(const std::string& path, bool registerFirst)
    {
        m_lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!m_lib) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
        if (registerFirst) {
            auto reg = reinterpret_cast<PFN_DllRegisterServer>(::dlsym(m_lib, "DllRegisterServer"));
            CLSID clsid{};
            HRESULT hr = reg ? reg() : E_FAIL;
            if (SUCCEEDED(hr)) hr = CLSIDFromProgID(u"Molvane.Conveyor", &clsid);
            if (SUCCEEDED(hr))
                hr = CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                      reinterpret_cast<void**>(&m_factory));
            if (SUCCEEDED(hr)) {
                how = "created by ProgID after registration";
                return;
            }
            // Early binding needs no registration: carry on without it.
            std::fprintf(stderr, "registration failed (%s): the class comes from DllGetClassObject\n",
                         LastErrorText(hr).c_str());
        }
        auto get = reinterpret_cast<PFN_DllGetClassObject>(::dlsym(m_lib, "DllGetClassObject"));
        if (!get) throw std::runtime_error("the module has no DllGetClassObject");
        HRESULT hr = get(CLSID_Conveyor, IID_IClassFactory, reinterpret_cast<void**>(&m_factory));
        if (FAILED(hr)) throw std::runtime_error("DllGetClassObject: " + LastErrorText(hr));
        how = "created through DllGetClassObject";
    }

    std::string how;
    ~Module()
    {
        if (m_factory) m_factory->Release();
        // The module stays loaded: objects may still be released at exit.
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    IConveyor* Create(CountingSink* sink)
    {
        IConveyor* obj = nullptr;
        HRESULT hr = m_factory->CreateInstance(nullptr, IID_IConveyor, reinterpret_cast<void**>(&obj));
        if (FAILED(hr)) throw std::runtime_error("CreateInstance: " + LastErrorText(hr));
        if (sink) {
            IConnectionPointContainer* cpc = nullptr;
            IConnectionPoint* cp = nullptr;
            DWORD cookie = 0;
            if (FAILED(obj->QueryInterface(IID_IConnectionPointContainer,
                                           reinterpret_cast<void**>(&cpc))) ||
                FAILED(cpc->FindConnectionPoint(DIID__IConveyorEvents, &cp)) ||
                FAILED(cp->Advise(sink, &cookie)))
                throw std::runtime_error("cannot connect the listener");
            cp->Release();
            cpc->Release();
        }
        return obj;
    }

private:
    void* m_lib = nullptr;
    IClassFactory* m_factory = nullptr;
};

inline void CheckStatus(int status, const char* what, std::initializer_list<int> good)
{
    if (std::find(good.begin(), good.end(), status) == good.end())
        throw std::runtime_error(std::string(what) + ": HTTP status " + std::to_string(status));
}

inline void Download(IConveyor* c, const std::string& url, const std::string& file)
{
    Bstr u(url), f(file);
    int status = 0;
    Check(c->DownloadFile(u.p, f.p, nullptr, nullptr, &status), "DownloadFile");
    CheckStatus(status, "DownloadFile", {200});
}

inline void Upload(IConveyor* c, const std::string& url, const std::string& file)
{
    Bstr u(url), f(file);
    int status = 0;
    Check(c->UploadFile(u.p, f.p, nullptr, nullptr, &status), "UploadFile");
    // 201 for a new resource, 204 for a replaced one.
    CheckStatus(status, "UploadFile", {200, 201, 204});
}

// Late-bound, as a script host calls it: the member by name, the two
// required arguments in reverse order, the status as the call's value.
inline void DownloadLate(IDispatch* d, const std::string& url, const std::string& file)
{
    OLECHAR name[] = u"DownloadFile";
    LPOLESTR names[] = {name};
    DISPID id = 0;
    Check(d->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), "GetIDsOfNames");
    Bstr u(url), f(file);
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    args[0].vt = VT_BSTR;
    args[0].bstrVal = f.p;
    args[1].vt = VT_BSTR;
    args[1].bstrVal = u.p;
    DISPPARAMS params{args, nullptr, 2, 0};
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO excep{};
    UINT argErr = 0;
    HRESULT hr =
        d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, &excep, &argErr);
    std::string description = Narrow(excep.bstrDescription);
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
    if (FAILED(hr)) throw std::runtime_error("Invoke(DownloadFile) failed: " + description);
    VARIANT asInt;
    VariantInit(&asInt);
    Check(VariantChangeType(&asInt, &result, 0, VT_I4), "VariantChangeType");
    VariantClear(&result);
    CheckStatus(asInt.lVal, "Invoke(DownloadFile)", {200});
}

inline void FtpGet(IConveyor* c, const std::string& url, const std::string& file,
                   const std::string& user, const std::string& password)
{
    Bstr u(url), f(file), n(user), p(password);
    Check(c->FTPGetFile(u.p, f.p, n.p, p.p), "FTPGetFile");
}

inline void FtpPut(IConveyor* c, const std::string& url, const std::string& file,
                   const std::string& user, const std::string& password)
{
    Bstr u(url), f(file), n(user), p(password);
    Check(c->FTPPutFile(u.p, f.p, n.p, p.p), "FTPPutFile");
}

}  // namespace molvane_bench
