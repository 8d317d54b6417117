// ITypeInfo::Invoke against a test object with a known table of methods:
// conversions, defaults for omitted arguments, by-reference arguments,
// results, failures with error information, and hostile parameter blocks.
#include <gtest/gtest.h>
#include <platform/typelib.h>

#include <atomic>
#include <string>

#include "support.h"

using namespace automation_test;

namespace {

// Drives ITypeInfo::Invoke on a type description loaded from disk and checks what happens to
// arguments packed in VARIANTs. LoadThingInfo reads the description, InvokeTest pairs it with a
// Thing, and Call hands both to Invoke, which looks up the member id, converts the arguments and
// calls through the object's table. Thing's methods turn what they receive into a string or a
// number that the tests can compare. Error details take a separate path, through the thread's
// error object.
const IID IID_IThing = {0x6F1F4E0A, 0x3C55, 0x4C1B, {0x9D, 0x5E, 0x2B, 0x7A, 0x9C, 0x0D, 0x1E, 0x22}};

// The table of methods that thing.typelib.json describes.
struct IThing : IDispatch {
    // Declaration order is the table layout: moving or inserting a method shifts the slots after
    // it, and Invoke would then reach the wrong one. The last pointer of Join and Sum is the
    // return value, which Invoke supplies itself and hands back in the result VARIANT.
    virtual HRESULT Join(BSTR first, BSTR second, BSTR third, BSTR* pRetVal) = 0;
    virtual HRESULT Sum(int a, short b, double c, VARIANT_BOOL flag, LONG colour, int* pRetVal) = 0;
    virtual HRESULT Twice(LONG* value, BSTR* text) = 0;
    virtual HRESULT Fail(BSTR description, SCODE code) = 0;
};

// Returns a reference that the caller must release, or null after recording a test failure. The
// library's own reference is dropped here, and the type information stays usable without it.
ITypeInfo* LoadThingInfo()
{
    ITypeLib* lib = nullptr;
    EXPECT_EQ(LoadTypeLib(ThingDescription().c_str(), &lib), S_OK);
    if (!lib) return nullptr;
    ITypeInfo* info = nullptr;
    EXPECT_EQ(lib->GetTypeInfoOfGuid(IID_IThing, &info), S_OK);
    lib->Release();
    return info;
}

class Thing final : public IThing, public ISupportErrorInfo {
public:
    // Takes a reference of its own, paired with the Release in the destructor, so it does not
    // depend on how long the fixture keeps its one.
    explicit Thing(ITypeInfo* info) : m_info(info) { m_info->AddRef(); }
    ~Thing() { m_info->Release(); }

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        // COM requires one fixed address for IUnknown, and with two bases there are two
        // candidates, so these three ids share the IThing pointer. ISupportErrorInfo lies at a
        // different address, hence the separate cast.
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IThing) {
            *ppv = static_cast<IThing*>(this);
        } else if (riid == IID_ISupportErrorInfo) {
            *ppv = static_cast<ISupportErrorInfo*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_refs; }
    // Only counts down and never deletes; the fixture frees the object in TearDown whatever the
    // count is.
    ULONG Release() override { return --m_refs; }  // lives on the test's stack

    HRESULT GetTypeInfoCount(UINT* n) override
    {
        *n = 1;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** pp) override
    {
        m_info->AddRef();
        *pp = m_info;
        return S_OK;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override
    {
        return DispGetIDsOfNames(m_info, names, count, ids);
    }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* dp, VARIANT* result, EXCEPINFO* ei,
                   UINT* argErr) override
    {
        // DispInvoke takes an untyped pointer and passes it on to the type information, so the
        // cast has to pick the base whose table is described there.
        return DispInvoke(static_cast<IThing*>(this), m_info, id, flags, dp, result, ei, argErr);
    }

