// One Conveyor object under load: sixteen threads run mixed operations on it
// while other threads connect and disconnect listeners and listeners
// disconnect themselves in the middle of an event. A listener that stays
// connected hears every event of every call exactly once, in each thread's
// order; nothing deadlocks and no reference is left over.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <molvane/molvane.h>

#include "conveyor.h"
#include "event_recorder.h"
#include "http_servers.h"
#include "loopback.h"
#include "http_test_util.h"
#include "platform_root.h"

using namespace http_test;
using molvane_test::Event;
using molvane_test::kConnecting;
using molvane_test::kSending;
using molvane_test::EventRecorder;

namespace {

constexpr int kWorkers = 16;
// Thirty rounds over six kinds of operation give each worker five of every kind, and 16 x 30 = 480
// operations in all.
constexpr int kRounds = 30;
constexpr int kChurners = 3;
constexpr int kSelfRemovers = 2;

struct Fixture {
    // The first member is built before the servers and destroyed after them.
    molvane_test::PlatformRoot root{"molvane-conc-root"};
    std::string dir;
    molvane_test::Apache apache;
    molvane_test::ScriptedHttp scripted;
};

// Set in SetUp and deleted in TearDown, so the helpers below that read it may be called only
// between the two.
Fixture* g = nullptr;

class Servers : public ::testing::Environment {
public:
    void SetUp() override
    {
        g = new Fixture();
        g->dir = molvane_test::MakeTempDir("molvane-conc");
        ASSERT_TRUE(g->apache.Start()) << "Apache did not start";
        ASSERT_TRUE(g->scripted.Start());
        molvane_test::UnsetProxies();
    }
    void TearDown() override
    {
        // The servers stop before the directory goes, so neither is running while its files are
        // removed.
        g->scripted.Stop();
        g->apache.Stop();
        std::filesystem::remove_all(g->dir);
        delete g;
    }
};
// The initializer registers the environment before main runs. Googletest owns the object and
// deletes it; the variable exists only to make the call happen.
[[maybe_unused]] const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Servers);

std::string Apache(const std::string& path) { return "http://127.0.0.1:" + std::to_string(g->apache.http()) + path; }
std::string Scripted(const std::string& path)
{
    return "http://127.0.0.1:" + std::to_string(g->scripted.port()) + path;
}

// A listener that disconnects itself from inside its first event.
struct SelfRemover {
    EventRecorder listener;
    // Zero until the connecting thread has stored the value that Advise returned. A worker can
    // deliver an event before that.
    std::atomic<DWORD> cookie{0};
    std::atomic<bool> removed{false};
    void Remove(IConnectionPoint& cp)
    {
        const DWORD c = cookie.load();
        // The cookie is tested first, so an event that comes too early does not use up the one
        // removal; a later event or the final call tries again. The exchange lets a single caller
        // through when several threads arrive together, so Unadvise runs once per cookie.
        if (c && !removed.exchange(true)) {
            EXPECT_EQ(cp.Unadvise(c), S_OK);
        }
    }
};

