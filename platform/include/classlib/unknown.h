// IUnknown for the objects the platform and the module build by hand.
//
// An object lists the interfaces it answers in a table of entries: each
// InterfaceEntry<I, Ids...> is one interface base I of the object and the
// ids answered with it. IUnknown is answered with the first entry's base,
// the object's identity, so every QueryInterface for IUnknown gives the same
// pointer.
#pragma once

#include <platform/com.h>
#include <platform/kernel.h>

namespace molvane::classlib {

template <class Interface, const IID&... Ids>
struct InterfaceEntry {
    using Type = Interface;
    static bool Answers(REFIID riid) { return ((riid == Ids) || ...); }
};

// QueryInterface from a table of entries; AddRef and Release are the
// class's own.
template <class First, class... Rest>
class CInterfaceTable : public First::Type, public Rest::Type... {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        auto* identity = static_cast<typename First::Type*>(this);
        if (riid == IID_IUnknown || First::Answers(riid)) {
            *ppv = identity;
        } else if (!(Answer<Rest>(riid, ppv) || ...)) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        identity->AddRef();
        return S_OK;
    }

private:
    template <class Entry>
    bool Answer(REFIID riid, void** ppv)
    {
        if (!Entry::Answers(riid)) return false;
        *ppv = static_cast<typename Entry::Type*>(this);
        return true;
    }
};

// A reference count that any thread may change.
class CReferenceCount {
public:
    explicit constexpr CReferenceCount(LONG initial) : m_refs(initial) {}
    CReferenceCount(const CReferenceCount&) = delete;
    CReferenceCount& operator=(const CReferenceCount&) = delete;

    ULONG AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_refs)); }

    // Drops one reference; the last one deletes `object`, the owner of this
    // count. Before that the count is set far above 0, so that references
    // the object's destructor takes and drops on it cannot delete it twice.
    // Returns the references left, never less than 0.
    template <class Object>
    ULONG Release(Object* object)
    {
        const LONG left = InterlockedDecrement(&m_refs);
        if (left == 0) {
            m_refs = 1 << 30;
            delete object;
            return 0;
        }
        return left < 0 ? 0 : static_cast<ULONG>(left);
    }

private:
    LONG m_refs;
};

// IUnknown for a heap object: QueryInterface from its table, and a count
// that starts at 1, the creator's reference, and deletes the object when it
// reaches 0. The destructor is virtual so that an object may keep its own
// destructor private, leaving Release the only way to end it.
template <class... Entries>
class CUnknownObject : public CInterfaceTable<Entries...> {
public:
    CUnknownObject() = default;
    CUnknownObject(const CUnknownObject&) = delete;
    CUnknownObject& operator=(const CUnknownObject&) = delete;
    virtual ~CUnknownObject() = default;

    ULONG AddRef() override { return m_refs.AddRef(); }
    ULONG Release() override { return m_refs.Release(this); }

private:
    CReferenceCount m_refs{1};
};

}  // namespace molvane::classlib