    // Gives first[second](third), so each argument stays recognisable: x, a dash and an empty
    // string give x[-](). A null would show up as <null>. The string allocated here belongs to
    // whoever receives the result.
    HRESULT Join(BSTR first, BSTR second, BSTR third, BSTR* pRetVal) override
    {
        thirdWasNull = third == nullptr;
        std::u16string s = Text(first) + u"[" + Text(second) + u"](" + Text(third) + u")";
        *pRetVal = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
        return S_OK;
    }
    // Weights keep the arguments apart in one number: 1, 2, 0.5, false and a colour of 1 give 1 +
    // 2 + 5 + 0 + 10000 = 10008, and a true flag would add 1000.
    HRESULT Sum(int a, short b, double c, VARIANT_BOOL flag, LONG colour, int* pRetVal) override
    {
        *pRetVal = a + b + static_cast<int>(c * 10) + (flag ? 1000 : 0) + colour * 10000;
        return S_OK;
    }
    HRESULT Twice(LONG* value, BSTR* text) override
    {
        *value *= 2;
        // Built before the old string is freed, because it reads that string twice. The caller
        // owns an in-out BSTR, so replacing it means freeing the old one and leaving a new one in
        // its place.
        const std::u16string s = Text(*text) + Text(*text);
        SysFreeString(*text);
        *text = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
        return S_OK;
    }
    HRESULT Fail(BSTR description, SCODE code) override
    {
        // Attaches an error object to the thread even when code is a success, so one method serves
        // both the failure and the S_FALSE checks.
        ICreateErrorInfo* create = nullptr;
        if (SUCCEEDED(CreateErrorInfo(&create))) {
            create->SetSource(const_cast<LPOLESTR>(u"Thing.Source"));
            create->SetDescription(description);
            create->SetGUID(IID_IThing);
            IErrorInfo* error = nullptr;
            create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&error));
            // SetErrorInfo keeps its own reference, so both local ones are released afterwards.
            SetErrorInfo(0, error);
            error->Release();
            create->Release();
        }
        return code;
    }

    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override
    {
        // Vouches for IThing alone. On S_FALSE, Invoke has to ignore the thread's error object,
        // since it may stem from some other call.
        return supportsErrorInfo && riid == IID_IThing ? S_OK : S_FALSE;
    }

    // Starts true, so a false value shows that Join ran and was given a real string, even if an
    // empty one.
    bool thirdWasNull = true;
    bool supportsErrorInfo = true;

private:
    // Marks null visibly, because COM code normally treats a null BSTR and an empty one as the
    // same and the tests need to tell them apart.
    static std::u16string Text(BSTR s) { return s ? std::u16string(s, SysStringLen(s)) : u"<null>"; }

    ITypeInfo* m_info;
    std::atomic<ULONG> m_refs{1};
};

// Each test gets a new Thing, so a flag changed in one does not carry over. The thread's error
// object is not part of the fixture; tests that set it must clear it.
class InvokeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_info = LoadThingInfo();
        // A failure here skips the test body, but TearDown still runs, then with m_thing null.
        ASSERT_NE(m_info, nullptr);
        m_thing = new Thing(m_info);
    }
    void TearDown() override
    {
        delete m_thing;
        if (m_info) m_info->Release();
    }
    // Goes straight to the type information and not through Thing::Invoke. The defaults pass null
    // for result, ei and argErr, so Invoke has to accept each of them as absent.
    HRESULT Call(MEMBERID id, DISPPARAMS* dp, VARIANT* result = nullptr, EXCEPINFO* ei = nullptr,
                 UINT* argErr = nullptr, WORD flags = DISPATCH_METHOD)
    {
        return m_info->Invoke(static_cast<IThing*>(m_thing), id, flags, dp, result, ei, argErr);
    }

    // Member ids from the description, not slot numbers: Join has id 7 although it is the first
    // method.
    static constexpr MEMBERID kJoin = 7, kSum = 0x60020010, kTwice = 0x60020011, kFail = 0x60020012;
    ITypeInfo* m_info = nullptr;
    Thing* m_thing = nullptr;
};

