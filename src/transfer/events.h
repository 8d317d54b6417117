// The event proxy: the object's list of connected _IConveyorEvents listeners
// and Fire_OnProgress, which raises OnProgress to each of them in turn.
#pragma once

#include <classlib/unknown.h>
#include <molvane/molvane.h>
#include <platform/kernel.h>

class CProxy_IConveyorEvents
    : public molvane::classlib::CInterfaceTable<
          molvane::classlib::InterfaceEntry<IConnectionPoint, IID_IConnectionPoint>> {
public:
    // `owner` is the object that carries the connection point: AddRef and
    // Release count on it, and it answers for the container. `events` is the
    // outgoing interface listeners connect with (Remote has its own, with the
    // same OnProgress).
    explicit CProxy_IConveyorEvents(IUnknown* owner, const IID& events = DIID__IConveyorEvents);
    ~CProxy_IConveyorEvents();
    CProxy_IConveyorEvents(const CProxy_IConveyorEvents&) = delete;
    CProxy_IConveyorEvents& operator=(const CProxy_IConveyorEvents&) = delete;

    // False when the list's lock could not be created.
    bool Initialized() const { return m_lockReady; }

    // IUnknown: the connection point answers for itself, counted on the
    // owner.
    ULONG AddRef() override;
    ULONG Release() override;

    // IConnectionPoint
    HRESULT GetConnectionInterface(IID* pIID) override;
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
    HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override;
    HRESULT Unadvise(DWORD dwCookie) override;
    HRESULT EnumConnections(IEnumConnections** ppEnum) override;

    // Raises OnProgress synchronously to every connected listener; a
    // listener's outcome is ignored.
    void Fire_OnProgress(ProgressCodes progressCode, int totalBytes, int bytesSoFar);

private:
    IUnknown* m_owner;
    const IID& m_eventsIid;
    CRITICAL_SECTION m_lock;
    bool m_lockReady = false;
    IDispatch** m_slots = nullptr;
    int m_slotCount = 0;
};
