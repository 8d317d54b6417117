/*
 * Holds one error object per thread and makes the objects that go there. CreateErrorInfo gives an
 * empty object to be filled through ICreateErrorInfo; its IErrorInfo face then goes to
 * SetErrorInfo, and GetErrorInfo on the same thread takes it out. The thread's slot owns one
 * reference to what it holds.
 */
#include <new>
#include <string>

#include "classlib/unknown.h"
#include "platform/oleauto.h"

namespace {

using molvane::classlib::CUnknownObject;
using molvane::classlib::InterfaceEntry;

// IUnknown answers with the IErrorInfo face.
class ErrorObject final
    : public CUnknownObject<InterfaceEntry<IErrorInfo, IID_IErrorInfo>,
                            InterfaceEntry<ICreateErrorInfo, IID_ICreateErrorInfo>> {
public:
    // IErrorInfo
    HRESULT GetGUID(GUID* pGUID) override
    {
        if (!pGUID) return E_INVALIDARG;
        *pGUID = m_guid;
        return S_OK;
    }
    HRESULT GetSource(BSTR* out) override { return Give(m_source, m_hasSource, out); }
    HRESULT GetDescription(BSTR* out) override { return Give(m_description, m_hasDescription, out); }
    HRESULT GetHelpFile(BSTR* out) override { return Give(m_helpFile, m_hasHelpFile, out); }
    HRESULT GetHelpContext(DWORD* out) override
    {
        if (!out) return E_INVALIDARG;
        *out = m_helpContext;
        return S_OK;
    }

    // ICreateErrorInfo
    HRESULT SetGUID(REFGUID rguid) override
    {
        m_guid = rguid;
        return S_OK;
    }
    HRESULT SetSource(LPOLESTR s) override { return Take(s, m_source, m_hasSource); }
    HRESULT SetDescription(LPOLESTR s) override { return Take(s, m_description, m_hasDescription); }
    HRESULT SetHelpFile(LPOLESTR s) override { return Take(s, m_helpFile, m_hasHelpFile); }
    HRESULT SetHelpContext(DWORD c) override
    {
        m_helpContext = c;
        return S_OK;
    }

private:
    // A text never set, or set to null, succeeds with a null string; one set to "" gives an
    // allocated string of length 0. The caller frees the result with SysFreeString.
    static HRESULT Give(const std::u16string& value, bool has, BSTR* out)
    {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        if (!has) return S_OK;
        *out = SysAllocStringLen(value.data(), static_cast<UINT>(value.size()));
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    static HRESULT Take(LPOLESTR s, std::u16string& value, bool& has)
    {
        try {
            if (s) {
                // Copies up to the first null character. The flag changes only afterwards, so a
                // failed allocation leaves the old text and its flag in place.
                value = s;
                has = true;
            } else {
                value.clear();
                has = false;
            }
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    GUID m_guid{};
    std::u16string m_source, m_description, m_helpFile;
    bool m_hasSource = false, m_hasDescription = false, m_hasHelpFile = false;
    DWORD m_helpContext = 0;
};

// The calling thread's current error object; released when the thread ends.
struct CurrentError {
    IErrorInfo* info = nullptr;
    ~CurrentError()
    {
        if (info) info->Release();
    }
};
thread_local CurrentError t_current;

}  // namespace

MVAPI HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo)
{
    if (!pperrinfo) return E_INVALIDARG;
    auto* obj = new (std::nothrow) ErrorObject();
    if (!obj) {
        *pperrinfo = nullptr;
        return E_OUTOFMEMORY;
    }
    *pperrinfo = static_cast<ICreateErrorInfo*>(obj);
    return S_OK;
}

MVAPI HRESULT SetErrorInfo(ULONG, IErrorInfo* perrinfo)
{
    // Taken before the old object is released: when both are the same object, releasing first
    // could destroy it. A null argument just empties the slot.
    if (perrinfo) perrinfo->AddRef();
    IErrorInfo* old = t_current.info;
    t_current.info = perrinfo;
    // Released last, once the slot holds its new value, because a final Release runs the object's
    // destructor.
    if (old) old->Release();
    return S_OK;
}

// Hands the current object to the caller and clears it, as the runtime does;
// S_FALSE when there is none.
MVAPI HRESULT GetErrorInfo(ULONG, IErrorInfo** pperrinfo)
{
    if (!pperrinfo) return E_INVALIDARG;
    *pperrinfo = t_current.info;
    // No AddRef or Release here: the slot's reference passes to the caller, who must release it. A
    // second call in a row gives null and S_FALSE.
    t_current.info = nullptr;
    return *pperrinfo ? S_OK : S_FALSE;
}