TEST_F(InvokeTest, SlotsFollowTheDeclarationOrder)
{
    for (UINT i = 0; i < 4; ++i) {
        FUNCDESC* fd = nullptr;
        ASSERT_EQ(m_info->GetFuncDesc(i, &fd), S_OK);
        // IUnknown fills slots 0 to 2 and IDispatch 3 to 6, so IThing begins at slot 7. oVft
        // counts bytes: with 8-byte pointers Join is at 56 and Fail at 80.
        EXPECT_EQ(fd->oVft, static_cast<SHORT>((7 + i) * sizeof(void*)));
        m_info->ReleaseFuncDesc(fd);
    }
}

TEST_F(InvokeTest, OmittedOptionalArgumentsGetTheirDefaultsAndStringsNeverArriveNull)
{
    // The defaults are a dash for second and an empty string for third. Leaving an argument off
    // the end and marking it missing must have the same effect, and a marked one must not shift
    // its neighbour: x, missing, z gives x[-](z).
    const struct {
        const char* what;
        void (*build)(Args&);
        const char16_t* result;
    } cases[] = {
        {"one argument", [](Args& a) { a.Str(u"x"); }, u"x[-]()"},
        {"two arguments", [](Args& a) { a.Str(u"x").Str(u"y"); }, u"x[y]()"},
        {"all three", [](Args& a) { a.Str(u"x").Str(u"y").Str(u"z"); }, u"x[y](z)"},
        {"second marked missing", [](Args& a) { a.Str(u"x").Missing().Str(u"z"); }, u"x[-](z)"},
        {"both marked missing", [](Args& a) { a.Str(u"x").Missing().Missing(); }, u"x[-]()"},
        {"numbers become text", [](Args& a) { a.I4(42).I4(-1); }, u"42[-1]()"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Args args;
        c.build(args);
        Variant result;
        ASSERT_EQ(Call(kJoin, args.params(), &result.v), S_OK);
        ASSERT_EQ(result.v.vt, VT_BSTR);
        EXPECT_EQ(std::u16string(result.v.bstrVal), c.result);
        EXPECT_FALSE(m_thing->thirdWasNull);
    }
}

TEST_F(InvokeTest, ArgumentsAreConvertedToTheDeclaredTypesAsADirectCallWouldPassThem)
{
    struct Case {
        const char* what;
        VARIANT a, b, c;
        int direct;  // the same call made through the table directly
    };
    auto v = [](VARTYPE vt, auto set) {
        VARIANT x;
        VariantInit(&x);
        x.vt = vt;
        set(x);
        return x;
    };
    Case cases[] = {
        {"plain", v(VT_I4, [](VARIANT& x) { x.lVal = 1; }), v(VT_I2, [](VARIANT& x) { x.iVal = 2; }),
         v(VT_R8, [](VARIANT& x) { x.dblVal = 0.5; }), 0},
        {"text to numbers", v(VT_BSTR, [](VARIANT& x) { x.bstrVal = SysAllocString(u"30"); }),
         v(VT_BSTR, [](VARIANT& x) { x.bstrVal = SysAllocString(u"-4"); }),
         v(VT_BSTR, [](VARIANT& x) { x.bstrVal = SysAllocString(u"2.5"); }), 0},
        {"widening and narrowing", v(VT_UI1, [](VARIANT& x) { x.bVal = 200; }),
         v(VT_I4, [](VARIANT& x) { x.lVal = 300; }), v(VT_I4, [](VARIANT& x) { x.lVal = 7; }), 0},
        {"booleans", v(VT_BOOL, [](VARIANT& x) { x.boolVal = VARIANT_TRUE; }),
         v(VT_BOOL, [](VARIANT& x) { x.boolVal = VARIANT_TRUE; }), v(VT_R4, [](VARIANT& x) { x.fltVal = 1.5f; }), 0},
    };
    // Flag and colour are left out in these cases, so their defaults are part of each total: false
    // adds nothing, a colour of 1 adds 10000. The text case comes to 30 - 4 + 25 + 10000 = 10051.
    cases[0].direct = 1 + 2 + 5 + 10000;
    cases[1].direct = 30 - 4 + 25 + 10000;
    // The byte is unsigned, so 200 must arrive as 200 and not as -56.
    cases[2].direct = 200 + 300 + 70 + 10000;
    // VARIANT_TRUE is -1 and converts to -1, not 1, which gives -1 - 1 + 15 + 10000 = 10013.
    cases[3].direct = -1 - 1 + 15 + 10000;
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        Args args;
        args.Raw(c.a).Raw(c.b).Raw(c.c);
        Variant result;
        ASSERT_EQ(Call(kSum, args.params(), &result.v), S_OK);
        // The declared int comes back as VT_INT, not as the equally wide VT_I4.
        EXPECT_EQ(result.v.vt, VT_INT);
        EXPECT_EQ(result.v.intVal, c.direct);
    }
    // The optional flag and the enumeration-typed colour, by position.
    Args all;
    // Comes to 1 + 2 + 30 + 1000 - 20000 = -18967, so the colour's sign has to survive the
    // conversion.
    all.I4(1).I4(2).I4(3).Raw(v(VT_BOOL, [](VARIANT& x) { x.boolVal = VARIANT_TRUE; })).I4(-2);
    Variant result;
    ASSERT_EQ(Call(kSum, all.params(), &result.v), S_OK);
    int direct = 0;
    m_thing->Sum(1, 2, 3, VARIANT_TRUE, -2, &direct);
    EXPECT_EQ(result.v.intVal, direct);
}

