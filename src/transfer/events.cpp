#include "events.h"

#include <climits>
#include <new>

#include <classlib/connection_points.h>

namespace {

// A snapshot of the connections taken by EnumConnections. It owns one
// reference to each listener and releases them when it goes away.
class ConnectionEnumerator final
    : public molvane::classlib::CUnknownObject<
          molvane::classlib::InterfaceEntry<IEnumConnections, IID_IEnumConnections>> {
public:

    // Takes over `entries` (count of them, each pUnk already referenced).
    void Adopt(CONNECTDATA* entries, ULONG count)
    {
        // Meant for a newly made enumerator: an array held before would be overwritten here, not
        // freed.
        m_entries = entries;
        m_count = count;
    }

    ~ConnectionEnumerator()
    {
        // Goes by m_count, not by the array's size, because the array can have unfilled entries at
        // its end.
        for (ULONG i = 0; i < m_count; ++i) m_entries[i].pUnk->Release();
        delete[] m_entries;
    }

    HRESULT Next(ULONG cConnections, CONNECTDATA* rgcd, ULONG* pcFetched) override
    {
        return m_cursor.Next(m_entries, m_count, cConnections, rgcd, pcFetched);
    }
    HRESULT Skip(ULONG cConnections) override { return m_cursor.Skip(m_count, cConnections); }
    HRESULT Reset() override { return m_cursor.Reset(); }

    HRESULT Clone(IEnumConnections** ppEnum) override
    {
        if (!ppEnum) return E_POINTER;
        *ppEnum = nullptr;
        auto* copy = new (std::nothrow) ConnectionEnumerator();
        if (!copy) return E_OUTOFMEMORY;
        auto* entries = new (std::nothrow) CONNECTDATA[m_count == 0 ? 1 : m_count];
        if (!entries) {
            delete copy;
            return E_OUTOFMEMORY;
        }
        // Both enumerators release their entries when they go away, so the copy needs a reference
        // of its own to each listener.
        for (ULONG i = 0; i < m_count; ++i) {
            entries[i] = m_entries[i];
            entries[i].pUnk->AddRef();
        }
        copy->Adopt(entries, m_count);
        // The clone continues from the position this enumerator has reached, not from the start.
        copy->m_cursor = m_cursor;
        *ppEnum = copy;
        return S_OK;
    }

private:
    CONNECTDATA* m_entries = nullptr;
    ULONG m_count = 0;
    molvane::classlib::CEnumCursor m_cursor;
};

// Cookies name slots: slot i has cookie i + 1, so no connection gets 0.
DWORD CookieOfSlot(int slot) { return static_cast<DWORD>(slot) + 1; }

}  // namespace

CProxy_IConveyorEvents::CProxy_IConveyorEvents(IUnknown* owner, const IID& events)
    : m_owner(owner), m_eventsIid(events)
{
    m_lockReady = InitializeCriticalSectionEx(&m_lock, 0, 0) != FALSE;
}

// Takes no lock: no other thread may still be using the list at this point.
CProxy_IConveyorEvents::~CProxy_IConveyorEvents()
{
    for (int i = 0; i < m_slotCount; ++i) {
        if (m_slots[i]) m_slots[i]->Release();
    }
    delete[] m_slots;
    if (m_lockReady) DeleteCriticalSection(&m_lock);
}

// Counting on the owner means that a client holding only the connection point keeps the whole
// object alive.
ULONG CProxy_IConveyorEvents::AddRef() { return m_owner->AddRef(); }

ULONG CProxy_IConveyorEvents::Release() { return m_owner->Release(); }

HRESULT CProxy_IConveyorEvents::GetConnectionInterface(IID* pIID)
{
    if (!pIID) return E_POINTER;
    *pIID = m_eventsIid;
    return S_OK;
}

HRESULT CProxy_IConveyorEvents::GetConnectionPointContainer(IConnectionPointContainer** ppCPC)
{
    if (!ppCPC) return E_POINTER;
    return m_owner->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(ppCPC));
}

