// CConveyorObj's COM face, the class factory, aggregation and the module's
// lock count, on the component linked into this program.
#include <gtest/gtest.h>

#include <molvane/molvane.h>
#include <platform/com.h>

#include <atomic>
#include <cstring>
#include <string>
#include <set>
#include <thread>
#include <vector>

#include "event_recorder.h"

// Drives the conveyor component through DllGetClassObject and plain COM calls, and checks error
// codes, interface identity and reference counts. A test usually takes a class factory, creates an
// object, reaches its other interfaces through QueryInterface and gives all the references back.
// The module's lock count is shared by the whole process, so the fixture asks DllCanUnloadNow
// before and after each test and a leaked reference fails there. Some tests hold references in a
// small owner type, others in raw pointers, where the exact moment or result of a Release is what
// they check.
extern "C" HRESULT DllCanUnloadNow();
extern "C" HRESULT DllGetClassObject(REFCLSID, REFIID, void**);

namespace {

// Owns one reference and gives it back at the end of the scope. Keep one holder per reference: a
// copied holder would release the same reference again.
template <class I>
struct Ptr {
    I* p = nullptr;
    ~Ptr() { reset(); }
    void reset()
    {
        // Clearing p afterwards lets the destructor run after an explicit reset without a second
        // Release.
        if (p) p->Release();
        p = nullptr;
    }
    // Does not release what p already holds, so pass it from an empty holder; otherwise the
    // earlier reference is lost.
    void** out() { return reinterpret_cast<void**>(&p); }
    I* operator->() const { return p; }
};

// The caller owns the returned reference. A failure is recorded with EXPECT because ASSERT cannot
// be used in a function that returns a value.
IClassFactory* Factory()
{
    IClassFactory* f = nullptr;
    EXPECT_EQ(DllGetClassObject(CLSID_Conveyor, IID_IClassFactory, reinterpret_cast<void**>(&f)), S_OK);
    return f;
}

// An outer object that counts the calls its inner part sends it.
struct Outer final : IUnknown {
    // All three counters only rise, so the references held at a moment are addRefs minus releases.
    // Nothing is deleted at zero; the test keeps this object on its stack.
    std::atomic<int> queries{0}, addRefs{0}, releases{0};
    // Has to be set before a query for anything but IUnknown arrives, as such queries are passed
    // on to it.
    IUnknown* inner = nullptr;
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        ++queries;
        // Hands itself out without touching addRefs, so that counter shows just the AddRef calls
        // made from outside. Whoever gets this pointer owes no Release.
        if (riid == IID_IUnknown) {
            *ppv = this;
            return S_OK;
        }
        return inner->QueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return static_cast<ULONG>(++addRefs); }
    ULONG Release() override { return static_cast<ULONG>(++releases); }
};

class HostingObject : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so a leak is not blamed on the next
    // test as well. TearDown runs after the body's locals are destroyed, when the holders have
    // already let go.
    void SetUp() override { ASSERT_EQ(DllCanUnloadNow(), S_OK) << "a test before left the module locked"; }
    void TearDown() override { EXPECT_EQ(DllCanUnloadNow(), S_OK); }
};