TEST_F(InvokeTest, ByReferenceArgumentsAreWrittenBackToTheCallersStorage)
{
    LONG number = 21;
    BSTR text = SysAllocString(u"ab");
    // rgvarg runs from the last argument to the first, so the first parameter of two is args[1].
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    args[1].vt = VT_BYREF | VT_I4;  // value (first parameter)
    args[1].plVal = &number;
    args[0].vt = VT_BYREF | VT_BSTR;  // text
    args[0].pbstrVal = &text;
    DISPPARAMS dp{args, nullptr, 2, 0};
    ASSERT_EQ(Call(kTwice, &dp), S_OK);
    EXPECT_EQ(number, 42);
    EXPECT_EQ(std::u16string(text), u"abab");

    // A VARIANT held by reference that holds the declared type works too.
    VARIANT inner;
    VariantInit(&inner);
    inner.vt = VT_I4;
    inner.lVal = 5;
    args[1].vt = VT_BYREF | VT_VARIANT;
    args[1].pvarVal = &inner;
    // text is still passed by reference, so its abab doubles again, while number is no longer
    // involved.
    ASSERT_EQ(Call(kTwice, &dp), S_OK);
    EXPECT_EQ(inner.lVal, 10);
    EXPECT_EQ(std::u16string(text), u"abababab");

    // By value, or by reference to another type: a mismatch at that argument.
    const struct {
        VARTYPE vt;
        void* ref;
    } wrong[] = {{VT_I4, nullptr}, {VT_BYREF | VT_I2, &number}, {VT_BYREF | VT_I4, nullptr}};
    // Only the first argument is replaced each time. Writing a LONG through a pointer meant for a
    // 2-byte value would overrun it, and a value or a null pointer gives nowhere to write back to.
    for (const auto& w : wrong) {
        args[1].vt = w.vt;
        args[1].byref = w.ref;
        if (w.vt == VT_I4) args[1].lVal = 3;
        UINT argErr = 99;
        EXPECT_EQ(Call(kTwice, &dp, nullptr, nullptr, &argErr), DISP_E_TYPEMISMATCH) << w.vt;
        // argErr is an index into rgvarg, not a parameter number, so the first of two parameters
        // is reported as 1.
        EXPECT_EQ(argErr, 1u);
    }
    SysFreeString(text);
}