// One operation of a worker; appends the events a listener must hear.
void RunOne(CConveyorObj& obj, int t, int r, std::vector<Event>& expected)
{
    const std::string tag = std::to_string(t) + "-" + std::to_string(r);
    int result = 0;
    switch ((t + r) % 6) {
    case 0: {
        Bstr u(Scripted("/body/25000")), l(g->dir + "/dl-" + tag), e("");
        ASSERT_EQ(obj.DownloadFile(u, l, e, e, &result), S_OK);
        ASSERT_EQ(result, 200);
        EXPECT_TRUE(ReadAll(g->dir + "/dl-" + tag) == Pattern(25000));
        expected.insert(expected.end(), {kConnecting, kSending, {cnvTransferring, 25000, 0},
                                         {cnvTransferring, 25000, 10240}, {cnvTransferring, 25000, 20480},
                                         {cnvComplete, 25000, 25000}});
        break;
    }
    case 1: {
        const std::string local = g->dir + "/up-" + tag;
        WriteAll(local, Pattern(12000));
        Bstr u(Apache("/up-" + tag + ".bin")), l(local), e("");
        ASSERT_EQ(obj.UploadFile(u, l, e, e, &result), S_OK);
        ASSERT_EQ(result, 201);
        expected.insert(expected.end(), {kConnecting, kSending, {cnvTransferring, 12000, 0},
                                         {cnvTransferring, 12000, 10240}, {cnvComplete, 12000, 12000}});
        ASSERT_EQ(obj.Delete(u, e, e, &result), S_OK);
        ASSERT_EQ(result, 204);
        expected.insert(expected.end(), {kConnecting, kSending});
        break;
    }
    case 2: {
        Bstr u(Apache("/dir-" + tag + "/")), e("");
        ASSERT_EQ(obj.CreateFolder(u, e, e, &result), S_OK);
        ASSERT_EQ(result, 201);
        expected.insert(expected.end(), {kConnecting, kSending});
        break;
    }
    case 3: {
        Bstr u("ftp://host" + std::to_string(t) + "/"), n("user"), p("pw-" + tag);
        ASSERT_EQ(obj.StorePassword(u, n, p), S_OK);
        BSTR out = nullptr;
        ASSERT_EQ(obj.RetrievePassword(u, n, &out), S_OK);
        EXPECT_EQ(Narrow(out), "pw-" + tag);
        SysFreeString(out);
        break;
    }
    case 4: {
        // Nothing listens on port 21 of this address: refused at once (where
        // a server of the machine answers there, the case below instead).
        static const bool refused = molvane_test::Port21Answers("127.0.0.123").empty();
        if (refused) {
            Bstr u("ftp://127.0.0.123/x"), l(g->dir + "/ftp-" + tag), e("");
            ASSERT_EQ(obj.FTPGetFile(u, l, e, e), E_FAIL);
            expected.push_back(kConnecting);
            break;
        }
        [[fallthrough]];
    }
    default: {
        Bstr u(Scripted("/status/404")), l(g->dir + "/none-" + tag), e("");
        ASSERT_EQ(obj.DownloadFile(u, l, e, e, &result), S_OK);
        ASSERT_EQ(result, 404);
        expected.insert(expected.end(), {kConnecting, kSending});
        break;
    }
    }
}

