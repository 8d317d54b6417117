// A thread-safe _IConveyorEvents listener for tests.
//
//   EventRecorder rec;
//   rec.Advise(cp);                      // connects, remembers cp and cookie
//   ... run an operation ...
//   EXPECT_EQ(rec.events(), (std::vector<Event>{{cnvConnecting, 0, 0},
//                                               {cnvSendingRequest, 0, 0}}));
//   EXPECT_TRUE(rec.problems().empty()); // every Invoke had the documented shape
//   rec.Unadvise();
//   EXPECT_EQ(rec.refs(), 0);            // nobody holds a reference any more
//
// The recorder lives on the stack or in a fixture: its count starts at 0 and
// Release never deletes it, so refs() is the number of references that others
// still hold. Destroy it only after it is disconnected (or its source is gone).
#pragma once

#include <molvane/molvane.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace molvane_test {

// One OnProgress as the listener saw it, in declared parameter order.
struct Event {
    LONG progressCode = 0;
    LONG totalBytes = 0;
    LONG bytesSoFar = 0;
    DISPID member = DISPID_OnProgress;

    Event() = default;
    Event(LONG code, LONG total, LONG soFar, DISPID id = DISPID_OnProgress)
        : progressCode(code), totalBytes(total), bytesSoFar(soFar), member(id)
    {
    }
    friend bool operator==(const Event&, const Event&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const Event& e)
{
    os << "{code " << e.progressCode << ", total " << e.totalBytes << ", soFar " << e.bytesSoFar;
    if (e.member != DISPID_OnProgress) os << ", member 0x" << std::hex << e.member << std::dec;
    return os << "}";
}

// The two events every HTTP operation opens with.
inline const Event kConnecting{cnvConnecting, 0, 0};
inline const Event kSending{cnvSendingRequest, 0, 0};

// An event together with the thread it arrived on.
struct EventRecord {
    Event event;
    std::thread::id thread;
};

class EventRecorder : public IDispatch {
public:
    EventRecorder() = default;
    EventRecorder(const EventRecorder&) = delete;
    EventRecorder& operator=(const EventRecorder&) = delete;

    // ---- configuration (set before connecting, or from a callback) ----

    // When false, QueryInterface refuses the event interface (and IDispatch),
    // as a listener of some other interface would.
    void setOffersEventInterface(bool offers) { m_offersEvents = offers; }
    // The event interface it answers: _IConveyorEvents unless told
    // otherwise (Remote's is _IRemoteEvents).
    void setEventInterface(const IID& events) { m_eventsIid = events; }
    // When not S_OK, QueryInterface for the event interface fails with this.
    void setQueryInterfaceFailure(HRESULT hr) { m_qiFailure = hr; }
    // Invoke returns this (after recording and running the callback).
    void setInvokeResult(HRESULT hr) { m_invokeResult = hr; }
    // Runs inside Invoke, after the event is recorded, with no recorder lock
    // held: it may unadvise this listener, advise another, or block.
    void setOnInvoke(std::function<void(const Event&)> fn)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_onInvoke = std::make_shared<std::function<void(const Event&)>>(std::move(fn));
    }
    // A listener may change its arguments; set this to overwrite rgvarg[0]
    // with a VT_BSTR before returning (the source must clear it next time).
    void setScribbleOnArguments(bool scribble) { m_scribble = scribble; }

    // ---- connecting ----

    // Connects to cp and remembers cp and the cookie (0 on failure); the
    // result code of the last Advise is in lastAdviseResult(). cp is not
    // referenced: it must outlive the recorder's use of it.
    DWORD Advise(IConnectionPoint& cp)
    {
        DWORD cookie = 0;
        m_lastAdvise = cp.Advise(static_cast<IDispatch*>(this), &cookie);
        m_cp = &cp;
        m_cookie = cookie;
        return cookie;
    }
    HRESULT lastAdviseResult() const { return m_lastAdvise; }
    DWORD cookie() const { return m_cookie; }
    // Disconnects the remembered cookie.
    HRESULT Unadvise()
    {
        if (!m_cp) return E_UNEXPECTED;
        return m_cp->Unadvise(m_cookie);
    }

    // ---- what happened ----

