/*
 * Turns a vector of plain records into an automation collection that a caller can count, index and
 * loop over. CreateCollection moves the records into one const shared vector; the collection holds
 * it and get__NewEnum passes it on, so an enumerator still works after its collection is released.
 * Nothing alters the vector after that; only an enumerator's own position moves. The templates
 * serve both record types, and the CreateItem overloads pick the object to build.
 */
#include "remote/entries.h"

#include <classlib/unknown.h>
#include <platform/oleauto.h>

#include <new>

#include "hosting/dispatch.h"
#include "hosting/module_state.h"

namespace {

using molvane::classlib::CUnknownObject;
using molvane::classlib::InterfaceEntry;

HRESULT CreateItem(const RemoteEntryData& data, IDispatch** p) { return CreateRemoteEntry(data, p); }
HRESULT CreateItem(const StoredPasswordData& data, IDispatch** p) { return CreateStoredPassword(data, p); }

// The items are shared between the collection and its enumerators, and
// each becomes an object only when it is asked for.
template <class Data>
class CEntryEnum final : public CUnknownObject<InterfaceEntry<IEnumVARIANT, IID_IEnumVARIANT>> {
public:
    using SharedEntries = std::shared_ptr<const std::vector<Data>>;

    CEntryEnum(SharedEntries entries, std::size_t next) : m_entries(std::move(entries)), m_next(next) {}

    HRESULT Next(ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) override
    {
        if (pCeltFetched) *pCeltFetched = 0;
        if (celt > 0 && !rgVar) return E_POINTER;
        // Without the count, a caller that asked for several could not tell from S_FALSE how many
        // slots were filled; for one, S_OK or S_FALSE says it.
        if (celt > 1 && !pCeltFetched) return E_INVALIDARG;
        ULONG fetched = 0;
        // Five items at position 3, asked for four: two slots are filled, the count is 2, the
        // position 5 and the result S_FALSE.
        while (fetched < celt && m_next < m_entries->size()) {
            IDispatch* entry = nullptr;
            const HRESULT hr = CreateItem((*m_entries)[m_next], &entry);
            if (FAILED(hr)) {
                // A failed call hands out nothing: the objects already put in the array are
                // released, and the count is still 0.
                for (ULONG i = 0; i < fetched; ++i) VariantClear(&rgVar[i]);
                return hr;
            }
            VariantInit(&rgVar[fetched]);
            rgVar[fetched].vt = VT_DISPATCH;
            // The variant takes over the reference that CreateItem gave; clearing it releases the
            // entry.
            rgVar[fetched].pdispVal = entry;
            ++fetched;
            ++m_next;
        }
        if (pCeltFetched) *pCeltFetched = fetched;
        return fetched == celt ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG celt) override
    {
        // The position never passes the size, so this cannot wrap below zero. Skipping 4 with 2
        // left stops at the end and returns S_FALSE.
        const std::size_t left = m_entries->size() - m_next;
        m_next += celt < left ? celt : left;
        return celt <= left ? S_OK : S_FALSE;
    }
    HRESULT Reset() override
    {
        m_next = 0;
        return S_OK;
    }
    HRESULT Clone(IEnumVARIANT** ppEnum) override
    {
        if (!ppEnum) return E_POINTER;
        *ppEnum = new (std::nothrow) CEntryEnum(m_entries, m_next);
        return *ppEnum ? S_OK : E_OUTOFMEMORY;
    }

private:
    CModuleReference m_moduleReference;
    SharedEntries m_entries;
    std::size_t m_next;
};

using EntriesDispatch = CDispatchOf<IRemoteEntries, GetRemoteEntriesTypeInfo>;

template <class Data>
class CRemoteEntriesObj final
    : public CUnknownObject<InterfaceEntry<EntriesDispatch, IID_IRemoteEntries, IID_IDispatch>> {
public:
    using SharedEntries = std::shared_ptr<const std::vector<Data>>;
    explicit CRemoteEntriesObj(SharedEntries entries) : m_entries(std::move(entries)) {}

    HRESULT get_Count(int* p) override
    {
        if (!p) return E_POINTER;
        *p = static_cast<int>(m_entries->size());
        return S_OK;
    }
    HRESULT Item(int index, IDispatch** p) override
    {
        if (!p) return E_POINTER;
        *p = nullptr;
        // Indexes are zero-based: with three items 0 to 2 are valid, and 3 or -1 gives
        // E_INVALIDARG with a null result.
        if (index < 0 || static_cast<std::size_t>(index) >= m_entries->size()) return E_INVALIDARG;
        return CreateItem((*m_entries)[static_cast<std::size_t>(index)], p);
    }
    HRESULT get__NewEnum(IUnknown** p) override
    {
        if (!p) return E_POINTER;
        *p = new (std::nothrow) CEntryEnum<Data>(m_entries, 0);
        return *p ? S_OK : E_OUTOFMEMORY;
    }

private:
    CModuleReference m_moduleReference;
    SharedEntries m_entries;
};

template <class Data>
HRESULT CreateCollection(std::vector<Data> entries, IDispatch** ppEntries)
{
    if (!ppEntries) return E_POINTER;
    *ppEntries = nullptr;
    // make_shared throws when memory runs out, while the nothrow new returns null; both end as
    // E_OUTOFMEMORY for the COM caller.
    try {
        auto shared = std::make_shared<const std::vector<Data>>(std::move(entries));
        auto* obj = new (std::nothrow) CRemoteEntriesObj<Data>(std::move(shared));
        if (!obj) return E_OUTOFMEMORY;
        *ppEntries = static_cast<IRemoteEntries*>(obj);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace

HRESULT CreateRemoteEntries(RemoteEntryList entries, IDispatch** ppEntries)
{
    return CreateCollection(std::move(entries), ppEntries);
}

HRESULT CreateStoredPasswords(std::vector<StoredPasswordData> entries, IDispatch** ppEntries)
{
    return CreateCollection(std::move(entries), ppEntries);
}