TEST_F(InvokeTest, AFailingResultBecomesAnExceptionWithTheObjectsErrorInformation)
{
    // Fail sets the same error object in both rounds, so the missing texts in the second can only
    // come from the object's answer about IThing.
    for (bool supported : {true, false}) {
        SCOPED_TRACE(supported);
        m_thing->supportsErrorInfo = supported;
        Args args;
        args.Str(u"it broke").Error(static_cast<SCODE>(0x80070005));
        EXCEPINFO ei{};
        Variant result;
        ASSERT_EQ(Call(kFail, args.params(), &result.v, &ei), DISP_E_EXCEPTION);
        EXPECT_EQ(ei.scode, static_cast<SCODE>(0x80070005));
        // EXCEPINFO reports the error in either wCode or scode, and the one not used must be zero.
        EXPECT_EQ(ei.wCode, 0);
        EXPECT_EQ(result.v.vt, VT_EMPTY);
        if (supported) {
            ASSERT_NE(ei.bstrDescription, nullptr);
            EXPECT_EQ(std::u16string(ei.bstrDescription), u"it broke");
            ASSERT_NE(ei.bstrSource, nullptr);
            EXPECT_EQ(std::u16string(ei.bstrSource), u"Thing.Source");
        } else {
            // The object does not vouch for the thread's error object.
            EXPECT_EQ(ei.bstrDescription, nullptr);
            EXPECT_EQ(ei.bstrSource, nullptr);
            // Clears what Fail left on the thread, so that no later call picks it up.
            SetErrorInfo(0, nullptr);
        }
        ClearExcepInfo(&ei);
    }
    // A success code other than S_OK is no failure.
    Args ok;
    ok.Str(u"fine").Error(S_FALSE);
    // Invoke reports its own success, so the method's S_FALSE does not reach the caller. Fail has
    // set an error object here too, which is why it is cleared next.
    EXPECT_EQ(Call(kFail, ok.params()), S_OK);
    SetErrorInfo(0, nullptr);
}

