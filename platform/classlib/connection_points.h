// The enumerator that a connection-point container hands out: a fixed list
// of connection points, holding one reference on the container's object for
// as long as the enumerator (or any clone of it) lives.
#pragma once

#include <new>

#include <platform/kernel.h>
#include <platform/oleauto.h>

namespace mvcl {

template <ULONG N>
class CEnumConnectionPoints final : public IEnumConnectionPoints {
public:
    // `points` are the container's own connection points; they count on
    // `owner`, which this enumerator keeps alive.
    CEnumConnectionPoints(IUnknown* owner, IConnectionPoint* const (&points)[N]) : m_owner(owner)
    {
        for (ULONG i = 0; i < N; ++i) m_points[i] = points[i];
        m_owner->AddRef();
    }
    ~CEnumConnectionPoints() { m_owner->Release(); }
    CEnumConnectionPoints(const CEnumConnectionPoints&) = delete;
    CEnumConnectionPoints& operator=(const CEnumConnectionPoints&) = delete;

    // Creates an enumerator with one reference for the caller.
    static HRESULT Create(IUnknown* owner, IConnectionPoint* const (&points)[N],
                          IEnumConnectionPoints** ppEnum, ULONG position = 0)
    {
        if (!ppEnum) return E_POINTER;
        *ppEnum = nullptr;
        auto* e = new (std::nothrow) CEnumConnectionPoints(owner, points);
        if (!e) return E_OUTOFMEMORY;
        e->m_position = position;
        e->m_refs = 1;
        *ppEnum = e;
        return S_OK;
    }

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IEnumConnectionPoints) {
            *ppv = static_cast<IEnumConnectionPoints*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return InterlockedIncrement(&m_refs); }
    ULONG Release() override
    {
        const LONG left = InterlockedDecrement(&m_refs);
        if (left == 0) delete this;
        return static_cast<ULONG>(left < 0 ? 0 : left);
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
    LONG m_refs = 0;
    IUnknown* m_owner;
    IConnectionPoint* m_points[N];
    ULONG m_position = 0;
};

}  // namespace mvcl