TEST(Concurrency, SixteenThreadsOnOneObjectWithListenersComingAndGoing)
{
    CConveyorObj* obj = new CConveyorObj();
    obj->AddRef();
    IConnectionPoint& cp = obj->Events();
    EventRecorder steady;
    // Connected before the first worker starts, otherwise it could miss early events and the exact
    // comparison at the end would fail.
    ASSERT_NE(steady.Advise(cp), 0u);

    // A deadlock shows as this watchdog's failure, not as a hung CI job.
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
        while (!finished && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!finished) {
            std::fprintf(stderr, "deadlock: the concurrency test did not finish in 240 s\n");
            // Threads stuck in a deadlock can't be joined, so ending the process is the only way
            // out.
            std::abort();
        }
    });

    std::atomic<int> workersLeft{kWorkers};
    // Sized before the threads start and never resized: each worker writes only its own slot, so
    // no lock is needed, and the main thread reads them after the joins.
    std::vector<std::vector<Event>> expected(kWorkers);
    std::vector<std::thread::id> ids(kWorkers);
    std::vector<std::thread> threads;
    for (int t = 0; t < kWorkers; ++t) {
        threads.emplace_back([&, t] {
            ids[t] = std::this_thread::get_id();
            for (int r = 0; r < kRounds; ++r) RunOne(*obj, t, r, expected[t]);
            // Reached even when an ASSERT in RunOne fails, since that returns from RunOne alone.
            // The listener threads rely on this count to stop.
            --workersLeft;
        });
    }

    // Listeners that come and go while the workers run.
    std::mutex listenersLock;
    // Listeners are kept until the end, so their reference counts can be checked once no thread is
    // running.
    std::vector<std::unique_ptr<EventRecorder>> churned;
    std::vector<std::unique_ptr<SelfRemover>> removers;
    std::atomic<int> advises{0};
    for (int c = 0; c < kChurners; ++c) {
        threads.emplace_back([&] {
            for (int i = 0; i < 3000 && workersLeft > 0; ++i) {
                auto l = std::make_unique<EventRecorder>();
                DWORD cookie = 0;
                ASSERT_EQ(cp.Advise(static_cast<IDispatch*>(l.get()), &cookie), S_OK);
                ++advises;
                // One in three stays connected for at least 200 microseconds, while the others
                // leave at once, which mixes long and short connections.
                if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
                ASSERT_EQ(cp.Unadvise(cookie), S_OK);
                std::lock_guard<std::mutex> guard(listenersLock);
                churned.push_back(std::move(l));
            }
        });
    }
    for (int s = 0; s < kSelfRemovers; ++s) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500 && workersLeft > 0; ++i) {
                auto r = std::make_unique<SelfRemover>();
                SelfRemover* raw = r.get();
                // Set before Advise, because events may arrive as soon as it connects. The raw
                // pointer stays valid when the unique_ptr moves into removers, as the object
                // itself doesn't move.
                raw->listener.setOnInvoke([raw, &cp](const Event&) { raw->Remove(cp); });
                DWORD cookie = 0;
                ASSERT_EQ(cp.Advise(static_cast<IDispatch*>(&raw->listener), &cookie), S_OK);
                ++advises;
                raw->cookie = cookie;
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                // removed turns true before Unadvise has returned on the worker's thread, so the
                // object may still be in use when this loop ends. Storing it in removers keeps it
                // alive.
                while (!raw->removed && workersLeft > 0 && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                raw->Remove(cp);  // when no event came in time
                std::lock_guard<std::mutex> guard(listenersLock);
                removers.push_back(std::move(r));
            }
        });
    }
    for (auto& th : threads) th.join();
    // Set only after all joins, so the watchdog covers the listener threads as well as the
    // workers.
    finished = true;
    watchdog.join();

    // The steady listener: each worker's events, exactly and in order.
    const auto records = steady.records();
    std::size_t total = 0;
    for (int t = 0; t < kWorkers; ++t) {
        std::vector<Event> got;
        // Events are told apart by the thread they arrived on, which works because a call delivers
        // them on its caller's thread. Order between workers is left open; order within one is
        // compared exactly.
        for (const auto& rec : records)
            if (rec.thread == ids[t]) got.push_back(rec.event);
        EXPECT_EQ(got, expected[t]) << "worker " << t;
        total += expected[t].size();
    }
    // Catches events that arrived on a thread belonging to no worker, which the comparisons above
    // would pass over.
    EXPECT_EQ(records.size(), total);
    EXPECT_TRUE(steady.problems().empty());
    // More than five connections from five threads means that at least one thread came back for
    // another.
    EXPECT_GT(advises.load(), kChurners + kSelfRemovers);

    // Every listener that left holds no reference any more.
    std::size_t heard = 0;
    for (const auto& l : churned) EXPECT_EQ(l->refs(), 0);
    for (const auto& r : removers) {
        EXPECT_EQ(r->listener.refs(), 0);
        // removed is also true after the final Remove call, so listeners that never heard an event
        // are left out.
        heard += r->removed && r->listener.count() > 0;
    }
    EXPECT_GT(heard, 0u) << "no listener ever disconnected itself inside an event";
    EXPECT_EQ(steady.Unadvise(), S_OK);
    // cp was obtained from this object, so its last use, the Unadvise above, has to come before
    // this release.
    obj->Release();
    EXPECT_EQ(steady.refs(), 0);
    std::printf("%d workers x %d rounds, %zu events to the steady listener, %d listeners connected and "
                "disconnected, %zu disconnected themselves mid-event\n",
                kWorkers, kRounds, records.size(), advises.load(), heard);
}

}  // namespace