TEST_F(InvokeTest, WrongCallsAreRefusedWithTheirCodes)
{
    // Where argErr is set it counts from the end: of 1, two, 3 the bad text is rgvarg[1]. Errors
    // about the count or the member concern no single argument and leave it alone.
    const struct {
        const char* what;
        MEMBERID id;
        WORD flags;
        void (*build)(Args&);
        HRESULT hr;
        UINT argErr;  // 99: not set
    } cases[] = {
        {"no arguments", kJoin, DISPATCH_METHOD, [](Args&) {}, DISP_E_BADPARAMCOUNT, 99},
        {"too many", kJoin, DISPATCH_METHOD, [](Args& a) { a.Str(u"1").Str(u"2").Str(u"3").Str(u"4"); }, DISP_E_BADPARAMCOUNT, 99},
        {"too few for Sum", kSum, DISPATCH_METHOD, [](Args& a) { a.I4(1).I4(2); }, DISP_E_BADPARAMCOUNT, 99},
        {"required marked missing", kJoin, DISPATCH_METHOD, [](Args& a) { a.Missing(); }, DISP_E_PARAMNOTOPTIONAL, 0},
        {"text that is no number", kSum, DISPATCH_METHOD, [](Args& a) { a.I4(1).Str(u"two").I4(3); }, DISP_E_TYPEMISMATCH, 1},
        {"number too big for short", kSum, DISPATCH_METHOD, [](Args& a) { a.I4(1).I4(70000).I4(3); }, DISP_E_OVERFLOW, 1},
        {"unknown variant type", kSum, DISPATCH_METHOD,
         [](Args& a) {
             VARIANT x;
             VariantInit(&x);
             x.vt = 0x0FFE;
             a.I4(1).I4(2).Raw(x);
         },
         DISP_E_TYPEMISMATCH, 0},
        {"null argument", kJoin, DISPATCH_METHOD,
         [](Args& a) {
             // VT_NULL is a value and not an omission, so it must neither count as missing nor
             // turn into empty text.
             VARIANT x;
             VariantInit(&x);
             x.vt = VT_NULL;
             a.Raw(x);
         },
         DISP_E_TYPEMISMATCH, 0},
        {"unknown member", 12345, DISPATCH_METHOD, [](Args& a) { a.Str(u"x"); }, DISP_E_MEMBERNOTFOUND, 99},
        {"property put of a method", kJoin, DISPATCH_PROPERTYPUT, [](Args& a) { a.Str(u"x"); }, DISP_E_MEMBERNOTFOUND, 99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Args args;
        c.build(args);
        UINT argErr = 99;
        Variant result;
        EXPECT_EQ(Call(c.id, args.params(), &result.v, nullptr, &argErr, c.flags), c.hr);
        EXPECT_EQ(argErr, c.argErr);
        EXPECT_EQ(result.v.vt, VT_EMPTY);
    }
}

TEST_F(InvokeTest, NamedArgumentsGoToTheirParameters)
{
    // Join(first, third:="named") leaves second to its default. Named
    // arguments stand first in rgvarg, so "named" (given last) is rgvarg[0].
    Args args;
    args.Str(u"first").Str(u"named");
    DISPPARAMS* dp = args.params();
    // Parameters are named by their position from zero, so 2 is third.
    DISPID named[] = {2};
    dp->rgdispidNamedArgs = named;
    dp->cNamedArgs = 1;
    Variant result;
    ASSERT_EQ(Call(kJoin, dp, &result.v), S_OK);
    EXPECT_EQ(std::u16string(result.v.bstrVal), u"first[-](named)");

    // Named ids come from GetIDsOfNames of the member and its parameters.
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"JOIN"), const_cast<LPOLESTR>(u"Third")};
    MEMBERID ids[2];
    // The lookup ignores case. The first name gives the member id, and the names after it give
    // positions among that member's parameters.
    ASSERT_EQ(m_info->GetIDsOfNames(names, 2, ids), S_OK);
    EXPECT_EQ(ids[0], kJoin);
    EXPECT_EQ(ids[1], 2);
}