TEST_F(HostingObject, InterfaceTableAndIdentity)
{
    Ptr<IClassFactory> f;
    // Plain assignment adopts the reference that Factory returned; no AddRef is needed.
    f.p = Factory();
    Ptr<IUnknown> unk;
    ASSERT_EQ(f->CreateInstance(nullptr, IID_IUnknown, unk.out()), S_OK);
    Ptr<IConveyor> conveyor;
    ASSERT_EQ(unk->QueryInterface(IID_IConveyor, conveyor.out()), S_OK);
    EXPECT_EQ(static_cast<IUnknown*>(conveyor.p), unk.p) << "identity is the IConveyor pointer";

    struct Row {
        const IID* iid;
        bool answered;
    } rows[] = {{&IID_IConveyor, true},           {&IID_IDispatch, true},
                {&IID_ISupportErrorInfo, true},   {&IID_IProvideClassInfo, true},
                {&IID_IProvideClassInfo2, true},  {&IID_IConnectionPointContainer, true},
                {&IID_IConnectionPoint, false},   {&IID_IClassFactory, false},
                {&DIID__IConveyorEvents, false},  {&IID_IEnumConnectionPoints, false}};
    for (const Row& r : rows) {
        // Starts as a non-null junk pointer, so the null check below proves that a refused query
        // writes null and does not just leave the variable alone.
        void* p = reinterpret_cast<void*>(0x1);
        const HRESULT hr = conveyor->QueryInterface(*r.iid, &p);
        if (r.answered) {
            ASSERT_EQ(hr, S_OK);
            // The cast from void* works for every row because each COM interface starts with the
            // methods of IUnknown.
            auto* i = static_cast<IUnknown*>(p);
            Ptr<IUnknown> back;
            ASSERT_EQ(i->QueryInterface(IID_IUnknown, back.out()), S_OK);
            EXPECT_EQ(back.p, unk.p) << "every interface leads back to the one identity";
            i->Release();
        } else {
            EXPECT_EQ(hr, E_NOINTERFACE);
            EXPECT_EQ(p, nullptr);
        }
    }
    void* p = nullptr;
    Ptr<IDispatch> disp;
    ASSERT_EQ(conveyor->QueryInterface(IID_IDispatch, disp.out()), S_OK);
    EXPECT_EQ(static_cast<IUnknown*>(disp.p), static_cast<IUnknown*>(conveyor.p));
    Ptr<IProvideClassInfo> ci;
    Ptr<IProvideClassInfo2> ci2;
    ASSERT_EQ(conveyor->QueryInterface(IID_IProvideClassInfo, ci.out()), S_OK);
    ASSERT_EQ(conveyor->QueryInterface(IID_IProvideClassInfo2, ci2.out()), S_OK);
    // IProvideClassInfo2 derives from IProvideClassInfo, so one pointer can serve both requests.
    EXPECT_EQ(static_cast<IProvideClassInfo*>(ci2.p), ci.p);
    EXPECT_EQ(conveyor->QueryInterface(IID_IConveyor, nullptr), E_POINTER);
    (void)p;

    Ptr<ISupportErrorInfo> sei;
    ASSERT_EQ(conveyor->QueryInterface(IID_ISupportErrorInfo, sei.out()), S_OK);
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IConveyor), S_OK);
    // S_FALSE is a success code, so these lines compare exact values; a SUCCEEDED test could not
    // tell the answers apart.
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IUnknown), S_FALSE);
}

