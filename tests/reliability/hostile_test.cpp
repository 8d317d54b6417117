// Hostile input at the component's face: URLs with line breaks, NULs,
// blanks, huge hosts and paths, user information, IPv6 literals and unknown
// schemes give a clear failure or a correctly encoded request, and never a
// header of the caller's making on the wire; late-bound calls with odd
// arguments get their DISP_E_* codes.

#include <molvane/molvane.h>

#include "conveyor.h"
#include "error.h"
#include "event_recorder.h"
#include "http_servers.h"
#include "registered_class.h"
#include "support.h"

using namespace http_test;
using namespace reliability;

namespace {

molvane_test::ScriptedHttp* g_scripted = nullptr;
FreshPlatformRoot* g_root = nullptr;

class Servers : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_root = new FreshPlatformRoot();
        // Late binding needs the module's type library and class entries.
        ASSERT_EQ(molvane_test::RegisterClassOf(Wide(BinaryDir() + "/lib/Molvane.so")), S_OK);
        g_scripted = new molvane_test::ScriptedHttp();
        ASSERT_TRUE(g_scripted->Start());
        molvane_test::UnsetProxies();
    }
    void TearDown() override
    {
        delete g_scripted;
        delete g_root;
    }
};
[[maybe_unused]] const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Servers);

std::u16string Base() { return Wide("http://127.0.0.1:" + std::to_string(g_scripted->port())); }

class Hostile : public ::testing::Test {
protected:
    void SetUp() override
    {
        obj = new CConveyorObj();
        obj->AddRef();
        g_scripted->ClearRequests();
        SetErrorInfo(0, nullptr);
    }
    void TearDown() override { obj->Release(); }
    CConveyorObj* obj = nullptr;
    TempDir dir;
};

bool Injected(const std::vector<molvane_test::RecordedRequest>& requests)
{
    for (const auto& r : requests) {
        if (r.line.find('\r') != std::string::npos || r.line.find('\n') != std::string::npos) return true;
        for (const auto& h : r.headers)
            if (h.rfind("X-Injected", 0) == 0 || h.rfind("x-injected", 0) == 0) return true;
    }
    return false;
}

