// The loop shared by the fault tests: a table of calls, each made with its
// k-th allocation, or its k-th call of the file system of one kind, failing
// for k = 1, 2, ... (see Torture::Run).
#pragma once

#include <gtest/gtest.h>

#include <platform/fileapi.h>
#include <platform/registry.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "com_strings.h"
#include "conveyor.h"
#include "countdown.h"
#include "error.h"
#include "http_test_util.h"
#include "temp_dir.h"

namespace torture {

using http_test::OpenDescriptors;

// One call to torture. `call` runs with the countdown armed: no test macros
// and no allocation of its own there; it returns true on success, false on a
// failure reported as such, and names anything else in `problem`. `check`
// runs disarmed after each k with what `call` returned: the state must be
// sound and the call must work again.
struct Case {
    const char* name;
    std::function<void()> prepare;
    std::function<bool(const char*& problem)> call;
    std::function<void(bool succeeded)> check;
};

// The component's last result, for ExpectErrorText.
inline HRESULT g_last = S_OK;

// Out of memory, a component call gives E_OUTOFMEMORY, or E_FAIL where it
// had room for its text.
inline bool OutOfMemoryResult(HRESULT hr, const char*& problem)
{
    if (hr == S_OK) return true;
    if (hr != E_OUTOFMEMORY && hr != E_FAIL) problem = "neither E_OUTOFMEMORY nor E_FAIL";
    return false;
}

// A failure other than running out of memory comes with its text; out of
// memory may have had no room left for one.
inline void ExpectOutOfMemoryText()
{
    if (g_last == S_OK || g_last == E_OUTOFMEMORY) return;
    std::u16string text;
    EXPECT_TRUE(molvane_test::TakeErrorText(&text)) << "no error object";
    EXPECT_FALSE(text.empty()) << "no error text";
}

// What fails at the k-th step. `arm` with 0 only counts the steps; `disarm`
// says whether the k-th was reached. Neither may allocate. `component` says
// whether a component call's result is one the fault may give, and
// `errorText` checks the error object that a failure left.
struct Countdown {
    const char* step;
    void (*arm)(std::size_t k);
    bool (*disarm)();
    std::size_t (*counted)();
    bool (*component)(HRESULT hr, const char*& problem);
    void (*errorText)();
};
inline constexpr Countdown kAllocations{"allocation", torture::Arm, torture::Disarm, torture::Counted,
                                        OutOfMemoryResult, ExpectOutOfMemoryText};
// The countdown that Run runs the case under.
inline const Countdown* g_countdown = &kAllocations;

class Torture : public ::testing::Test {
protected:
    static int Failures()
    {
        const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
        int n = 0;
        for (int i = 0; i < result->total_part_count(); ++i) n += result->GetTestPartResult(i).failed();
        return n;
    }

    // Returns how many steps the call makes.
    std::size_t Run(const Case& c, const Countdown& d = kAllocations)
    {
        g_countdown = &d;
        const int failures = Failures();
        // A call with many allocations (loading the type library: about a
        // thousand) fails every stride-th of them only, about 300 in all
        // spread evenly over the call, to keep the run to seconds.
        // Counted on the second call: the first may fill caches (the type
        // information behind a late-bound call).
        Steps(c, d);
        const std::size_t steps = Steps(c, d);
        const std::size_t stride = std::max<std::size_t>(1, steps / 300);
        const auto before = OpenDescriptors();
        std::size_t k = 1;
        for (;; k += stride) {
            SCOPED_TRACE(std::string(c.name) + ", " + d.step + " " + std::to_string(k));
            if (c.prepare) c.prepare();
            const char* problem = nullptr;
            bool ok = false;
            bool threw = false;
            d.arm(k);
            try {
                ok = c.call(problem);
            } catch (...) {
                threw = true;
            }
            const bool reached = d.disarm();
            EXPECT_FALSE(threw) << "an exception came out";
            EXPECT_EQ(problem, nullptr) << problem;
            EXPECT_TRUE(ok || reached) << "failed with no " << d.step << " failing";
            c.check(ok);
            EXPECT_EQ(OpenDescriptors(), before) << "descriptors left open";
            // The first k that goes wrong tells enough.
            if (Failures() != failures || !reached) break;
        }
        std::printf("%s: failed %s 1 and every %zu after, up to %zu\n", c.name, d.step, stride, k - stride);
        g_countdown = &kAllocations;
        return steps;
    }

