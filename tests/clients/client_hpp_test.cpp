// <molvane/client.hpp>, the C++ clients' layer: the text conversions, the
// owners, the listener base and the error text.
#include <gtest/gtest.h>

#include <molvane/client.hpp>
#include <platform/kernel.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform_root.h"

namespace {

TEST(ClientText, Utf8AndUtf16BothWaysOrNotAtAll)
{
    // Strings rather than literal pointers, so that the row with a zero in the middle keeps its
    // full length of 3.
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    const Case valid[] = {
        {"", u""},
        {"plain ascii", u"plain ascii"},
        {"\xC3\xA4", u"\u00E4"},                  // two bytes
        {"\xE2\x82\xAC", u"\u20AC"},              // three
        {"\xEF\xBF\xBF", u"\uFFFF"},
        {"\xF0\x9F\x94\x91", u"\U0001F511"},      // four: a surrogate pair
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},      // the last code point
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const Case& c : valid) {
        // The results are optionals compared with plain values, so a refused conversion fails the
        // test as surely as a wrong one. The empty string must give an empty value, not nullopt.
        EXPECT_EQ(molvane::Utf16FromUtf8(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(molvane::Utf8FromUtf16(c.utf16), c.utf8) << c.utf8;
    }
    // One bad byte refuses the whole string, even after good text as in the last row. The overlong
    // forms would all decode to U+0000, which has a one-byte form, and F4 90 80 80 would be
    // 0x110000, one past the last code point.
    const std::string notUtf8[] = {
        "\x80",              // a continuation byte alone
        "\xC3",              // cut short
        "\xE2\x82",
        "\xC3\x41",          // a continuation missing
        "\xC0\x80",          // overlong forms
        "\xE0\x80\x80",
        "\xF0\x80\x80\x80",
        "\xED\xA0\x80",      // a surrogate
        "\xF4\x90\x80\x80",  // past U+10FFFF
        "\xFF",
        "ok\xFE",
    };
    for (const std::string& s : notUtf8) EXPECT_EQ(molvane::Utf16FromUtf8(s), std::nullopt) << s;
    const std::u16string loneSurrogates[] = {u"\xD83D", u"a\xDC00", u"\xDC00\xD83D"};
    for (const std::u16string& s : loneSurrogates) EXPECT_EQ(molvane::Utf8FromUtf16(s), std::nullopt);
}

// The platform's calls under those: a short buffer or bad text writes
// nothing and says which it was; a lone surrogate is U+FFFD on request.
TEST(ClientText, PlatformCallsRefuseShortRoomAndBadText)
{
    // The x characters and the 99 are markers: if a failing call wrote anything before it noticed
    // the problem, the checks below would find them changed.
    char16_t wide[8] = {u'x', u'x', u'x'};
    std::size_t length = 99;
    EXPECT_FALSE(MvUtf16FromUtf8("abc", 3, wide, 2, &length));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // There is room enough here, and the bad byte comes after two good ones, so the text has to be
    // checked before the first character is stored.
    EXPECT_FALSE(MvUtf16FromUtf8("ab\xC3", 3, wide, 8, &length));
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_EQ(std::u16string(wide, 3), u"xxx");
    EXPECT_EQ(length, 99u);
    // Empty input needs neither a source nor a buffer: null pointers with zero lengths succeed and
    // set the length to 0.
    ASSERT_TRUE(MvUtf16FromUtf8(nullptr, 0, nullptr, 0, &length));
    EXPECT_EQ(length, 0u);

    char narrow[8] = {};
    EXPECT_FALSE(MvUtf8FromUtf16(u"a\xD83D", 2, FALSE, narrow, sizeof narrow, &length));
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    // The flag selects between refusing a lone surrogate and replacing it. U+FFFD takes three
    // bytes, so the result is four bytes long with the a in front.
    ASSERT_TRUE(MvUtf8FromUtf16(u"a\xD83D", 2, TRUE, narrow, sizeof narrow, &length));
    EXPECT_EQ(std::string(narrow, length), "a\xEF\xBF\xBD");
    EXPECT_FALSE(MvUtf8FromUtf16(u"\u20AC", 1, FALSE, narrow, 2, &length));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(ClientBstr, OwnsOneStringAndTakesResults)
{
    auto b = molvane::Bstr::FromUtf8("p\xC3\xA4ss \xF0\x9F\x94\x91");
    ASSERT_TRUE(b);
    // The length counts UTF-16 units, not characters: five for the letters and the space, and two
    // for the surrogate pair.
    EXPECT_EQ(SysStringLen(*b), 7u);
    EXPECT_EQ(b->View(), u"p\u00E4ss \U0001F511");
    EXPECT_EQ(b->Utf8(), "p\xC3\xA4ss \xF0\x9F\x94\x91");
    EXPECT_FALSE(molvane::Bstr::FromUtf8("\xC3"));

    // Moving hands over the string and leaves the source null, so that a single owner frees it.
    molvane::Bstr moved = std::move(*b);
    EXPECT_EQ(b->get(), nullptr);
    EXPECT_EQ(moved.View(), u"p\u00E4ss \U0001F511");

    // Out() frees what it held and takes what a call writes.
    BSTR* slot = moved.Out();
    EXPECT_EQ(moved.get(), nullptr);
    *slot = SysAllocString(u"result");
    EXPECT_EQ(moved.View(), u"result");
    // After Detach the raw string has no owner and would leak if it were dropped. Adopt takes it
    // over without a copy, as the equal pointers below show.
    BSTR raw = moved.Detach();
    EXPECT_EQ(moved.get(), nullptr);
    molvane::Bstr adopted = molvane::Bstr::Adopt(raw);
    EXPECT_EQ(adopted.get(), raw);
    EXPECT_EQ(molvane::Bstr().View(), u"");
}

// A listener that keeps what it receives and can be told to throw. The tests create it on the
// stack, so its reference count may fall to 0 without the object being deleted.
struct Recorded : molvane::ConveyorEvents {
    std::vector<std::vector<LONG>> events;
    bool fail = false;
    void OnProgress(LONG code, LONG total, LONG soFar) override
    {
        if (fail) throw std::runtime_error("listener bug");
        events.push_back({code, total, soFar});
    }
};

VARIANT Int(LONG v)
{
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_I4;
    x.lVal = v;
    return x;
}

TEST(ClientListener, TakesEventsInDeclaredOrderAndRefusesOthers)
{
    Recorded r;
    // The source's view: arguments last first.
    VARIANT args[3] = {Int(2048), Int(4096), Int(3)};
    // Event arguments arrive in reverse, so the array holds bytes so far, total and code, and the
    // listener must turn them round to get 3, 4096, 2048.
    DISPPARAMS params{args, nullptr, 3, 0};
    EXPECT_EQ(r.Invoke(DISPID_OnProgress, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr,
                       nullptr),
              S_OK);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0], (std::vector<LONG>{3, 4096, 2048}));

    // An argument of another type that converts is taken.
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(u"77");
    // Copying a VARIANT copies the string pointer, not the string, so text and converted[0] share
    // one BSTR. It is cleared once, through text, after the call that reads it.
    VARIANT converted[3] = {text, Int(0), Int(1)};
    DISPPARAMS convertedParams{converted, nullptr, 3, 0};
    EXPECT_EQ(r.Invoke(DISPID_OnProgress, IID_NULL, 0, DISPATCH_METHOD, &convertedParams, nullptr,
                       nullptr, nullptr),
              S_OK);
    EXPECT_EQ(r.events.back(), (std::vector<LONG>{1, 0, 77}));
    VariantClear(&text);

    DISPPARAMS two{args, nullptr, 2, 0};
    EXPECT_EQ(r.Invoke(DISPID_OnProgress, IID_NULL, 0, DISPATCH_METHOD, &two, nullptr, nullptr,
                       nullptr),
              DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(r.Invoke(42, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
    // An exception stays in the listener.
    r.fail = true;
    EXPECT_EQ(r.Invoke(DISPID_OnProgress, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr,
                       nullptr),
              DISP_E_EXCEPTION);
    // The three refused calls and the throwing one left no record, since Recorded throws before it
    // stores.
    EXPECT_EQ(r.events.size(), 2u);

    // It is the event interface, an IDispatch and an IUnknown; nothing else.
    molvane::Ptr<IUnknown> unknown;
    EXPECT_EQ(r.QueryInterface(DIID__IConveyorEvents, unknown.PutVoid()), S_OK);
    // COM identity requires one IUnknown pointer per object whichever interface was asked. The
    // cast goes through IDispatch to name the base that supplies it.
    EXPECT_EQ(unknown.get(), static_cast<IUnknown*>(static_cast<IDispatch*>(&r)));
    molvane::Ptr<IDispatch> dispatch;
    EXPECT_EQ(unknown.As(IID_IDispatch, dispatch), S_OK);
    molvane::Ptr<IConveyor> conveyor;
    EXPECT_EQ(unknown.As(IID_IConveyor, conveyor), E_NOINTERFACE);
    EXPECT_FALSE(conveyor);
    EXPECT_EQ(unknown.As(DIID__IRemoteEvents, dispatch), E_NOINTERFACE) << "Remote's is another interface";
}

// Remote's listener answers Remote's event interface and takes the same
// OnProgress.
TEST(ClientListener, RemoteEventsAreRemotesInterface)
{
    struct RemoteRecorded : molvane::RemoteEvents {
        std::vector<LONG> last;
        void OnProgress(LONG code, LONG total, LONG soFar) override { last = {code, total, soFar}; }
    } r;
    molvane::Ptr<IUnknown> unknown;
    EXPECT_EQ(r.QueryInterface(DIID__IRemoteEvents, unknown.PutVoid()), S_OK);
    // Gives back the reference from the first query, so the refused query below starts with an
    // empty pointer.
    unknown.Reset();
    EXPECT_EQ(r.QueryInterface(DIID__IConveyorEvents, unknown.PutVoid()), E_NOINTERFACE);
    VARIANT args[3] = {Int(5), Int(10), Int(4)};
    DISPPARAMS params{args, nullptr, 3, 0};
    EXPECT_EQ(r.Invoke(DISPID_OnProgress, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(r.last, (std::vector<LONG>{4, 10, 5}));
}

TEST(ClientPtr, CountsTheReferencesItHolds)
{
    Recorded r;
    // Release returns the count that remains, so adding a reference and dropping it again reads
    // the count without changing it.
    auto count = [&r] {
        r.AddRef();
        return r.Release();
    };
    {
        molvane::Ptr<IDispatch> a(&r);  // adds one
        EXPECT_EQ(count(), 1u);
        molvane::Ptr<IDispatch> b = a;
        EXPECT_EQ(count(), 2u);
        molvane::Ptr<IDispatch> c = std::move(b);
        EXPECT_EQ(count(), 2u);
        EXPECT_FALSE(b);
        // The assignment drops the reference c held and adds one for a. Both are to the same
        // object, so the count stays at 2.
        c = a;
        EXPECT_EQ(count(), 2u);
        c.Reset();
        EXPECT_EQ(count(), 1u);
        r.AddRef();
        molvane::Ptr<IDispatch> d = molvane::Ptr<IDispatch>::Adopt(&r);  // takes that one over
        EXPECT_EQ(count(), 2u);
    }
    // a and d have released theirs at the end of the block. r is declared before it, so it
    // outlives the pointers that refer to it.
    EXPECT_EQ(count(), 0u);
}

TEST(ClientErrorText, TheErrorObjectsDescriptionOrTheCode)
{
    ICreateErrorInfo* create = nullptr;
    ASSERT_EQ(CreateErrorInfo(&create), S_OK);
    create->SetDescription(const_cast<LPOLESTR>(u"Failed to open local file '/m\u00FCll' : error code "
                                                u"ERROR_PATH_NOT_FOUND"));
    IErrorInfo* info = nullptr;
    ASSERT_EQ(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
    create->Release();
    // SetErrorInfo keeps a reference of its own for the thread, so the local one is released right
    // after and the object lives on until ErrorText fetches it.
    SetErrorInfo(0, info);
    info->Release();
    EXPECT_EQ(molvane::ErrorText(E_FAIL),
              "Failed to open local file '/m\xC3\xBCll' : error code ERROR_PATH_NOT_FOUND");
    // Reading it cleared it.
    EXPECT_EQ(molvane::ErrorText(E_FAIL), "the call failed with result 0x80004005");
    EXPECT_EQ(molvane::ErrorText(CO_E_CLASSSTRING), "the call failed with result 0x800401F3");
}

TEST(ClientCreate, NamesNoClassThatIsNotRegistered)
{
    // Declared before the runtime, so the platform root is in place when the runtime starts and is
    // removed after it has ended.
    molvane_test::PlatformRoot root("molvane-client-hpp");
    ASSERT_TRUE(root.ok());
    molvane::Runtime runtime;
    EXPECT_TRUE(SUCCEEDED(runtime.result()));
    // Declared after the runtime, so that a reference held here would be released before the
    // runtime shuts down.
    molvane::Ptr<IConveyor> conveyor;
    // A name that is not registered and a malformed class id give the same result, and in both
    // cases the pointer stays empty.
    EXPECT_EQ(molvane::Create(u"No.Such.Class", IID_IConveyor, conveyor), CO_E_CLASSSTRING);
    EXPECT_EQ(molvane::Create(u"{not a class id}", IID_IConveyor, conveyor), CO_E_CLASSSTRING);
    EXPECT_FALSE(conveyor);
    molvane::Connection none;
    // A null source is refused and leaves the object unconnected. Disconnect then has nothing to
    // undo and says so with S_FALSE, which is a success code, so a caller that tests for failure
    // sees none.
    EXPECT_EQ(none.Connect(nullptr, DIID__IConveyorEvents, nullptr), E_POINTER);
    EXPECT_FALSE(none.connected());
    EXPECT_EQ(none.Disconnect(), S_FALSE);
}

}  // namespace