    std::vector<Event> events() const
    {
        std::lock_guard<std::mutex> g(m_mutex);
        std::vector<Event> out;
        out.reserve(m_records.size());
        for (const auto& r : m_records) out.push_back(r.event);
        return out;
    }
    std::vector<EventRecord> records() const
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_records;
    }
    std::size_t count() const
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_records.size();
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_records.clear();
        m_problems.clear();
    }
    // Ways in which an Invoke differed from the documented call (member id,
    // IID_NULL, locale 0x0400, DISPATCH_METHOD, 3 VT_I4 arguments, no named
    // arguments, no result/exception/argument-error pointers). Empty when all
    // calls were well formed.
    std::vector<std::string> problems() const
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_problems;
    }
    // Waits until at least n events have arrived; false on timeout.
    bool waitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
    {
        std::unique_lock<std::mutex> g(m_mutex);
        return m_cv.wait_for(g, timeout, [&] { return m_records.size() >= n; });
    }

    // References others hold now, and the totals over the recorder's life.
    LONG refs() const { return m_refs.load(); }
    LONG addRefs() const { return m_addRefs.load(); }
    LONG releases() const { return m_releases.load(); }

    // ---- IUnknown ----
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown) {
            *ppv = static_cast<IDispatch*>(this);
        } else if (riid == m_eventsIid || riid == IID_IDispatch) {
            if (m_qiFailure != S_OK) return m_qiFailure;
            if (!m_offersEvents) return E_NOINTERFACE;
            *ppv = static_cast<IDispatch*>(this);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override
    {
        ++m_addRefs;
        return static_cast<ULONG>(++m_refs);
    }
    ULONG Release() override
    {
        ++m_releases;
        return static_cast<ULONG>(--m_refs);
    }

    // ---- IDispatch ----
    HRESULT GetTypeInfoCount(UINT* pctinfo) override
    {
        if (pctinfo) *pctinfo = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** pp) override
    {
        if (pp) *pp = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }

    HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* excep, UINT* argErr) override
    {
        std::vector<std::string> bad;
        if (id != DISPID_OnProgress) bad.push_back("member id " + std::to_string(id));
        if (riid != IID_NULL) bad.push_back("riid not IID_NULL");
        if (lcid != LOCALE_USER_DEFAULT) bad.push_back("lcid " + std::to_string(lcid));
        if (flags != DISPATCH_METHOD) bad.push_back("flags " + std::to_string(flags));
        if (result) bad.push_back("result pointer passed");
        if (excep) bad.push_back("exception info passed");
        if (argErr) bad.push_back("argument-error pointer passed");
        Event e(0, 0, 0, id);
        if (!params || !params->rgvarg || params->cArgs != 3 || params->cNamedArgs != 0) {
            bad.push_back("arguments not 3 positional");
        } else {
            LONG* slots[3] = {&e.bytesSoFar, &e.totalBytes, &e.progressCode};
            for (int i = 0; i < 3; ++i) {
                if (params->rgvarg[i].vt != VT_I4)
                    bad.push_back("rgvarg[" + std::to_string(i) + "] vt " +
                                  std::to_string(params->rgvarg[i].vt));
                else
                    *slots[i] = params->rgvarg[i].lVal;
            }
        }
        std::shared_ptr<std::function<void(const Event&)>> cb;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_records.push_back({e, std::this_thread::get_id()});
            for (auto& b : bad) m_problems.push_back(std::move(b));
            cb = m_onInvoke;
        }
        m_cv.notify_all();
        if (cb && *cb) (*cb)(e);
        if (m_scribble && params && params->rgvarg && params->cArgs > 0) {
            VariantClear(&params->rgvarg[0]);
            params->rgvarg[0].vt = VT_BSTR;
            params->rgvarg[0].bstrVal = SysAllocString(u"scribbled");
        }
        return m_invokeResult.load();
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::vector<EventRecord> m_records;
    std::vector<std::string> m_problems;
    std::shared_ptr<std::function<void(const Event&)>> m_onInvoke;
    std::atomic<LONG> m_refs{0}, m_addRefs{0}, m_releases{0};
    std::atomic<bool> m_offersEvents{true};
    IID m_eventsIid = DIID__IConveyorEvents;
    std::atomic<bool> m_scribble{false};
    std::atomic<HRESULT> m_qiFailure{S_OK};
    std::atomic<HRESULT> m_invokeResult{S_OK};
    IConnectionPoint* m_cp = nullptr;
    DWORD m_cookie = 0;
    HRESULT m_lastAdvise = S_OK;
};

}  // namespace molvane_test