TEST_F(HostingObject, ConnectionPointThroughFindAndEnum)
{
    Ptr<IClassFactory> f;
    f.p = Factory();
    Ptr<IConnectionPointContainer> cpc;
    ASSERT_EQ(f->CreateInstance(nullptr, IID_IConnectionPointContainer, cpc.out()), S_OK);

    Ptr<IConnectionPoint> found;
    ASSERT_EQ(cpc->FindConnectionPoint(DIID__IConveyorEvents, &found.p), S_OK);
    IConnectionPoint* other = reinterpret_cast<IConnectionPoint*>(0x1);
    EXPECT_EQ(cpc->FindConnectionPoint(IID_IConveyor, &other), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(cpc->FindConnectionPoint(DIID__IConveyorEvents, nullptr), E_POINTER);
    EXPECT_EQ(cpc->EnumConnectionPoints(nullptr), E_POINTER);

    Ptr<IEnumConnectionPoints> e;
    ASSERT_EQ(cpc->EnumConnectionPoints(&e.p), S_OK);
    IConnectionPoint* points[2] = {};
    // Starts nonzero to prove that Next writes it. Two points are asked for and one exists, so
    // Next returns S_FALSE with a count of 1.
    ULONG fetched = 7;
    EXPECT_EQ(e->Next(2, points, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    EXPECT_EQ(points[0], found.p) << "the enumerator lists the same point";
    IID iid{};
    EXPECT_EQ(points[0]->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, DIID__IConveyorEvents);
    points[0]->Release();
    // The first Next left the position at the end, so nothing is handed out here and there is
    // nothing to release. The count pointer may be null because one element is asked for.
    EXPECT_EQ(e->Next(1, points, nullptr), S_FALSE);
    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(e->Skip(2), S_FALSE);
    Ptr<IEnumConnectionPoints> clone;
    EXPECT_EQ(e->Reset(), S_OK);
    // A clone takes over the current position, hence the Reset just before: the clone's first Next
    // must find the point.
    ASSERT_EQ(e->Clone(&clone.p), S_OK);
    EXPECT_EQ(clone->Next(1, points, nullptr), S_OK);
    points[0]->Release();

    // A listener connected through the found point hears nothing but is
    // released when the object goes, though the client forgot to disconnect.
    molvane_test::EventRecorder rec;
    DWORD cookie = 0;
    ASSERT_EQ(found->Advise(&rec, &cookie), S_OK);
    EXPECT_GT(rec.refs(), 0);
    // The enumerator and the point keep the object alive.
    cpc.reset();
    // The recorder was declared after the holders and would be destroyed before them, so the
    // references are dropped by hand while it still exists.
    found.reset();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    clone.reset();
    e.reset();
    EXPECT_EQ(rec.refs(), 0);
}

// A listener may let go of the last reference from its handler (a script
// leaving its `with` block on the first event): the object stays whole for
// the rest of that call, its later events still arrive, and it goes away
// as the call returns.
TEST_F(HostingObject, ListenerReleasingTheLastReferenceKeepsTheObjectForTheCall)
{
    // The lambdas capture nothing, which lets them convert to the plain function pointer in call.
    struct Case {
        const char* name;
        HRESULT (*call)(IConveyor*, BSTR url);
        const char* url;
        std::size_t events;
    };
    const Case cases[] = {
        {"DownloadFile", [](IConveyor* c, BSTR u) { int s = 0; return c->DownloadFile(u, u, nullptr, nullptr, &s); },
         "http://127.0.0.1:1/released.txt", 2},
        {"Delete", [](IConveyor* c, BSTR u) { int s = 0; return c->Delete(u, nullptr, nullptr, &s); },
         "http://127.0.0.1:1/released.txt", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IConveyor* obj = nullptr;
        {
            // The factory's reference ends with this block, so that afterwards obj alone keeps the
            // module locked.
            Ptr<IClassFactory> f;
            f.p = Factory();
            ASSERT_EQ(f->CreateInstance(nullptr, IID_IConveyor, reinterpret_cast<void**>(&obj)), S_OK);
        }
        molvane_test::EventRecorder rec;
        {
            // Container and point must be released before the call below; otherwise the handler's
            // Release would not drop the last reference and the test would prove nothing.
            Ptr<IConnectionPointContainer> cpc;
            ASSERT_EQ(obj->QueryInterface(IID_IConnectionPointContainer, cpc.out()), S_OK);
            Ptr<IConnectionPoint> cp;
            ASSERT_EQ(cpc->FindConnectionPoint(DIID__IConveyorEvents, &cp.p), S_OK);
            ASSERT_NE(rec.Advise(*cp.p), 0u);
        }
        bool released = false;
        // This value and E_UNEXPECTED below cannot match the expected results, so a handler that
        // never ran is noticed.
        LONG listenerRefsAfterRelease = -1;
        HRESULT unloadAfterRelease = E_UNEXPECTED;
        rec.setOnInvoke([&](const molvane_test::Event&) {
            // Two events are expected but obj has one reference to give, so only the first event
            // may release it.
            if (released) return;
            released = true;
            obj->Release();
            listenerRefsAfterRelease = rec.refs();
            unloadAfterRelease = DllCanUnloadNow();
        });
        BSTR url = SysAllocString(std::u16string(c.url, c.url + strlen(c.url)).c_str());
        // The handler drops the last reference during this call, so obj must not be used after
        // this line.
        EXPECT_EQ(c.call(obj, url), E_FAIL);
        SysFreeString(url);
        // The list's reference and the one the event holds while it calls.
        EXPECT_EQ(listenerRefsAfterRelease, 2);
        EXPECT_EQ(unloadAfterRelease, S_FALSE);
        EXPECT_EQ(rec.count(), c.events);
        EXPECT_EQ(rec.refs(), 0) << "the object went with the call's end";
        EXPECT_EQ(DllCanUnloadNow(), S_OK);
    }
}

TEST_F(HostingObject, Aggregation)
{
    Ptr<IClassFactory> f;
    f.p = Factory();
    Outer outer;
    void* p = reinterpret_cast<void*>(0x1);
    // COM lets an aggregated object be created only through IUnknown, because the outer object
    // needs the inner one's own, non-delegating IUnknown.
    EXPECT_EQ(f->CreateInstance(&outer, IID_IConveyor, &p), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(f->CreateInstance(&outer, IID_IDispatch, &p), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(f->CreateInstance(nullptr, IID_IConveyor, nullptr), E_POINTER);

    IUnknown* shell = nullptr;
    ASSERT_EQ(f->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&shell)), S_OK);
    // With the factory gone, the S_FALSE at the end of the test can come only from the shell.
    f.reset();
    outer.inner = shell;
    EXPECT_EQ(outer.addRefs, 0) << "the shell's own IUnknown counts on itself";

    // The shell's IUnknown answers IUnknown with itself.
    IUnknown* self = nullptr;
    ASSERT_EQ(shell->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&self)), S_OK);
    EXPECT_EQ(self, shell);
    self->Release();
    EXPECT_EQ(outer.addRefs, 0);

    // Interfaces from the shell send their IUnknown calls to the outer object.
    IConveyor* conveyor = nullptr;
    ASSERT_EQ(shell->QueryInterface(IID_IConveyor, reinterpret_cast<void**>(&conveyor)), S_OK);
    EXPECT_EQ(outer.addRefs, 1);
    conveyor->AddRef();
    EXPECT_EQ(outer.addRefs, 2);
    conveyor->Release();
    conveyor->Release();
    EXPECT_EQ(outer.releases, 2);
    IUnknown* viaInner = nullptr;
    // Both counted references were given back above, yet the pointer still works: they were
    // counted on outer, and shell keeps the inner object alive.
    ASSERT_EQ(conveyor->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&viaInner)), S_OK);
    EXPECT_EQ(viaInner, &outer) << "IUnknown through an inner interface is the outer object";
    EXPECT_EQ(outer.queries, 1);

    // The connection point also counts on the outer object.
    IConnectionPointContainer* cpc = nullptr;
    ASSERT_EQ(shell->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc)), S_OK);
    IConnectionPoint* cp = nullptr;
    // The container query has already raised the counter, so the point is measured against this
    // baseline.
    const int before = outer.addRefs;
    ASSERT_EQ(cpc->FindConnectionPoint(DIID__IConveyorEvents, &cp), S_OK);
    EXPECT_EQ(outer.addRefs, before + 1);
    cp->Release();
    cpc->Release();

    EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "the shell holds the module";
    EXPECT_EQ(shell->Release(), 0u);
}

