// The event proxy: connecting, cookies and slots, enumeration, firing, and
// listeners that call back into the proxy, against a small owner object.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <classlib/unknown.h>
#include <molvane/molvane.h>

#include "event_recorder.h"
#include "events.h"

using molvane_test::Event;
using molvane_test::EventRecorder;

namespace {

// Stands in for the object that carries the connection point: counts the
// references the proxy forwards and answers for the container.
class TestOwner : public molvane::classlib::CInterfaceTable<
                      molvane::classlib::InterfaceEntry<IConnectionPointContainer, IID_IConnectionPointContainer>> {
public:
    // Both methods return the count after the change. Reaching zero destroys nothing, because the
    // tests hold the owner as an ordinary member or local variable.
    ULONG AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG Release() override { return static_cast<ULONG>(--refs); }
    HRESULT EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    HRESULT FindConnectionPoint(REFIID, IConnectionPoint**) override { return E_NOTIMPL; }

    // Starts at zero, so balanced use by the proxy brings it back to zero. Being signed, it would
    // show one release too many as -1.
    std::atomic<LONG> refs{0};
};

class EventsTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running against a proxy that did not
    // initialize.
    void SetUp() override { ASSERT_TRUE(cp.Initialized()); }
    void TearDown() override
    {
        // Whatever a test leaves connected is released with the proxy; what
        // was disconnected must hold no reference any more.
        EXPECT_EQ(owner.refs.load(), 0);
    }

    // Each recorder appends its name to one shared log when it is called.
    void Name(EventRecorder& r, std::string name)
    {
        // The name is captured by value because the handler outlives this call. The log is locked
        // because a handler runs on whichever thread fires the event.
        r.setOnInvoke([this, name](const Event&) {
            std::lock_guard<std::mutex> g(logMutex);
            log.push_back(name);
        });
    }
    std::vector<std::string> TakeLog()
    {
        // Returns the collected names and leaves the log empty, so a later call sees only what was
        // added since.
        std::lock_guard<std::mutex> g(logMutex);
        return std::exchange(log, {});
    }

    // Declared before the proxy: the proxy releases its listeners first.
    EventRecorder a, b, c, d, x;
    std::mutex logMutex;
    std::vector<std::string> log;
    TestOwner owner;
    // Declared last and so destroyed first, while the owner it points to still exists. TearDown
    // runs earlier than that, so its zero count also shows that open connections hold no reference
    // on the owner.
    CProxy_IConveyorEvents cp{&owner};
};

TEST_F(EventsTest, NoListenerMeansNoEffect)
{
    cp.Fire_OnProgress(cnvComplete, 1, 2);
    EXPECT_EQ(owner.refs.load(), 0);
}

TEST_F(EventsTest, ArgumentsArriveInDeclaredOrderWithTheDocumentedCall)
{
    a.Advise(cp);
    cp.Fire_OnProgress(cnvConnecting, 0, 0);
    cp.Fire_OnProgress(cnvTransferring, 123456, 1024);
    cp.Fire_OnProgress(static_cast<ProgressCodes>(99), -1, INT32_MIN);  // passed unchecked
    EXPECT_EQ(a.events(), (std::vector<Event>{{cnvConnecting, 0, 0},
                                              {cnvTransferring, 123456, 1024},
                                              {99, -1, INT32_MIN}}));
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(a.problems().empty()) << a.problems().front();
    // Events are delivered synchronously, on the thread that fires them.
    for (const auto& r : a.records()) EXPECT_EQ(r.thread, std::this_thread::get_id());
    // Only the connection's own reference is left; whatever the proxy took for the length of the
    // calls has been given back.
    EXPECT_EQ(a.refs(), 1);
    EXPECT_EQ(a.Unadvise(), S_OK);
    EXPECT_EQ(a.refs(), 0);
}

