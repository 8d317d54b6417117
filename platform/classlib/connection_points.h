// The enumerator that a connection-point container hands out: a fixed list
// of connection points, holding one reference on the container's object for
// as long as the enumerator (or any clone of it) lives.
#pragma once

#include <new>

#include <platform/oleauto.h>

#include "classlib/unknown.h"

namespace mvcl {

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
        e->m_position = position;
        *ppEnum = e;
        return S_OK;
    }

    HRESULT Next(ULONG count, IConnectionPoint** ppCP, ULONG* pcFetched) override
    {
        if (pcFetched) *pcFetched = 0;
        if (!ppCP) return E_POINTER;
        if (!pcFetched && count != 1) return E_POINTER;
        ULONG fetched = 0;
        while (fetched < count && m_position < N) {
            ppCP[fetched] = m_points[m_position++];
            ppCP[fetched]->AddRef();
            ++fetched;
        }
        if (pcFetched) *pcFetched = fetched;
        return fetched == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override
    {
        if (count > N - m_position) {
            m_position = N;
            return S_FALSE;
        }
        m_position += count;
        return S_OK;
    }
    HRESULT Reset() override
    {
        m_position = 0;
        return S_OK;
    }
    HRESULT Clone(IEnumConnectionPoints** ppEnum) override
    {
        return Create(m_owner, m_points, ppEnum, m_position);
    }

private:
    IUnknown* m_owner;
    IConnectionPoint* m_points[N];
    ULONG m_position = 0;
};

}  // namespace mvcl