TEST_F(Hostile, UrlsGiveAClearFailureOrAnEncodedRequestAndNeverAnInjectedHeader)
{
    const std::u16string mib(1 << 20, u'a');
    std::u16string withNul = Base() + u"/before";
    withNul += u'\0';
    withNul += u"/after\r\nX-Injected: 1";
    struct Case {
        const char* name;
        std::u16string url;
        // Either the request line the server must see, or the failure text's start.
        std::string requestLine;
        std::string failure;
    } cases[] = {
        {"CR LF in the path", Base() + u"/a\r\nX-Injected: 1\r\n\r\nGET /smuggled HTTP/1.0",
         "GET /a%0D%0AX-Injected:%201%0D%0A%0D%0AGET%20/smuggled%20HTTP/1.0 HTTP/1.0", ""},
        {"bare LF in the query", Base() + u"/q?x=1\nX-Injected: 1", "GET /q?x=1%0AX-Injected:%201 HTTP/1.0", ""},
        {"blanks and tabs", Base() + u"/a b\tc", "GET /a%20b%09c HTTP/1.0", ""},
        {"NUL ends the URL", withNul, "GET /before HTTP/1.0", ""},
        {"non-ASCII path", Base() + u"/caf\u00e9/\U0001F600", "GET /caf%C3%A9/%F0%9F%98%80 HTTP/1.0", ""},
        {"user information", Wide("http://mallory:secret@127.0.0.1:" + std::to_string(g_scripted->port()) + "/ui"),
         "GET /ui HTTP/1.0", ""},
        {"long path", Base() + u"/" + std::u16string(256 * 1024, u'p'),
         "GET /" + std::string(256 * 1024, 'p') + " HTTP/1.0", ""},
        // A target too long to send (libcurl's request head holds 1 MiB, a
        // Digest answer repeats the target): refused before anything is sent.
        {"1 MiB path", Base() + u"/" + mib, "", "HttpSendRequest failed: error code ERROR_INTERNET_INVALID_URL"},
        {"CR LF in the host", u"http://127.0.0.1\r\nX-Injected: 1/x", "",
         "Failed to parse the URL 'http://127.0.0.1\r\nX-Injected: 1/x': error code ERROR_INTERNET_INVALID_URL"},
        {"blank in the host", u"http://127.0.0 .1/x", "",
         "Failed to parse the URL 'http://127.0.0 .1/x': error code ERROR_INTERNET_INVALID_URL"},
        {"unclosed IPv6 literal", u"http://[::1/x", "",
         "Failed to parse the URL 'http://[::1/x': error code ERROR_INTERNET_INVALID_URL"},
        {"unknown scheme", u"gopher2://127.0.0.1/x", "",
         "Failed to parse the URL 'gopher2://127.0.0.1/x': error code ERROR_INTERNET_UNRECOGNIZED_SCHEME"},
        {"no scheme", u"127.0.0.1/x", "",
         "Failed to parse the URL '127.0.0.1/x': error code ERROR_INTERNET_UNRECOGNIZED_SCHEME"},
        {"port out of range", u"http://127.0.0.1:70000/x", "",
         "Failed to parse the URL 'http://127.0.0.1:70000/x': error code ERROR_INTERNET_INVALID_URL"},
        {"IPv6 loopback where nothing listens", u"http://[::1]:1/x", "",
         "HttpSendRequest failed: error code ERROR_INTERNET_CANNOT_CONNECT"},
        {"1 MiB host", u"http://" + mib + u"/x", "", "HttpSendRequest failed: error code ERROR_INTERNET_INVALID_URL"},
    };
    for (const auto& c : cases) {
        g_scripted->ClearRequests();
        const std::string local = dir / "out";
        Bstr u(c.url), l(local), e("");
        int result = -1;
        const HRESULT hr = obj->DownloadFile(u, l, e, e, &result);
        const auto requests = g_scripted->Requests();
        EXPECT_FALSE(Injected(requests)) << c.name;
        if (!c.requestLine.empty()) {
            EXPECT_EQ(hr, S_OK) << c.name << ": " << TakeDescription();
            ASSERT_EQ(requests.size(), 1u) << c.name;
            EXPECT_TRUE(requests[0].line == c.requestLine) << c.name << ": " << requests[0].line.substr(0, 200);
            for (const auto& h : requests[0].headers)
                EXPECT_NE(h.rfind("Authorization", 0), 0u) << c.name << ": URL user information was sent";
        } else {
            EXPECT_EQ(hr, E_FAIL) << c.name;
            const std::string text = TakeDescription();
            EXPECT_EQ(text.substr(0, c.failure.size()), c.failure) << c.name;
            EXPECT_TRUE(requests.empty()) << c.name;
        }
        std::filesystem::remove(local);
    }
}

// The longest target the client sends (448 KiB) still fits libcurl's
// request head when a Digest answer repeats it; one byte more is refused.
TEST_F(Hostile, TheLongestTargetStillAnswersADigestChallenge)
{
    const std::size_t longest = 448 * 1024;
    const std::string path = "/challenge/digest/";
    for (const std::size_t length : {longest, longest + 1}) {
        g_scripted->ClearRequests();
        const std::string target = path + std::string(length - path.size(), 'p');
        Bstr u(Base() + Wide(target)), l(dir / "out"), user("alice"), password("wonderland");
        int result = -1;
        const HRESULT hr = obj->DownloadFile(u, l, user, password, &result);
        if (length == longest) {
            ASSERT_EQ(hr, S_OK) << TakeDescription();
            EXPECT_EQ(result, 401);
            const auto requests = g_scripted->Requests();
            ASSERT_EQ(requests.size(), 2u);
            bool answered = false;
            for (const auto& h : requests[1].headers)
                answered = answered || (h.rfind("Authorization: Digest ", 0) == 0 && h.find(target) != std::string::npos);
            EXPECT_TRUE(answered);
        } else {
            EXPECT_EQ(hr, E_FAIL);
            EXPECT_EQ(TakeDescription(), "HttpSendRequest failed: error code ERROR_INTERNET_INVALID_URL");
            EXPECT_TRUE(g_scripted->Requests().empty());
        }
    }
}

// ---- late binding ----

class Params {
public:
    ~Params()
    {
        for (auto& v : m_args) VariantClear(&v);
    }
    // In call order; stored reversed, as the dispatch convention wants.
    Params& Add(const VARIANT& v)
    {
        m_args.insert(m_args.begin(), v);
        return *this;
    }
    Params& Str(const char* s)
    {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocString(Wide(s).c_str());
        return Add(v);
    }
    DISPPARAMS* get()
    {
        m_dp = {m_args.empty() ? nullptr : m_args.data(), nullptr, static_cast<UINT>(m_args.size()), 0};
        return &m_dp;
    }

private:
    std::vector<VARIANT> m_args;
    DISPPARAMS m_dp{};
};