// Nothing a caller puts in the parameter block may crash the call.
TEST_F(InvokeTest, HostileParameterBlocksAreRefused)
{
    VARIANT one;
    VariantInit(&one);
    one.vt = VT_BSTR;
    one.bstrVal = SysAllocString(u"x");
    // Join's parameters are 0 to 2. So 99 and -5 lie outside, 3 would be the return value, and 0
    // is used further down to name a parameter already filled by position.
    DISPID ids[] = {99, -5, 3, 0};
    // Counts have to be checked before the arrays are read, as the huge ones come with a single
    // VARIANT. In the last case the named count equals the total, so only Join's limit of three
    // arguments stops it.
    const struct {
        const char* what;
        DISPPARAMS dp;
        HRESULT hr;
    } cases[] = {
        {"null arguments with a count", {nullptr, nullptr, 2, 0}, E_INVALIDARG},
        {"huge count", {&one, nullptr, 0xFFFFFFFFu, 0}, DISP_E_BADPARAMCOUNT},
        {"more named than all", {&one, ids, 1, 2}, E_INVALIDARG},
        {"named without ids", {&one, nullptr, 1, 1}, E_INVALIDARG},
        {"named id out of range", {&one, &ids[0], 1, 1}, DISP_E_PARAMNOTFOUND},
        {"negative named id", {&one, &ids[1], 1, 1}, DISP_E_PARAMNOTFOUND},
        {"named result", {&one, &ids[2], 1, 1}, DISP_E_PARAMNOTFOUND},
        {"huge named count", {&one, ids, 0xFFFFFFFFu, 0xFFFFFFFFu}, DISP_E_BADPARAMCOUNT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DISPPARAMS dp = c.dp;
        Variant result;
        UINT argErr = 99;
        EXPECT_EQ(Call(kJoin, &dp, &result.v, nullptr, &argErr), c.hr);
        EXPECT_EQ(result.v.vt, VT_EMPTY);
    }
    // The same argument positionally and by name.
    VARIANT two[2];
    // Both copies share the string owned by one, so only one is cleared.
    two[0] = one;
    two[1] = one;
    // The named argument is two[0] and names parameter 0, where the positional two[1] lands as
    // well.
    DISPPARAMS dup{two, &ids[3], 2, 1};
    EXPECT_EQ(Call(kJoin, &dup), DISP_E_PARAMNOTFOUND);
    Args ok;
    ok.Str(u"x");
    EXPECT_EQ(m_info->Invoke(nullptr, kJoin, DISPATCH_METHOD, ok.params(), nullptr, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(Call(kJoin, nullptr), E_INVALIDARG);
    VariantClear(&one);

    // References that point nowhere, and VARIANTs held by reference that
    // refer onwards, for every parameter of every member.
    VARIANT nested;
    VariantInit(&nested);
    nested.vt = VT_BYREF | VT_VARIANT;
    nested.pvarVal = nullptr;
    for (VARTYPE vt : {VT_I2, VT_I4, VT_R8, VT_BSTR, VT_VARIANT, VT_DISPATCH, VT_UNKNOWN, VT_BOOL, VT_ERROR}) {
        for (void* target : {static_cast<void*>(nullptr), static_cast<void*>(&nested)}) {
            // nested is a VARIANT, so it is a fitting target for VT_VARIANT only. That leaves 9
            // types with null and one with nested, each tried on 4 members with 3 counts: 120
            // calls.
            if (target && vt != VT_VARIANT) continue;
            for (MEMBERID id : {kJoin, kSum, kTwice, kFail}) {
                // Includes counts the members accept, such as two for Twice, so that the
                // references themselves get examined and the call is not refused for its count
                // alone.
                for (UINT count = 1; count <= 3; ++count) {
                    VARIANT bad[3];
                    for (VARIANT& b : bad) {
                        VariantInit(&b);
                        b.vt = static_cast<VARTYPE>(VT_BYREF | vt);
                        b.byref = target;
                    }
                    DISPPARAMS dp{bad, nullptr, count, 0};
                    Variant result;
                    UINT argErr = 99;
                    EXPECT_TRUE(FAILED(Call(id, &dp, &result.v, nullptr, &argErr))) << vt << " " << id;
                    EXPECT_EQ(result.v.vt, VT_EMPTY);
                }
            }
        }
    }
}

// A pure dispatch interface has no table: the call goes to the object's Invoke.
TEST(DispatchOnlyInvoke, IsHandedToTheObjectsOwnInvoke)
{
    struct Sink final : IDispatch {
        HRESULT QueryInterface(REFIID, void** ppv) override
        {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        // Fixed counts, because sink lives on the stack and is never freed through Release.
        ULONG AddRef() override { return 2; }
        ULONG Release() override { return 1; }
        HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
        HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
        HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
        HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* dp, VARIANT*, EXCEPINFO*, UINT*) override
        {
            // Recorded because S_OK alone would not show that the call arrived here.
            seen = id;
            args = dp->cArgs;
            return S_OK;
        }
        DISPID seen = 0;
        UINT args = 0;
    } sink;
    ITypeLib* lib = nullptr;
    ASSERT_EQ(LoadTypeLib(ThingDescription().c_str(), &lib), S_OK);
    ITypeInfo* events = nullptr;
    // Types are counted from zero, so this is the fourth in the description, and reordering them
    // there would break the test.
    ASSERT_EQ(lib->GetTypeInfo(3, &events), S_OK);
    Args args;
    args.I4(1);
    EXPECT_EQ(events->Invoke(&sink, 1, DISPATCH_METHOD, args.params(), nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(sink.seen, 1);
    EXPECT_EQ(sink.args, 1u);
    events->Release();
    lib->Release();
}

}  // namespace
