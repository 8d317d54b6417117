// The _IConveyorEvents listener that molvane connects: an IDispatch that
// takes OnProgress by its member id and hands the three values on.
#pragma once

#include <classlib/unknown.h>
#include <molvane/molvane.h>

#include <functional>

namespace molvane_cli {

// IUnknown, IDispatch and _IConveyorEvents all answer with the one IDispatch.
class ProgressListener final
    : public molvane::classlib::CUnknownObject<
          molvane::classlib::InterfaceEntry<IDispatch, IID_IDispatch, DIID__IConveyorEvents>> {
public:
    using Handler = std::function<void(LONG progressCode, LONG totalBytes, LONG bytesSoFar)>;

    // Created with one reference, which the creator owns.
    explicit ProgressListener(Handler handler) : m_handler(std::move(handler)) {}

    HRESULT GetTypeInfoCount(UINT* pctinfo) override;
    HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                          DISPID* rgDispId) override;
    HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                   DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                   UINT* puArgErr) override;

private:
    // Only Release ends it.
    ~ProgressListener() = default;

    Handler m_handler;
};

// A connection of a listener to an object's _IConveyorEvents connection
// point; disconnects when destroyed.
class EventConnection {
public:
    EventConnection() = default;
    EventConnection(const EventConnection&) = delete;
    EventConnection& operator=(const EventConnection&) = delete;
    ~EventConnection() { Disconnect(); }

    HRESULT Connect(IUnknown* source, IUnknown* listener);
    void Disconnect();

private:
    IConnectionPoint* m_point = nullptr;
    DWORD m_cookie = 0;
};

}  // namespace molvane_cli