TEST_F(EventsTest, ListenerThatChangesItsArgumentsDoesNotDisturbTheNext)
{
    // a is connected first and so called first. b gets the right values only if the proxy does not
    // pass on arguments that a has overwritten.
    a.setScribbleOnArguments(true);
    a.Advise(cp);
    b.Advise(cp);
    cp.Fire_OnProgress(cnvTransferring, 10, 5);
    EXPECT_EQ(b.events(), (std::vector<Event>{{cnvTransferring, 10, 5}}));
    EXPECT_TRUE(b.problems().empty());
}

TEST_F(EventsTest, CookiesAreNonZeroAndAFreedSlotIsReused)
{
    Name(a, "first");
    Name(b, "second");
    Name(c, "third");
    Name(d, "fourth");
    // The declarators are evaluated from left to right, so the three listeners take the slots in
    // the order a, b, c.
    const DWORD ca = a.Advise(cp), cb = b.Advise(cp), cc = c.Advise(cp);
    for (DWORD cookie : {ca, cb, cc}) EXPECT_NE(cookie, 0u);
    EXPECT_NE(ca, cb);
    EXPECT_NE(cb, cc);
    EXPECT_NE(ca, cc);

    EXPECT_EQ(b.Unadvise(), S_OK);
    EXPECT_EQ(b.refs(), 0);
    const DWORD cd = d.Advise(cp);
    EXPECT_EQ(cd, cb) << "the fourth listener takes the freed slot";

    cp.Fire_OnProgress(cnvComplete, 0, 0);
    // Calls follow slot order, not the order of connecting: d took over b's slot and is therefore
    // called between a and c.
    EXPECT_EQ(TakeLog(), (std::vector<std::string>{"first", "fourth", "third"}));
    EXPECT_EQ(b.count(), 0u);
}

TEST_F(EventsTest, AdviseRejectsBadListenersAndLeavesCookieZero)
{
    // A start value other than zero, so the check below shows that the failed call wrote the
    // cookie.
    DWORD cookie = 77;
    EXPECT_EQ(cp.Advise(nullptr, &cookie), E_POINTER);
    EXPECT_EQ(cookie, 0u);
    // Without a place for the cookie the listener could not be disconnected later, so the call
    // must fail. The loop at the end checks that a kept no reference from it.
    EXPECT_EQ(cp.Advise(static_cast<IDispatch*>(&a), nullptr), E_POINTER);

    // A listener that lacks the event interface is reported as CONNECT_E_CANNOTCONNECT, while
    // another failure of its QueryInterface, as with c below, is passed on unchanged.
    b.setOffersEventInterface(false);
    EXPECT_EQ(b.Advise(cp), 0u);
    EXPECT_EQ(b.lastAdviseResult(), CONNECT_E_CANNOTCONNECT);

    c.setQueryInterfaceFailure(E_OUTOFMEMORY);
    EXPECT_EQ(c.Advise(cp), 0u);
    EXPECT_EQ(c.lastAdviseResult(), E_OUTOFMEMORY);

    // Firing shows that none of the refused listeners was left in a slot, and the zero counts show
    // that no reference was kept on the way out.
    cp.Fire_OnProgress(cnvComplete, 0, 0);
    for (EventRecorder* r : {&a, &b, &c}) {
        EXPECT_EQ(r->count(), 0u);
        EXPECT_EQ(r->refs(), 0);
    }
}

