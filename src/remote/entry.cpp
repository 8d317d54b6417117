/*
 * Wraps a record in a read-only automation object, one class for remote entries and one for stored
 * passwords' names. The create functions move the record in and the getters answer from that copy,
 * so an object stays as it was made and asks no server again. Strings go out through Text as new
 * BSTRs that the caller frees.
 */
#include "remote/entry.h"

#include <classlib/unknown.h>
#include <platform/oleauto.h>

#include <new>

#include "hosting/dispatch.h"
#include "hosting/module_state.h"

namespace {

HRESULT Text(const std::u16string& text, BSTR* p)
{
    // The length is passed on, so an empty string gives a BSTR of length zero, not null; a null
    // result therefore means that memory ran out.
    if (!p) return E_POINTER;
    *p = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *p ? S_OK : E_OUTOFMEMORY;
}

// IDispatch answered by the type information of IRemoteEntry.
using EntryDispatch = CDispatchOf<IRemoteEntry, GetRemoteEntryTypeInfo>;

class CRemoteEntryObj final
    : public molvane::classlib::CUnknownObject<
          molvane::classlib::InterfaceEntry<EntryDispatch, IID_IRemoteEntry, IID_IDispatch>> {
public:
    explicit CRemoteEntryObj(RemoteEntryData data) : m_data(std::move(data)) {}

    HRESULT get_Name(BSTR* p) override { return Text(m_data.name, p); }
    HRESULT get_Exists(VARIANT_BOOL* p) override { return Flag(m_data.exists, p); }
    HRESULT get_IsFolder(VARIANT_BOOL* p) override { return Flag(m_data.folder, p); }
    HRESULT get_Size(LONGLONG* p) override
    {
        if (!p) return E_POINTER;
        *p = m_data.size;
        return S_OK;
    }
    HRESULT get_Modified(BSTR* p) override { return Text(m_data.modified, p); }
    HRESULT get_ETag(BSTR* p) override { return Text(m_data.etag, p); }

private:
    // Automation's true is -1 (VARIANT_TRUE), not the 1 that a C++ bool converts to, so the value
    // is mapped and not cast.
    static HRESULT Flag(bool value, VARIANT_BOOL* p)
    {
        if (!p) return E_POINTER;
        *p = value ? VARIANT_TRUE : static_cast<VARIANT_BOOL>(0);
        return S_OK;
    }

    // The module stays while an entry lives.
    CModuleReference m_moduleReference;
    RemoteEntryData m_data;
};

using StoredPasswordDispatch = CDispatchOf<IStoredPassword, GetStoredPasswordTypeInfo>;

class CStoredPasswordObj final
    : public molvane::classlib::CUnknownObject<
          molvane::classlib::InterfaceEntry<StoredPasswordDispatch, IID_IStoredPassword, IID_IDispatch>> {
public:
    explicit CStoredPasswordObj(StoredPasswordData data) : m_data(std::move(data)) {}

    HRESULT get_Host(BSTR* p) override { return Text(m_data.host, p); }
    HRESULT get_UserName(BSTR* p) override { return Text(m_data.userName, p); }

private:
    // Keeps the module loaded while this object lives, as in CRemoteEntryObj.
    CModuleReference m_moduleReference;
    StoredPasswordData m_data;
};

}  // namespace

HRESULT CreateStoredPassword(StoredPasswordData data, IDispatch** ppEntry)
{
    if (!ppEntry) return E_POINTER;
    *ppEntry = nullptr;
    // This new returns null and does not throw, so a failed allocation becomes an HRESULT; the
    // caller's pointer is already null by then.
    auto* entry = new (std::nothrow) CStoredPasswordObj(std::move(data));
    if (!entry) return E_OUTOFMEMORY;
    *ppEntry = static_cast<IStoredPassword*>(entry);
    return S_OK;
}

HRESULT CreateRemoteEntry(RemoteEntryData data, IDispatch** ppEntry)
{
    if (!ppEntry) return E_POINTER;
    *ppEntry = nullptr;
    auto* entry = new (std::nothrow) CRemoteEntryObj(std::move(data));
    if (!entry) return E_OUTOFMEMORY;
    *ppEntry = static_cast<IRemoteEntry*>(entry);
    return S_OK;
}
