// The enumerator that a connection-point container hands out: a fixed list
// of connection points, holding one reference on the container's object for
// as long as the enumerator (or any clone of it) lives. And the stepping
// through a list that it shares with the enumerator of a point's
// connections.
#pragma once

#include <new>

#include <platform/oleauto.h>

#include "classlib/unknown.h"

namespace molvane::classlib {

// The reference an item carries when an enumerator hands it out.
inline void AddRefItem(IUnknown* item) { item->AddRef(); }
inline void AddRefItem(const CONNECTDATA& item) { item.pUnk->AddRef(); }

// An enumerator's position in its list of items, and Next, Skip and Reset
// over that list.
class CEnumCursor {
public:
    explicit CEnumCursor(ULONG position = 0) : m_position(position) {}

    ULONG Position() const { return m_position; }

    // Copies up to `wanted` items from the position on to `out`, each with a
    // reference of its own; S_FALSE when the list ends first.
    template <class Item>
    HRESULT Next(const Item* items, ULONG count, ULONG wanted, Item* out, ULONG* pFetched)
    {
        if (pFetched) *pFetched = 0;
        if (!out) return E_POINTER;
        if (!pFetched && wanted != 1) return E_POINTER;
        ULONG fetched = 0;
        while (fetched < wanted && m_position < count) {
            out[fetched] = items[m_position++];
            AddRefItem(out[fetched]);
            ++fetched;
        }
        if (pFetched) *pFetched = fetched;
        return fetched == wanted ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count, ULONG wanted)
    {
        if (wanted > count - m_position) {
            m_position = count;
            return S_FALSE;
        }
        m_position += wanted;
        return S_OK;
    }
    HRESULT Reset()
    {
        m_position = 0;
        return S_OK;
    }

private:
    ULONG m_position;
};

template <ULONG N>
class CEnumConnectionPoints final
    : public CUnknownObject<InterfaceEntry<IEnumConnectionPoints, IID_IEnumConnectionPoints>> {
public:
    // `points` are the container's own connection points; they count on
    // `owner`, which this enumerator keeps alive.
    CEnumConnectionPoints(IUnknown* owner, IConnectionPoint* const (&points)[N]) : m_owner(owner)
    {
        for (ULONG i = 0; i < N; ++i) m_points[i] = points[i];
        m_owner->AddRef();
    }
    ~CEnumConnectionPoints() { m_owner->Release(); }

    // Creates an enumerator with one reference for the caller.
    static HRESULT Create(IUnknown* owner, IConnectionPoint* const (&points)[N],
                          IEnumConnectionPoints** ppEnum, ULONG position = 0)
    {
        if (!ppEnum) return E_POINTER;
        *ppEnum = nullptr;
        auto* e = new (std::nothrow) CEnumConnectionPoints(owner, points);
        if (!e) return E_OUTOFMEMORY;
        e->m_cursor = CEnumCursor(position);
        *ppEnum = e;
        return S_OK;
    }

    HRESULT Next(ULONG count, IConnectionPoint** ppCP, ULONG* pcFetched) override
    {
        return m_cursor.Next(m_points, N, count, ppCP, pcFetched);
    }
    HRESULT Skip(ULONG count) override { return m_cursor.Skip(N, count); }
    HRESULT Reset() override { return m_cursor.Reset(); }
    HRESULT Clone(IEnumConnectionPoints** ppEnum) override
    {
        return Create(m_owner, m_points, ppEnum, m_cursor.Position());
    }

private:
    IUnknown* m_owner;
    IConnectionPoint* m_points[N];
    CEnumCursor m_cursor;
};

}  // namespace molvane::classlib