TEST_F(EventsTest, UnadviseOfNoConnectionChangesNothing)
{
    const DWORD ca = a.Advise(cp);
    // Covers zero, which is no valid cookie, the value next to the one in use, one far beyond the
    // few slots in use, and the largest possible value.
    for (DWORD cookie : {0u, ca + 1, ca + 100, 0xFFFFFFFFu})
        EXPECT_EQ(cp.Unadvise(cookie), CONNECT_E_NOCONNECTION) << cookie;
    EXPECT_EQ(a.refs(), 1);
    EXPECT_EQ(cp.Unadvise(ca), S_OK);
    // A cookie is spent once used. A second disconnect must fail rather than release the listener
    // again, which would push its count below zero.
    EXPECT_EQ(cp.Unadvise(ca), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(a.refs(), 0);
}

TEST_F(EventsTest, ListenerConnectedTwiceHearsEveryEventTwice)
{
    // Connected through the proxy directly, which keeps both cookies at hand; each connection has
    // its own and has to be ended separately.
    DWORD c1 = 0, c2 = 0;
    ASSERT_EQ(cp.Advise(static_cast<IDispatch*>(&a), &c1), S_OK);
    ASSERT_EQ(cp.Advise(static_cast<IDispatch*>(&a), &c2), S_OK);
    EXPECT_NE(c1, c2);
    EXPECT_EQ(a.refs(), 2);
    cp.Fire_OnProgress(cnvConnecting, 0, 0);
    cp.Fire_OnProgress(cnvComplete, 0, 0);
    // Both slots hear the first event before the second one is raised, so the entries come in
    // pairs.
    EXPECT_EQ(a.events(), (std::vector<Event>{{cnvConnecting, 0, 0},
                                              {cnvConnecting, 0, 0},
                                              {cnvComplete, 0, 0},
                                              {cnvComplete, 0, 0}}));
    EXPECT_EQ(cp.Unadvise(c1), S_OK);
    EXPECT_EQ(cp.Unadvise(c2), S_OK);
    EXPECT_EQ(a.refs(), 0);
}

TEST_F(EventsTest, ListenerThatDisconnectsItselfGetsThatEventOnly)
{
    a.Advise(cp);
    b.Advise(cp);
    c.Advise(cp);
    // Disconnecting from inside the handler drops the connection's reference but not the one held
    // for the call, so the count goes from 2 to 1 here and to 0 once the handler has returned.
    b.setOnInvoke([&](const Event&) {
        EXPECT_EQ(b.Unadvise(), S_OK);
        // The proxy still holds b for the length of this call.
        EXPECT_EQ(b.refs(), 1);
    });
    cp.Fire_OnProgress(cnvConnecting, 0, 0);
    cp.Fire_OnProgress(cnvSendingRequest, 0, 0);
    EXPECT_EQ(b.events(), (std::vector<Event>{{cnvConnecting, 0, 0}}));
    EXPECT_EQ(a.count(), 2u);
    // Emptying the middle slot during the event must not make the proxy skip the listener after
    // it.
    EXPECT_EQ(c.count(), 2u);
    EXPECT_EQ(b.refs(), 0);
}

TEST_F(EventsTest, ListenerThatDisconnectsALaterOneStopsItBeingCalled)
{
    a.Advise(cp);
    b.Advise(cp);
    // a sits in the earlier slot and empties b's before the proxy gets there. b stays silent only
    // because slots are read when their turn comes, not copied when the event starts.
    a.setOnInvoke([&](const Event&) { b.Unadvise(); });
    cp.Fire_OnProgress(cnvConnecting, 0, 0);
    EXPECT_EQ(a.count(), 1u);
    EXPECT_EQ(b.count(), 0u);
    EXPECT_EQ(b.refs(), 0);
}

TEST_F(EventsTest, ListenerThatConnectsAnotherBelowTheSlotCount)
{
    // With one listener the array has room to spare: the new listener lands
    // in a slot the event in progress has not reached yet, and is called.
    bool once = false;
    // The exchange lets only the first event connect x; otherwise the second event would connect
    // it again and it would hear more than the two events expected.
    a.setOnInvoke([&](const Event&) {
        if (!std::exchange(once, true)) {
            EXPECT_NE(x.Advise(cp), 0u);
        }
    });
    a.Advise(cp);
    cp.Fire_OnProgress(cnvConnecting, 0, 0);
    cp.Fire_OnProgress(cnvComplete, 0, 0);
    EXPECT_EQ(a.count(), 2u);
    EXPECT_EQ(x.events(), (std::vector<Event>{{cnvConnecting, 0, 0}, {cnvComplete, 0, 0}}));
}

TEST_F(EventsTest, ListenerThatConnectsAnotherBeyondTheSlotCount)
{
    // Four listeners fill the first array; the fifth makes it grow, and the
    // slots beyond those counted at the start of the event are not visited.
    bool once = false;
    d.setOnInvoke([&](const Event&) {
        if (!std::exchange(once, true)) {
            EXPECT_NE(x.Advise(cp), 0u);
        }
    });
    // d is connected last and holds the fourth slot, so x is connected during the final call of
    // the first event.
    for (EventRecorder* r : {&a, &b, &c, &d}) r->Advise(cp);
    cp.Fire_OnProgress(cnvConnecting, 0, 0);
    EXPECT_EQ(x.count(), 0u);
    cp.Fire_OnProgress(cnvComplete, 0, 0);
    EXPECT_EQ(x.events(), (std::vector<Event>{{cnvComplete, 0, 0}}));
    // The fifth slot gives cookie 5, which shows that the new listener was added behind the first
    // four.
    EXPECT_EQ(x.cookie(), 5u);
}

TEST_F(EventsTest, FailingListenersAreIgnored)
{
    // A failing result must neither stop the delivery to later listeners nor end the connection,
    // so all three still count both events.
    a.setInvokeResult(E_FAIL);
    b.setInvokeResult(DISP_E_EXCEPTION);
    a.Advise(cp);
    b.Advise(cp);
    c.Advise(cp);
    cp.Fire_OnProgress(cnvTransferring, 3, 1);
    cp.Fire_OnProgress(cnvComplete, 3, 3);
    for (EventRecorder* r : {&a, &b, &c}) EXPECT_EQ(r->count(), 2u);
}

TEST_F(EventsTest, EnumConnectionsIsASnapshot)
{
    const DWORD ca = a.Advise(cp);
    b.Advise(cp);
    const DWORD cc = c.Advise(cp);
    // Leaves a hole between a and c, so the enumeration has to step over an empty slot and deliver
    // two entries.
    b.Unadvise();

    IEnumConnections* e = nullptr;
    ASSERT_EQ(cp.EnumConnections(&e), S_OK);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(cp.EnumConnections(nullptr), E_POINTER);

    // Disconnecting now does not change the snapshot, which holds its own
    // references.
    a.Unadvise();
    EXPECT_EQ(a.refs(), 1);

    CONNECTDATA got[3] = {};
    ULONG fetched = 99;
    // Asking for three when two exist fills two and returns S_FALSE, so a caller has to go by the
    // fetched count and not by the result alone.
    EXPECT_EQ(e->Next(3, got, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(got[0].pUnk, static_cast<IUnknown*>(static_cast<IDispatch*>(&a)));
    EXPECT_EQ(got[0].dwCookie, ca);
    EXPECT_EQ(got[1].pUnk, static_cast<IUnknown*>(static_cast<IDispatch*>(&c)));
    EXPECT_EQ(got[1].dwCookie, cc);
    // Next hands out a reference with each entry, and the caller has to release it. Missing one
    // would spoil the zero count expected for a at the end.
    for (ULONG i = 0; i < fetched; ++i) got[i].pUnk->Release();

    // The count may be left out only when asking for a single entry. The next call is allowed in
    // that form, but the position is already at the end, hence S_FALSE.
    EXPECT_EQ(e->Next(2, got, nullptr), E_POINTER);
    EXPECT_EQ(e->Next(1, got, nullptr), S_FALSE);
    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(e->Skip(1), S_OK);

    IEnumConnections* clone = nullptr;
    // Cloned after Reset and Skip(1), so both enumerators stand before the second entry. Skip(5)
    // then finds only one left and returns S_FALSE, without moving the clone.
    ASSERT_EQ(e->Clone(&clone), S_OK);
    EXPECT_EQ(e->Skip(5), S_FALSE);
    ASSERT_EQ(clone->Next(1, got, nullptr), S_OK);  // the clone kept the position
    EXPECT_EQ(got[0].dwCookie, cc);
    got[0].pUnk->Release();

    IUnknown* unk = nullptr;
    EXPECT_EQ(e->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
    unk->Release();
    EXPECT_EQ(e->QueryInterface(IID_IConnectionPoint, reinterpret_cast<void**>(&unk)), E_NOINTERFACE);

    // A returned count of zero shows that neither enumerator leaked. The reference on a goes away
    // with the last snapshot, while c keeps the one of its open connection.
    EXPECT_EQ(clone->Release(), 0u);
    EXPECT_EQ(e->Release(), 0u);
    EXPECT_EQ(a.refs(), 0);
    EXPECT_EQ(b.refs(), 0);
    EXPECT_EQ(c.refs(), 1);
}

TEST_F(EventsTest, EnumConnectionsWithNoListeners)
{
    IEnumConnections* e = nullptr;
    ASSERT_EQ(cp.EnumConnections(&e), S_OK);
    CONNECTDATA got{};
    // A start value other than zero, so the check below shows that Next writes the count even when
    // it delivers nothing.
    ULONG fetched = 5;
    EXPECT_EQ(e->Next(1, &got, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    e->Release();
}

TEST_F(EventsTest, ConnectionPointIdentityCountsOnTheOwner)
{
    IConnectionPoint* p = nullptr;
    ASSERT_EQ(cp.QueryInterface(IID_IConnectionPoint, reinterpret_cast<void**>(&p)), S_OK);
    EXPECT_EQ(p, &cp);
    // The connection point has no life of its own: references taken through it land on the owner,
    // one for each successful query.
    EXPECT_EQ(owner.refs.load(), 1);
    IUnknown* unk = nullptr;
    ASSERT_EQ(cp.QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
    EXPECT_EQ(unk, static_cast<IUnknown*>(&cp));
    EXPECT_EQ(owner.refs.load(), 2);
    unk->Release();
    p->Release();

    // Points at itself just to be non-null, so the check after the refused query proves that the
    // output was cleared.
    void* other = &other;
    EXPECT_EQ(cp.QueryInterface(IID_IDispatch, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(cp.QueryInterface(IID_IConnectionPoint, nullptr), E_POINTER);

    IID iid = IID_NULL;
    EXPECT_EQ(cp.GetConnectionInterface(&iid), S_OK);
    EXPECT_TRUE(iid == DIID__IConveyorEvents);
    EXPECT_EQ(cp.GetConnectionInterface(nullptr), E_POINTER);

    IConnectionPointContainer* cpc = nullptr;
    ASSERT_EQ(cp.GetConnectionPointContainer(&cpc), S_OK);
    EXPECT_EQ(cpc, static_cast<IConnectionPointContainer*>(&owner));
    // Gives back the reference that came with the container pointer; otherwise the count checked
    // in TearDown would not be zero.
    cpc->Release();
    EXPECT_EQ(cp.GetConnectionPointContainer(nullptr), E_POINTER);
}

TEST(EventsLifetime, DestroyingTheProxyReleasesItsListeners)
{
    EventRecorder a, b;
    TestOwner owner;
    {
        // Lives in an inner scope, so it is destroyed while the listeners and the owner still
        // exist and their counts can be read.
        CProxy_IConveyorEvents cp(&owner);
        a.Advise(cp);
        b.Advise(cp);
        // A second connection of the same listener, so the destructor has to release one reference
        // per connection, not one per listener.
        b.Advise(cp);
        EXPECT_EQ(b.refs(), 2);
    }
    EXPECT_EQ(a.refs(), 0);
    EXPECT_EQ(b.refs(), 0);
    EXPECT_EQ(owner.refs.load(), 0);
}

TEST_F(EventsTest, LockIsNotHeldWhileAListenerRuns)
{
    // While a's handler blocks, another thread connects, enumerates and
    // disconnects; if the lock were held during the call that would stall.
    std::promise<void> done;
    auto doneFuture = done.get_future();
    a.setOnInvoke([&](const Event&) {
        // The time limit turns a held lock into a failed check instead of a hang: after ten
        // seconds the handler returns, the other thread can go on, and the join below completes.
        EXPECT_EQ(doneFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    });
    a.Advise(cp);
    std::thread other([&] {
        EXPECT_NE(x.Advise(cp), 0u);
        IEnumConnections* e = nullptr;
        if (cp.EnumConnections(&e) == S_OK) e->Release();
        EXPECT_EQ(x.Unadvise(), S_OK);
        done.set_value();
    });
    cp.Fire_OnProgress(cnvTransferring, 1, 0);
    other.join();
    EXPECT_EQ(a.count(), 1u);
    EXPECT_EQ(x.refs(), 0);
}

TEST_F(EventsTest, ConcurrentAdviseUnadviseAndFire)
{
    constexpr int kFirers = 4;
    constexpr int kEventsPerFirer = 400;
    constexpr int kChurners = 3;
    constexpr int kRoundsPerChurner = 300;

    a.Advise(cp);  // connected throughout: hears every event exactly once
    EventRecorder churners[kChurners];
    // Holds the workers back until all have been created, so that they run against each other
    // instead of one after another.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kFirers; ++t) {
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            // The total carries the number of the firing thread and the second value its running
            // index, which lets the order check at the end tell the firers apart.
            for (int i = 0; i < kEventsPerFirer; ++i) cp.Fire_OnProgress(cnvTransferring, t, i);
        });
    }
    for (int t = 0; t < kChurners; ++t) {
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            // Each churner uses a recorder of its own, so its reference balance can be checked
            // separately afterwards.
            EventRecorder& r = churners[static_cast<std::size_t>(t)];
            for (int i = 0; i < kRoundsPerChurner; ++i) {
                DWORD cookie = 0;
                // A failed ASSERT in this lambda returns from the lambda only: it ends this
                // worker, and the others run on.
                ASSERT_EQ(cp.Advise(static_cast<IDispatch*>(&r), &cookie), S_OK);
                ASSERT_NE(cookie, 0u);
                if (i % 10 == 0) {
                    IEnumConnections* e = nullptr;
                    ASSERT_EQ(cp.EnumConnections(&e), S_OK);
                    CONNECTDATA cd[8];
                    ULONG n = 0;
                    // The last batch usually comes with S_FALSE and a non-zero n, and its
                    // references still need releasing. With three connections the first call gives
                    // S_FALSE and 3, the second S_FALSE and 0, which ends the loop.
                    while (e->Next(8, cd, &n) == S_OK || n > 0) {
                        for (ULONG k = 0; k < n; ++k) cd[k].pUnk->Release();
                        n = 0;
                    }
                    e->Release();
                }
                // Another thread may be inside a call to this recorder right now and still hold a
                // reference, which is why the counts are checked only after the joins.
                ASSERT_EQ(cp.Unadvise(cookie), S_OK);
            }
        });
    }
    go = true;
    for (auto& t : threads) t.join();

    // 4 firers times 400 events make 1600. The listeners that come and go must neither cost this
    // one an event nor make it hear one twice.
    EXPECT_EQ(a.count(), static_cast<std::size_t>(kFirers * kEventsPerFirer));
    EXPECT_TRUE(a.problems().empty());
    // Each firer's events reach the listener in the order they were raised.
    std::vector<int> next(kFirers, 0);
    // Events of different firers may mix freely, so a separate next index is kept for each. Total
    // and index pairs arriving as (2,0), (0,0), (2,1) pass, while (2,1) before (2,0) fails.
    for (const auto& e : a.events()) {
        ASSERT_EQ(e.bytesSoFar, next[static_cast<std::size_t>(e.totalBytes)]++);
    }
    for (auto& r : churners) {
        EXPECT_EQ(r.refs(), 0);
        // Equal totals confirm the balance over all 300 rounds, including the references taken for
        // calls and for enumerations.
        EXPECT_EQ(r.addRefs(), r.releases());
    }
    a.Unadvise();
    EXPECT_EQ(a.refs(), 0);
}

}  // namespace
