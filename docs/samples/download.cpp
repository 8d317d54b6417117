// download URL LOCALPATH: fetches URL into LOCALPATH with Molvane, printing
// the progress events and the HTTP status, or the component's error text.
#include <molvane/molvane.h>

#include <climits>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cuchar>
#include <string>

// The command line is UTF-8; automation strings are UTF-16.
BSTR ToBstr(const char* s)
{
    std::u16string text;
    std::mbstate_t state{};
    char16_t c;
    for (std::size_t left = std::strlen(s); left > 0;) {
        const std::size_t n = std::mbrtoc16(&c, s, left, &state);
        if (n == static_cast<std::size_t>(-3)) {  // second half of a pair
            text += c;
            continue;
        }
        if (n == 0 || n > left) return nullptr;  // not UTF-8
        text += c;
        s += n;
        left -= n;
    }
    return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

std::string ToUtf8(BSTR s)
{
    std::string text;
    std::mbstate_t state{};
    char bytes[MB_LEN_MAX];
    for (UINT i = 0; s && i < SysStringLen(s); ++i) {
        const std::size_t n = std::c16rtomb(bytes, s[i], &state);
        if (n != static_cast<std::size_t>(-1)) text.append(bytes, n);
    }
    return text;
}

// The listener: an IDispatch whose Invoke receives OnProgress. It lives on
// the stack and outlives its connection, so counting needs no delete.
class Progress : public IDispatch {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID__IConveyorEvents) {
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
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID member, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                   UINT*) override
    {
        // Three VT_I4 arguments, the last one first.
        if (member == DISPID_OnProgress && params->cArgs == 3)
            std::printf("OnProgress %d %d %d\n", params->rgvarg[2].lVal, params->rgvarg[1].lVal,
                        params->rgvarg[0].lVal);
        return S_OK;
    }

private:
    ULONG m_refs = 0;
};

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: download URL LOCALPATH\n");
        return 2;
    }
    std::setlocale(LC_ALL, "C.UTF-8");
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);

    CLSID clsid;
    IConveyor* conveyor = nullptr;
    HRESULT hr = CLSIDFromProgID(u"Molvane.Conveyor", &clsid);
    if (SUCCEEDED(hr))
        hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IConveyor,
                              reinterpret_cast<void**>(&conveyor));
    if (FAILED(hr)) {
        std::fprintf(stderr, "cannot create Molvane.Conveyor: 0x%08X\n", static_cast<unsigned>(hr));
        return 1;
    }

    // Connect the listener to the object's connection point for its events.
    Progress progress;
    IConnectionPointContainer* container = nullptr;
    IConnectionPoint* point = nullptr;
    DWORD cookie = 0;
    if (SUCCEEDED(conveyor->QueryInterface(IID_IConnectionPointContainer,
                                           reinterpret_cast<void**>(&container)))) {
        if (SUCCEEDED(container->FindConnectionPoint(DIID__IConveyorEvents, &point)))
            point->Advise(&progress, &cookie);
        container->Release();
    }

    BSTR url = ToBstr(argv[1]);
    BSTR path = ToBstr(argv[2]);
    int status = 0;
    hr = conveyor->DownloadFile(url, path, nullptr, nullptr, &status);
    if (SUCCEEDED(hr)) {
        std::printf("HTTP status %d\n", status);
    } else {
        // The failure's text is in the thread's error object.
        IErrorInfo* error = nullptr;
        BSTR text = nullptr;
        if (GetErrorInfo(0, &error) == S_OK) {
            error->GetDescription(&text);
            error->Release();
        }
        std::fprintf(stderr, "%s\n", text ? ToUtf8(text).c_str() : "the download failed");
        SysFreeString(text);
    }

    if (point) {
        point->Unadvise(cookie);
        point->Release();
    }
    conveyor->Release();
    SysFreeString(url);
    SysFreeString(path);
    return SUCCEEDED(hr) ? 0 : 1;
}