HRESULT CProxy_IConveyorEvents::Advise(IUnknown* pUnkSink, DWORD* pdwCookie)
{
    if (pdwCookie) *pdwCookie = 0;
    if (!pUnkSink || !pdwCookie) return E_POINTER;
    if (!m_lockReady) return E_UNEXPECTED;

    // Asked outside the lock: the listener may call back into this object.
    IDispatch* sink = nullptr;
    const HRESULT hr = pUnkSink->QueryInterface(m_eventsIid, reinterpret_cast<void**>(&sink));
    if (hr == E_NOINTERFACE) return CONNECT_E_CANNOTCONNECT;
    if (FAILED(hr)) return hr;
    if (!sink) return CONNECT_E_CANNOTCONNECT;

    int slot = -1;
    EnterCriticalSection(&m_lock);
    for (int i = 0; i < m_slotCount; ++i) {
        if (!m_slots[i]) {
            slot = i;
            break;
        }
    }
    if (slot < 0 && m_slotCount <= INT_MAX / 2) {
        const int grown = m_slotCount == 0 ? 4 : m_slotCount * 2;
        auto* slots = new (std::nothrow) IDispatch*[static_cast<std::size_t>(grown)]();
        if (slots) {
            for (int i = 0; i < m_slotCount; ++i) slots[i] = m_slots[i];
            delete[] m_slots;
            m_slots = slots;
            slot = m_slotCount;
            m_slotCount = grown;
        }
    }
    if (slot >= 0) m_slots[slot] = sink;
    LeaveCriticalSection(&m_lock);

    if (slot < 0) {
        sink->Release();
        return CONNECT_E_ADVISELIMIT;
    }
    *pdwCookie = CookieOfSlot(slot);
    return S_OK;
}

HRESULT CProxy_IConveyorEvents::Unadvise(DWORD dwCookie)
{
    if (!m_lockReady) return CONNECT_E_NOCONNECTION;

    IDispatch* sink = nullptr;
    EnterCriticalSection(&m_lock);
    // Zero must be refused before the subtraction below, which would wrap around.
    if (dwCookie != 0 && dwCookie <= static_cast<DWORD>(m_slotCount)) {
        sink = m_slots[dwCookie - 1];
        // Emptied under the lock, so of two calls with the same cookie only one gets the pointer
        // to release.
        m_slots[dwCookie - 1] = nullptr;
    }
    LeaveCriticalSection(&m_lock);

    if (!sink) return CONNECT_E_NOCONNECTION;
    // Released outside the lock, since the last release may run the listener's own cleanup code.
    sink->Release();
    return S_OK;
}

HRESULT CProxy_IConveyorEvents::EnumConnections(IEnumConnections** ppEnum)
{
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    if (!m_lockReady) return E_UNEXPECTED;

    auto* enumerator = new (std::nothrow) ConnectionEnumerator();
    if (!enumerator) return E_OUTOFMEMORY;

    EnterCriticalSection(&m_lock);
    // An upper bound: free slots are skipped below, so fewer entries may be filled.
    const std::size_t room = m_slotCount == 0 ? 1 : static_cast<std::size_t>(m_slotCount);
    auto* entries = new (std::nothrow) CONNECTDATA[room];
    if (!entries) {
        LeaveCriticalSection(&m_lock);
        delete enumerator;
        return E_OUTOFMEMORY;
    }
    ULONG count = 0;
    for (int i = 0; i < m_slotCount; ++i) {
        if (!m_slots[i]) continue;
        m_slots[i]->AddRef();
        entries[count].pUnk = m_slots[i];
        // The cookie follows the slot, not the position in the snapshot: with slots 0 and 2
        // occupied, the entries carry 1 and 3.
        entries[count].dwCookie = CookieOfSlot(i);
        ++count;
    }
    enumerator->Adopt(entries, count);
    LeaveCriticalSection(&m_lock);

    *ppEnum = enumerator;
    return S_OK;
}

void CProxy_IConveyorEvents::Fire_OnProgress(ProgressCodes progressCode, int totalBytes, int bytesSoFar)
{
    if (!m_lockReady) return;

    // One argument array for the whole event, in reverse declared order.
    VARIANT args[3];
    for (auto& arg : args) VariantInit(&arg);

    EnterCriticalSection(&m_lock);
    // Read once, so slots added by growth during the event are not visited.
    const int count = m_slotCount;
    LeaveCriticalSection(&m_lock);

    for (int i = 0; i < count; ++i) {
        IDispatch* sink = nullptr;
        EnterCriticalSection(&m_lock);
        // m_slots is read afresh for each listener because Advise may have replaced the array. The
        // added reference keeps the listener alive through Invoke even if it is disconnected
        // meanwhile.
        if (i < m_slotCount && m_slots[i]) {
            sink = m_slots[i];
            sink->AddRef();
        }
        LeaveCriticalSection(&m_lock);
        if (!sink) continue;

        const LONG values[3] = {bytesSoFar, totalBytes, static_cast<LONG>(progressCode)};
        for (int a = 0; a < 3; ++a) {
            // The array is shared, so an earlier listener may have left another type in it, such
            // as a string that must be freed before it is overwritten.
            if (args[a].vt != VT_I4) VariantClear(&args[a]);
            args[a].vt = VT_I4;
            args[a].lVal = values[a];
        }
        DISPPARAMS params{args, nullptr, 3, 0};
        // Whatever the listener does or answers, the operation goes on.
        try {
            sink->Invoke(DISPID_OnProgress, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                         nullptr, nullptr, nullptr);
        } catch (...) {
        }
        sink->Release();
    }

    for (auto& arg : args) VariantClear(&arg);
}