    // How many steps the call makes, for a stride.
    static std::size_t Steps(const Case& c, const Countdown& d)
    {
        if (c.prepare) c.prepare();
        const char* problem = nullptr;
        d.arm(0);
        c.call(problem);
        const std::size_t n = d.counted();
        d.disarm();
        c.check(true);
        return n;
    }

    // Open to the servers, which run as another user.
    molvane_test::TempDir dir{"molvane-torture-files", 0755};
};

// A component call's result, as the countdown allows it.
inline bool Component(HRESULT hr, const char*& problem)
{
    g_last = hr;
    return g_countdown->component(hr, problem);
}

// The error object of the component's last failure, as the countdown wants it.
inline void ExpectErrorText() { g_countdown->errorText(); }

// Closed, if there at all: openable without sharing.
inline void ExpectReleased(const std::string& path)
{
    if (!std::filesystem::exists(path)) return;
    const std::u16string w = molvane_test::Wide(path);
    HANDLE h = CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << path << " still held";
    if (h != INVALID_HANDLE_VALUE) {
        EXPECT_TRUE(CloseHandle(h));
    }
}

// One request of the component: `reset` puts things as they were before it,
// `send` makes it, into the status it is given, and `done` says whether its
// effect is there; `want` is its status. `files` are the local files it
// reads or writes, which it must let go of whatever happened.
inline Case RequestCase(const char* name, std::function<void()> reset, std::function<HRESULT(int*)> send, int want,
                        std::function<bool()> done, std::vector<std::string> files)
{
    auto status = std::make_shared<int>(0);
    return Case{name,
                [reset, status] {
                    reset();
                    SetErrorInfo(0, nullptr);
                    *status = 0;
                },
                [send, want, status](const char*& problem) {
                    const HRESULT hr = send(status.get());
                    if (hr == S_OK && *status != want) problem = "another status";
                    return Component(hr, problem);
                },
                [reset, send, want, done, files](bool ok) {
                    ExpectErrorText();
                    for (const std::string& file : files) ExpectReleased(file);
                    if (ok) {
                        EXPECT_TRUE(done());
                    }
                    reset();
                    int again = 0;
                    EXPECT_EQ(send(&again), S_OK) << molvane_test::TakeDescription();
                    EXPECT_EQ(again, want);
                    EXPECT_TRUE(done());
                }};
}

// Whether the key is there below HKEY_CLASSES_ROOT.
inline bool Exists(const char16_t* path)
{
    HKEY h = nullptr;
    const LSTATUS s = RegOpenKeyExW(HKEY_CLASSES_ROOT, path, 0, KEY_READ, &h);
    if (s == ERROR_SUCCESS) RegCloseKey(h);
    EXPECT_TRUE(s == ERROR_SUCCESS || s == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) << s;
    return s == ERROR_SUCCESS;
}

// What the module's registration makes.
inline constexpr const char16_t* kClassKeys[] = {
    u"Molvane.Conveyor.1", u"Molvane.Conveyor", u"Molv.Conveyor.1", u"Molv.Conveyor",
    u"CLSID\\{B3B399E1-E117-4D31-845A-491EE6B27BCF}", u"AppID\\{B3B399E1-E117-4D31-845A-491EE6B27BCF}",
};

class TortureObject : public Torture {
protected:
    void SetUp() override
    {
        // Error reporting opens the registry on first use: before any
        // descriptors are counted.
        ReportError(u"warm-up");
        SetErrorInfo(0, nullptr);
        obj = new CConveyorObj();
        obj->AddRef();
    }
    void TearDown() override
    {
        if (obj) obj->Release();
    }
    CConveyorObj* obj = nullptr;
};
}  // namespace torture
