// The listener that molvane connects (to _IConveyorEvents, or to Remote's
// _IRemoteEvents): an IDispatch that takes OnProgress by its member id and
// hands the three values on.
#pragma once

#include <classlib/unknown.h>
#include <molvane/molvane.h>

#include <functional>

namespace molvane_cli {

// IUnknown, IDispatch and both event interfaces answer with the one IDispatch.
class ProgressListener final
    : public molvane::classlib::CUnknownObject<
          molvane::classlib::InterfaceEntry<IDispatch, IID_IDispatch, DIID__IConveyorEvents, DIID__IRemoteEvents>> {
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

}  // namespace molvane_cli
