// The frame every operation runs in: the result-pointer check, argument
// validation, the one handler and the closing of what is open.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <molvane/molvane.h>
#include <platform/wininet.h>

#include "com_strings.h"
#include "conveyor.h"
#include "conveyor_fixture.h"
#include "error.h"
#include "event_recorder.h"
#include "frame.h"
#include "operations.h"

using molvane_test::Bstr;
using molvane_test::TakeDescription;

namespace {

// ---- the guarded region itself ----

bool IsClosed(HINTERNET h)
{
    // A handle that was closed is no longer known to the platform.
    return !InternetCloseHandle(h) && GetLastError() == ERROR_INVALID_HANDLE;
}

// Runs each body through RunGuarded and compares both things a caller can see: the returned code
// and the error object left behind. A CMyException becomes E_FAIL with its text in an error
// object, while bad_alloc and other standard exceptions become a code alone.
TEST(GuardedRegion, OutcomesOfTheBody)
{
    struct Case {
        const char* name;
        std::function<void()> body;
        HRESULT result;
        std::string description;  // of the error object afterwards
    };
    const Case cases[] = {
        {"returns", [] {}, S_OK, "<none>"},
        {"not available",
         [] { throw CMyException(u"FTPGetFile is not available in this build."); },
         E_FAIL, "FTPGetFile is not available in this build."},
        {"empty text", [] { throw CMyException(u""); }, E_FAIL, ""},
        {"out of memory", [] { throw std::bad_alloc(); }, E_OUTOFMEMORY, "<none>"},
        {"stray exception", [] { throw std::length_error("too long"); }, E_UNEXPECTED, "<none>"},
    };
    for (const auto& c : cases) {
        SetErrorInfo(0, nullptr);
        OperationHandles h;
        EXPECT_EQ(RunGuarded(h, c.body), c.result) << c.name;
        GUID guid{};
        EXPECT_EQ(TakeDescription(&guid), c.description) << c.name;
        // Only the E_FAIL rows leave an error object, so only they have a source GUID to compare.
        if (c.result == E_FAIL) {
            EXPECT_TRUE(guid == IID_IConveyor) << c.name;
        }
    }
}

// Opens a session and a connection inside the body, then fails once through each kind of
// exception. The handles must be closed and the members reset on both paths.
TEST(GuardedRegion, FailureClosesWhatIsOpen)
{
    for (bool outOfMemory : {false, true}) {
        OperationHandles h;
        // Copies that outlive the body: RunGuarded resets the members of h, so the old values are
        // needed to ask whether they were really closed.
        HINTERNET session = nullptr, connection = nullptr;
        const HRESULT hr = RunGuarded(h, [&] {
            h.hSession = InternetOpenW(u"Molvane", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
            // A failed ASSERT here returns from the lambda only, so RunGuarded sees a normal
            // return. The copies are then still null, and the check on session after the call ends
            // the test.
            ASSERT_NE(h.hSession, nullptr);
            h.hConnect = InternetConnectW(h.hSession, u"127.0.0.1", 80, nullptr, nullptr,
                                          INTERNET_SERVICE_HTTP, 0, 0);
            ASSERT_NE(h.hConnect, nullptr);
            session = h.hSession;
            connection = h.hConnect;
            if (outOfMemory) throw std::bad_alloc();
            throw CMyException(u"HttpOpenRequest failed: error code 12004");
        });
        EXPECT_EQ(hr, outOfMemory ? E_OUTOFMEMORY : E_FAIL);
        EXPECT_EQ(h.hSession, nullptr);
        EXPECT_EQ(h.hConnect, nullptr);
        ASSERT_NE(session, nullptr);
        // IsClosed tries to close the handle and expects ERROR_INVALID_HANDLE, so a handle that
        // was left open is closed by the check that reports it.
        EXPECT_TRUE(IsClosed(connection));
        EXPECT_TRUE(IsClosed(session));
        // Drops the error object of the E_FAIL pass so that it does not leak into the next pass or
        // test.
        SetErrorInfo(0, nullptr);
    }
}

TEST(GuardedRegion, CloseAllLeavesUnopenedHandlesAlone)
{
    OperationHandles h;
    h.CloseAll();  // nothing open: nothing is called, nothing changes
    EXPECT_EQ(h.hSession, nullptr);
    // An unopened file handle is INVALID_HANDLE_VALUE, not null as for the other members, so
    // CloseAll has to tell the two markers apart.
    EXPECT_EQ(h.hFile, INVALID_HANDLE_VALUE);
    EXPECT_EQ(h.hPolicy, nullptr);
}

// ---- the nine operations ----

class Operations : public molvane_test::ConveyorTest {
protected:
    // Runs after every test of this fixture, so a test added here must not cause an event to be
    // recorded.
    void TearDown() override
    {
        // The frame's failures happen before anything is raised.
        EXPECT_EQ(rec.count(), 0u);
        ConveyorTest::TearDown();
    }
};

// Indexes into the argument array that every operation is called with; kArgCount is its size and
// must stay last.
enum Arg { kUrl, kPath, kUser, kPassword, kArgCount };

// One row per operation, so that the tests below can drive different signatures through a single
// call shape.
struct Operation {
    const char* name;
    // Leaving out any one of these must give the same message, whichever it is.
    std::vector<Arg> required;
    const char* message;
    // When false, the call ignores ret, and the null result pointer test skips the row.
    bool hasRetVal;
    // Calls the operation; `ret` is null or points at the result variable.
    std::function<HRESULT(CConveyorObj&, BSTR (&)[kArgCount], void* ret)> call;
};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::vector<Operation>& AllOperations()
{
    static const char* const kPathMsg = "The url and localPathname parameters must both be specified.";
    static const char* const kUrlMsg = "The url parameter must be specified.";
    static const std::vector<Operation> ops = {
        {"DownloadFile", {kUrl, kPath}, kPathMsg, true,
         [](CConveyorObj& o, BSTR (&a)[kArgCount], void* r) {
             return o.DownloadFile(a[kUrl], a[kPath], a[kUser], a[kPassword], static_cast<int*>(r));
         }},
        {"UploadFile", {kUrl, kPath}, kPathMsg, true,
         [](CConveyorObj& o, BSTR (&a)[kArgCount], void* r) {
             return o.UploadFile(a[kUrl], a[kPath], a[kUser], a[kPassword], static_cast<int*>(r));
         }},
        {"Delete", {kUrl}, kUrlMsg, true,
         [](CConveyorObj& o, BSTR (&a)[kArgCount], void* r) {
             return o.Delete(a[kUrl], a[kUser], a[kPassword], static_cast<int*>(r));
         }},
        {"CreateFolder", {kUrl}, kUrlMsg, true,
         [](CConveyorObj& o, BSTR (&a)[kArgCount], void* r) {
             return o.CreateFolder(a[kUrl], a[kUser], a[kPassword], static_cast<int*>(r));
         }},
        {"FTPGetFile", {kUrl, kPath}, kPathMsg, false,
         [](CConveyorObj& o, BSTR (&a)[kArgCount], void*) {
             return o.FTPGetFile(a[kUrl], a[kPath], a[kUser], a[kPassword]);
         }},
        {"FTPPutFile", {kUrl, kPath}, kPathMsg, false,
         [](CConveyorObj& o, BSTR (&a)[kArgCount], void*) {
             return o.FTPPutFile(a[kUrl], a[kPath], a[kUser], a[kPassword]);
         }},
        {"FTPDeleteFile", {kUrl}, kUrlMsg, false,
         [](CConveyorObj& o, BSTR (&a)[kArgCount], void*) {
             return o.FTPDeleteFile(a[kUrl], a[kUser], a[kPassword]);
         }},
        {"StorePassword", {kUrl, kUser, kPassword},
         "The url, userName, and password parameters must all be specified.", false,
         [](CConveyorObj& o, BSTR (&a)[kArgCount], void*) {
             return o.StorePassword(a[kUrl], a[kUser], a[kPassword]);
         }},
        {"RetrievePassword", {kUrl, kUser}, "The url and userName parameters must be specified.",
         true,
         [](CConveyorObj& o, BSTR (&a)[kArgCount], void* r) {
             // The only operation whose result is a BSTR; the others with a result write an int,
             // so the cast must match the method.
             return o.RetrievePassword(a[kUrl], a[kUser], static_cast<BSTR*>(r));
         }},
    };
    return ops;
}

// A result variable big enough for either kind, with a recognisable value.
union RetVal {
    int status;
    BSTR text;
};
// Any write shows up through status: even a null BSTR stored through text would turn -12345 into
// 0.
constexpr int kUntouched = -12345;

// Every argument is null as well, so E_POINTER shows that the result pointer is checked before the
// arguments, and "earlier" shows that no new error object replaced the old one.
TEST_F(Operations, NullResultPointerWinsAndSetsNoErrorObject)
{
    for (const auto& op : AllOperations()) {
        if (!op.hasRetVal) continue;
        // An earlier error object stays as it is.
        ReportError(u"earlier");
        BSTR none[kArgCount] = {};
        EXPECT_EQ(op.call(*obj, none, nullptr), E_POINTER) << op.name;
        EXPECT_EQ(TakeDescription(), "earlier") << op.name;
    }
}

// Tries every required argument in every way of being missing: the table lists 16 required
// arguments, which with three ways makes 48 calls.
TEST_F(Operations, EachMissingRequiredArgumentGivesTheOperationsMessage)
{
    Bstr url(u"http://127.0.0.1:1/frame-test/file.txt"), path(u"/nonexistent-dir/frame-test.bin"),
        user(u"someone"), password(u"secret");
    // The second string is four characters long by its length but starts with a null, so a check
    // of the length alone would accept it.
    Bstr empty(u""), leadingNull(u"\0abc", 4);
    struct Missing {
        const char* how;
        BSTR value;
    };
    const Missing ways[] = {{"null", nullptr}, {"empty", empty.get()}, {"leading null", leadingNull.get()}};

    for (const auto& op : AllOperations()) {
        for (Arg missing : op.required) {
            for (const auto& way : ways) {
                // Rebuilt for each call, so exactly one argument is missing at a time.
                BSTR args[kArgCount] = {url.get(), path.get(), user.get(), password.get()};
                args[missing] = way.value;
                RetVal ret{};
                ret.status = kUntouched;
                const HRESULT hr = op.call(*obj, args, &ret);
                EXPECT_EQ(hr, E_FAIL) << op.name << " arg " << missing << " " << way.how;
                GUID guid{};
                EXPECT_EQ(TakeDescription(&guid), op.message)
                    << op.name << " arg " << missing << " " << way.how;
                EXPECT_TRUE(guid == IID_IConveyor);
                // A failed validation must leave the caller's result variable as it was.
                EXPECT_EQ(ret.status, kUntouched) << op.name;
            }
        }
    }
}

TEST_F(Operations, ArgumentsThatAreNotRequiredAreNotValidated)
{
    // A URL that cannot be split fails after validation, before anything is
    // opened or raised; whatever the text, it is not the validation message.
    Bstr url(u"not a url"), path(u"/nonexistent-dir/frame-test.bin"), user(u"u"), password(u"p");
    for (const auto& op : AllOperations()) {
        BSTR args[kArgCount] = {url.get(), path.get(), nullptr, nullptr};
        // Fills in only what the operation requires: StorePassword gets both user and password,
        // RetrievePassword the user alone, and the rest keep null for both.
        for (Arg a : op.required) {
            if (a == kUser) args[kUser] = user.get();
            if (a == kPassword) args[kPassword] = password.get();
        }
        RetVal ret{};
        ret.status = kUntouched;
        EXPECT_EQ(op.call(*obj, args, &ret), E_FAIL) << op.name;
        const std::string text = TakeDescription();
        EXPECT_NE(text, op.message) << op.name;
        // Needed beside the check above, because a failure without an error object would also
        // differ from the validation message.
        EXPECT_NE(text, "<none>") << op.name;
        EXPECT_EQ(ret.status, kUntouched) << op.name;
    }
}

}  // namespace