TEST_F(HostingObject, ModuleLockCount)
{
    IClassFactory* f = Factory();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "a client's reference to the factory holds the module";
    IUnknown* obj = nullptr;
    ASSERT_EQ(f->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&obj)), S_OK);
    EXPECT_EQ(f->LockServer(TRUE), S_OK);
    EXPECT_EQ(f->LockServer(TRUE), S_OK);
    // Two references existed, the client's and the cache's, so Release reports 1.
    EXPECT_EQ(f->Release(), 1u) << "the module's cache keeps the factory";
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    obj->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "two server locks";

    // The earlier pointer was released, so a new reference is taken to reach LockServer. The locks
    // go from 2 to 1 here and to 0 in the next round.
    f = Factory();
    EXPECT_EQ(f->LockServer(FALSE), S_OK);
    f->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "one server lock left";
    f = Factory();
    EXPECT_EQ(f->LockServer(FALSE), S_OK);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "still the factory reference";
    f->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST_F(HostingObject, ClassObjectRequests)
{
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(DllGetClassObject(IID_IConveyor, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(DllGetClassObject(CLSID_Conveyor, IID_IClassFactory, nullptr), E_POINTER);
    p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(DllGetClassObject(CLSID_Conveyor, IID_IConveyor, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);

    // Concurrent first requests (or later ones) see one factory.
    constexpr int kThreads = 8;
    // Sized before the threads start; each thread writes just its own element, so no lock is
    // needed.
    std::vector<IUnknown*> got(kThreads, nullptr);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // i is captured by value because the loop goes on changing it; the rest may be captured by
        // reference since all threads are joined below.
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            DllGetClassObject(CLSID_Conveyor, IID_IUnknown, reinterpret_cast<void**>(&got[i]));
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    std::set<IUnknown*> distinct(got.begin(), got.end());
    // A request that failed leaves a null in got. Mixed with good pointers it makes two distinct
    // values; if all failed, the null check on the next line catches it.
    EXPECT_EQ(distinct.size(), 1u);
    EXPECT_NE(*distinct.begin(), nullptr);
    // Each of the eight requests returned its own reference to the one factory, so eight releases
    // are due.
    for (auto* u : got) u->Release();
}

}  // namespace