TEST_F(Hostile, LateBoundCallsWithOddArgumentsGetTheirCodes)
{
    DISPID download = 0;
    LPOLESTR name = const_cast<LPOLESTR>(u"downloadfile");
    ASSERT_EQ(obj->GetIDsOfNames(IID_NULL, &name, 1, 0, &download), S_OK);
    const std::string local = dir / "late";
    BSTR refUrl = SysAllocString(u"no-scheme");
    auto byRef = [&] {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR | VT_BYREF;
        v.pbstrVal = &refUrl;
        return v;
    };
    auto typed = [](VARTYPE vt) {
        VARIANT v;
        VariantInit(&v);
        v.vt = vt;
        if (vt == VT_I4) v.lVal = 123;
        return v;
    };
    struct Case {
        const char* name;
        DISPID member;
        WORD flags;
        std::function<void(Params&)> args;
        HRESULT hr;
        std::string description;  // for DISP_E_EXCEPTION
    } cases[] = {
        {"URL by reference", download, DISPATCH_METHOD, [&](Params& p) { p.Add(byRef()).Str(local.c_str()); },
         DISP_E_EXCEPTION, "Failed to parse the URL 'no-scheme': error code ERROR_INTERNET_UNRECOGNIZED_SCHEME"},
        {"null string", download, DISPATCH_METHOD, [&](Params& p) { p.Add(typed(VT_BSTR)).Str(local.c_str()); },
         DISP_E_EXCEPTION, "The url and localPathname parameters must both be specified."},
        {"empty variant", download, DISPATCH_METHOD, [&](Params& p) { p.Add(typed(VT_EMPTY)).Str(local.c_str()); },
         DISP_E_EXCEPTION, "The url and localPathname parameters must both be specified."},
        {"number for the URL", download, DISPATCH_METHOD, [&](Params& p) { p.Add(typed(VT_I4)).Str(local.c_str()); },
         DISP_E_EXCEPTION, "Failed to parse the URL '123': error code ERROR_INTERNET_UNRECOGNIZED_SCHEME"},
        {"VT_NULL for the URL", download, DISPATCH_METHOD, [&](Params& p) { p.Add(typed(VT_NULL)).Str(local.c_str()); },
         DISP_E_TYPEMISMATCH, ""},
        {"one argument", download, DISPATCH_METHOD, [&](Params& p) { p.Str("http://127.0.0.1/"); },
         DISP_E_BADPARAMCOUNT, ""},
        {"six arguments", download, DISPATCH_METHOD,
         [&](Params& p) { p.Str("a").Str("b").Str("c").Str("d").Str("e").Str("f"); }, DISP_E_BADPARAMCOUNT, ""},
        {"unknown member", 0x7FFFFFFF, DISPATCH_METHOD, [&](Params& p) { p.Str("a"); }, DISP_E_MEMBERNOTFOUND, ""},
        {"property put of a method", download, DISPATCH_PROPERTYPUT, [&](Params& p) { p.Str("a"); },
         DISP_E_MEMBERNOTFOUND, ""},
    };
    for (const auto& c : cases) {
        Params p;
        c.args(p);
        VARIANT result;
        VariantInit(&result);
        EXCEPINFO ei{};
        UINT argErr = 0;
        const HRESULT hr = obj->Invoke(c.member, IID_NULL, 0, c.flags, p.get(), &result, &ei, &argErr);
        EXPECT_EQ(hr, c.hr) << c.name;
        if (hr == DISP_E_EXCEPTION) {
            EXPECT_EQ(ei.bstrDescription ? Narrow(ei.bstrDescription) : "", c.description) << c.name;
        }
        SysFreeString(ei.bstrDescription);
        SysFreeString(ei.bstrSource);
        SysFreeString(ei.bstrHelpFile);
        VariantClear(&result);
    }
    // The caller's by-reference string is still the caller's.
    EXPECT_EQ(Narrow(refUrl), "no-scheme");
    SysFreeString(refUrl);
    EXPECT_FALSE(std::filesystem::exists(local));
}

}  // namespace
