// Error-code names, the server's last reply, message shapes and the hand-over
// to the calling thread's error object.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <utility>

#include <molvane/molvane.h>
#include <platform/wininet.h>

#include "com_strings.h"
#include "error.h"

namespace {

using molvane_test::Narrow;

// The published list of named codes, typed out independently of the
// component's table (which is built from the header's own names) and checked
// against the header's definitions below.
const std::pair<DWORD, std::u16string> kExpectedNames[] = {
    {2, u"ERROR_FILE_NOT_FOUND"},
    {3, u"ERROR_PATH_NOT_FOUND"},
    {5, u"ERROR_ACCESS_DENIED"},
    {32, u"ERROR_SHARING_VIOLATION"},
    {12001, u"ERROR_INTERNET_OUT_OF_HANDLES"},
    {12002, u"ERROR_INTERNET_TIMEOUT"},
    {12003, u"ERROR_INTERNET_EXTENDED_ERROR"},
    {12004, u"ERROR_INTERNET_INTERNAL_ERROR"},
    {12005, u"ERROR_INTERNET_INVALID_URL"},
    {12006, u"ERROR_INTERNET_UNRECOGNIZED_SCHEME"},
    {12007, u"ERROR_INTERNET_NAME_NOT_RESOLVED"},
    {12008, u"ERROR_INTERNET_PROTOCOL_NOT_FOUND"},
    {12009, u"ERROR_INTERNET_INVALID_OPTION"},
    {12010, u"ERROR_INTERNET_BAD_OPTION_LENGTH"},
    {12011, u"ERROR_INTERNET_OPTION_NOT_SETTABLE"},
    {12012, u"ERROR_INTERNET_SHUTDOWN"},
    {12013, u"ERROR_INTERNET_INCORRECT_USER_NAME"},
    {12014, u"ERROR_INTERNET_INCORRECT_PASSWORD"},
    {12015, u"ERROR_INTERNET_LOGIN_FAILURE"},
    {12016, u"ERROR_INTERNET_INVALID_OPERATION"},
    {12017, u"ERROR_INTERNET_OPERATION_CANCELLED"},
    {12018, u"ERROR_INTERNET_INCORRECT_HANDLE_TYPE"},
    {12019, u"ERROR_INTERNET_INCORRECT_HANDLE_STATE"},
    {12020, u"ERROR_INTERNET_NOT_PROXY_REQUEST"},
    {12021, u"ERROR_INTERNET_REGISTRY_VALUE_NOT_FOUND"},
    {12022, u"ERROR_INTERNET_BAD_REGISTRY_PARAMETER"},
    {12023, u"ERROR_INTERNET_NO_DIRECT_ACCESS"},
    {12024, u"ERROR_INTERNET_NO_CONTEXT"},
    {12025, u"ERROR_INTERNET_NO_CALLBACK"},
    {12026, u"ERROR_INTERNET_REQUEST_PENDING"},
    {12027, u"ERROR_INTERNET_INCORRECT_FORMAT"},
    {12028, u"ERROR_INTERNET_ITEM_NOT_FOUND"},
    {12029, u"ERROR_INTERNET_CANNOT_CONNECT"},
    {12030, u"ERROR_INTERNET_CONNECTION_ABORTED"},
    {12031, u"ERROR_INTERNET_CONNECTION_RESET"},
    {12032, u"ERROR_INTERNET_FORCE_RETRY"},
    {12033, u"ERROR_INTERNET_INVALID_PROXY_REQUEST"},
    {12034, u"ERROR_INTERNET_NEED_UI"},
    {12036, u"ERROR_INTERNET_HANDLE_EXISTS"},
    {12037, u"ERROR_INTERNET_SEC_CERT_DATE_INVALID"},
    {12038, u"ERROR_INTERNET_SEC_CERT_CN_INVALID"},
    {12039, u"ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR"},
    {12040, u"ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR"},
    {12041, u"ERROR_INTERNET_MIXED_SECURITY"},
    {12042, u"ERROR_INTERNET_CHG_POST_IS_NON_SECURE"},
    {12043, u"ERROR_INTERNET_POST_IS_NON_SECURE"},
    {12044, u"ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED"},
    {12045, u"ERROR_INTERNET_INVALID_CA"},
    {12046, u"ERROR_INTERNET_CLIENT_AUTH_NOT_SETUP"},
    {12047, u"ERROR_INTERNET_ASYNC_THREAD_FAILED"},
    {12048, u"ERROR_INTERNET_REDIRECT_SCHEME_CHANGE"},
    {12049, u"ERROR_INTERNET_DIALOG_PENDING"},
    {12050, u"ERROR_INTERNET_RETRY_DIALOG"},
    {12052, u"ERROR_INTERNET_HTTPS_HTTP_SUBMIT_REDIR"},
    {12053, u"ERROR_INTERNET_INSERT_CDROM"},
    {12150, u"ERROR_HTTP_HEADER_NOT_FOUND"},
    {12151, u"ERROR_HTTP_DOWNLEVEL_SERVER"},
    {12152, u"ERROR_HTTP_INVALID_SERVER_RESPONSE"},
    {12153, u"ERROR_HTTP_INVALID_HEADER"},
    {12154, u"ERROR_HTTP_INVALID_QUERY_REQUEST"},
    {12155, u"ERROR_HTTP_HEADER_ALREADY_EXISTS"},
    {12156, u"ERROR_HTTP_REDIRECT_FAILED"},
    {12157, u"ERROR_INTERNET_SECURITY_CHANNEL_ERROR"},
    {12158, u"ERROR_INTERNET_UNABLE_TO_CACHE_FILE"},
    {12159, u"ERROR_INTERNET_TCPIP_NOT_INSTALLED"},
    {12160, u"ERROR_HTTP_NOT_REDIRECTED"},
    {12161, u"ERROR_HTTP_COOKIE_NEEDS_CONFIRMATION"},
    {12162, u"ERROR_HTTP_COOKIE_DECLINED"},
    {12163, u"ERROR_INTERNET_DISCONNECTED"},
    {12164, u"ERROR_INTERNET_SERVER_UNREACHABLE"},
    {12165, u"ERROR_INTERNET_PROXY_SERVER_UNREACHABLE"},
    {12166, u"ERROR_INTERNET_BAD_AUTO_PROXY_SCRIPT"},
    {12167, u"ERROR_INTERNET_UNABLE_TO_DOWNLOAD_SCRIPT"},
    {12168, u"ERROR_HTTP_REDIRECT_NEEDS_CONFIRMATION"},
    {12169, u"ERROR_INTERNET_SEC_INVALID_CERT"},
    {12170, u"ERROR_INTERNET_SEC_CERT_REVOKED"},
    {12171, u"ERROR_INTERNET_FAILED_DUETOSECURITYCHECK"},
};

TEST(ErrorCodeText, EveryNamedCodeGivesItsName)
{
    // The count guards against an entry dropped from or added to the list unnoticed: 4 system
    // codes, 34 from 12001 to 12034, 15 from 12036 to 12050, 12052 and 12053, and 22 from 12150 to
    // 12171 make 77.
    ASSERT_EQ(std::size(kExpectedNames), 77u);
    for (const auto& [code, name] : kExpectedNames)
        EXPECT_EQ(Narrow(GetErrorCodeText(code)), Narrow(name)) << "code " << code;
}

// The platform header's error-code definitions, read from its text:
// "#define ERROR_NAME 123u".
std::map<std::string, DWORD> HeaderErrorCodes()
{
    // Keyed by name rather than number, so two names defined with the same number both stay in the
    // map and are both checked by the caller.
    std::map<std::string, DWORD> codes;
    for (const char* header : {"types.h", "wininet.h"}) {
        std::ifstream in(std::string(MOLVANE_SOURCE_DIR) + "/platform/include/platform/" + header);
        // A non-fatal check, because the fatal ASSERT macros only compile in functions that return
        // void. A header that cannot be opened is reported and adds no entries.
        EXPECT_TRUE(in) << header;
        // The whole line must match: decimal digits with a lower-case u suffix, and nothing but
        // white space after it. "#define ERROR_ACCESS_DENIED 5u" stores 5 under
        // ERROR_ACCESS_DENIED, while a definition written in hex, without the suffix or with a
        // trailing comment is passed over.
        const std::regex define(R"(^#define (ERROR_\w+) (\d+)u\s*$)");
        std::string line;
        // The match refers into the text of line, so its groups have to be used before the next
        // getline overwrites that string.
        std::smatch m;
        while (std::getline(in, line))
            if (std::regex_match(line, m, define)) codes[m[1]] = static_cast<DWORD>(std::stoul(m[2]));
    }
    return codes;
}

// The published list and the header agree, and every code the header
// defines is named exactly when the published list names it.
TEST(ErrorCodeText, PublishedListMatchesTheHeaderAndTheTable)
{
    const auto header = HeaderErrorCodes();
    // Strictly more than 77, so the header must hold at least one name outside the list. It also
    // stops the test early if the pattern matched little or nothing, which would leave the last
    // loop with nothing to check.
    ASSERT_GT(header.size(), 77u);
    std::map<DWORD, std::u16string> published;
    for (const auto& [code, name] : kExpectedNames) {
        // emplace refuses a key that is already there and returns false in second, which is how a
        // repeated code is noticed.
        EXPECT_TRUE(published.emplace(code, name).second) << "code " << code << " twice";
        // The map sorts by code, so the entry just added must be its last one. If 5 were listed
        // after 32, the last key would still be 32 and the check would fail.
        EXPECT_EQ(published.rbegin()->first, code) << "ascending order";
        const auto it = header.find(Narrow(name));
        // Fatal, because the iterator is dereferenced on the next line.
        ASSERT_NE(it, header.end()) << Narrow(name) << " is not defined by the header";
        EXPECT_EQ(it->second, code) << Narrow(name);
    }
    // The opposite direction, looked up by number. A header code missing from the list must come
    // out as plain digits, and a second header name for a listed number must still give the listed
    // name.
    for (const auto& [name, code] : header) {
        const auto it = published.find(code);
        const std::string expected = it == published.end() ? std::to_string(code) : Narrow(it->second);
        EXPECT_EQ(Narrow(GetErrorCodeText(code)), expected) << name;
    }
}

TEST(ErrorCodeText, UnnamedCodesAreUnsignedDecimal)
{
    // Chosen around the edges of the named ranges: 12000 and 12172 lie just outside, 12035 and
    // 12051 are gaps within. The last two exceed the signed 32-bit range; 0x80004005 printed as
    // signed would read -2147467259 instead of 2147500037.
    const std::pair<DWORD, const char*> cases[] = {
        {0, "0"},           {1, "1"},         {4, "4"},         {87, "87"},
        {112, "112"},       {1326, "1326"},   {12000, "12000"}, {12035, "12035"},
        {12051, "12051"},   {12054, "12054"}, {12149, "12149"}, {12172, "12172"},
        {0x80004005u, "2147500037"},          {4294967295u, "4294967295"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(Narrow(GetErrorCodeText(code)), text);
}

class ExtendedErrorDesc : public ::testing::Test {
protected:
    // The reply belongs to the thread, and these tests share one, so a reply left behind would
    // show up in the next test's descriptions.
    void TearDown() override { MvSetLastResponseInfo(0, nullptr); }
};

TEST_F(ExtendedErrorDesc, ExtendedErrorWithReplyGivesLineFeedAndReplyVerbatim)
{
    // The trailing line break and two spaces are deliberate test data: any trimming of the reply
    // would make the comparison fail.
    const std::u16string reply = u"550 /missing.txt: No such file or directory.\r\n  ";
    MvSetLastResponseInfo(550, reply.c_str());
    EXPECT_EQ(GetExtendedErrorDesc(ERROR_INTERNET_EXTENDED_ERROR), u"\n" + reply);
    // The reply stays with the thread: asking again gives the same text.
    EXPECT_EQ(GetExtendedErrorDesc(ERROR_INTERNET_EXTENDED_ERROR), u"\n" + reply);
}

TEST_F(ExtendedErrorDesc, ExtendedErrorWithoutReplyIsEmpty)
{
    MvSetLastResponseInfo(0, nullptr);
    EXPECT_EQ(GetExtendedErrorDesc(ERROR_INTERNET_EXTENDED_ERROR), u"");
    // An empty reply must behave like a null one. In particular the line feed that precedes a
    // reply must not appear by itself.
    MvSetLastResponseInfo(0, u"");
    EXPECT_EQ(GetExtendedErrorDesc(ERROR_INTERNET_EXTENDED_ERROR), u"");
}

TEST_F(ExtendedErrorDesc, OtherCodesAddNothingEvenWithAReply)
{
    // A reply is present throughout the loop, so the empty results show that the code alone
    // decides whether it is used. 12004 is the direct neighbour of 12003.
    MvSetLastResponseInfo(530, u"530 Login incorrect.");
    for (DWORD code : {0u, 2u, 87u, 12002u, 12004u, 12007u, 12029u, 12035u})
        EXPECT_EQ(GetExtendedErrorDesc(code), u"") << "code " << code;
}

TEST_F(ExtendedErrorDesc, ReplyIsPerThread)
{
    MvSetLastResponseInfo(550, u"550 here");
    // A start value that differs from the expected empty string, so the check below proves that
    // the thread really wrote its result.
    std::u16string other = u"unset";
    // Joined within the same statement, so other is complete before it is read and the lambda's
    // reference to it stays valid.
    std::thread([&] { other = GetExtendedErrorDesc(ERROR_INTERNET_EXTENDED_ERROR); }).join();
    EXPECT_EQ(other, u"");
    EXPECT_EQ(GetExtendedErrorDesc(ERROR_INTERNET_EXTENDED_ERROR), u"\n550 here");
}

TEST_F(ExtendedErrorDesc, LongReplyIsCopiedWhole)
{
    // Longer than 65535 units, so a 16-bit length or a modest fixed buffer would cut it. The text
    // appended next shows that the tail and characters beyond ASCII survive too.
    std::u16string reply(70000, u'x');
    reply += u"\u00e9\u4e2d end";
    MvSetLastResponseInfo(421, reply.c_str());
    EXPECT_EQ(GetExtendedErrorDesc(ERROR_INTERNET_EXTENDED_ERROR), u"\n" + reply);
}

TEST_F(ExtendedErrorDesc, ComposedShapes)
{
    // The reply stays set for all the rows, so the differences between them come only from the
    // code and from which of the two functions composed the message.
    MvSetLastResponseInfo(550, u"550 Permission denied.");
    const std::pair<std::u16string, std::u16string> cases[] = {
        {CodeMessage(u"HttpSendRequest failed: error code ", 12007),
         u"HttpSendRequest failed: error code ERROR_INTERNET_NAME_NOT_RESOLVED"},
        {CodeMessage(u"WriteFile failed: error code ", 112), u"WriteFile failed: error code 112"},
        {CodeMessage(u"InternetReadFile failed: error code ", 0),
         u"InternetReadFile failed: error code 0"},
        // Without the extended description, 12003 is only named.
        {CodeMessage(u"FtpGetFile failed: error code ", 12003),
         u"FtpGetFile failed: error code ERROR_INTERNET_EXTENDED_ERROR"},
        {CodeMessageEx(u"FtpGetFile failed: error code ", 12003),
         u"FtpGetFile failed: error code ERROR_INTERNET_EXTENDED_ERROR\n550 Permission denied."},
        {CodeMessageEx(u"Failed to connect to FTP server: error code ", 12029),
         u"Failed to connect to FTP server: error code ERROR_INTERNET_CANNOT_CONNECT"},
        {CodeMessageEx(u"FtpDeleteFile failed: error code ", 12035),
         u"FtpDeleteFile failed: error code 12035"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(Narrow(got), Narrow(want));

    // With the reply cleared, the extended form must end right after the name, with no dangling
    // line feed.
    MvSetLastResponseInfo(0, nullptr);
    EXPECT_EQ(Narrow(CodeMessageEx(u"FtpPutFile failed: error code ", 12003)),
              "FtpPutFile failed: error code ERROR_INTERNET_EXTENDED_ERROR");
}

// The calling thread's current error object, taken (and so cleared).
struct TakenError {
    bool present = false;
    GUID guid{};
    std::u16string description;
    // Kept apart from the text so that a missing source can be told from one that is present but
    // empty.
    bool hasSource = false;
    std::u16string source;
};

TakenError TakeError()
{
    TakenError out;
    IErrorInfo* info = nullptr;
    // When the thread has no error object the call returns S_FALSE, which SUCCEEDED would accept,
    // hence the comparison with S_OK. Taking the object also empties the thread's slot, so a
    // second TakeError in a row reports present as false.
    if (GetErrorInfo(0, &info) != S_OK || !info) return out;
    out.present = true;
    info->GetGUID(&out.guid);
    BSTR s = nullptr;
    // A null BSTR is a valid way to say empty, but a string cannot be assigned from a null
    // pointer, so description then keeps its empty default.
    if (SUCCEEDED(info->GetDescription(&s)) && s) out.description = s;
    // The returned string belongs to the caller. SysFreeString accepts null, so no check is needed
    // here.
    SysFreeString(s);
    // Cleared so that a failing GetSource cannot leave the freed description pointer here to be
    // freed a second time below.
    s = nullptr;
    if (SUCCEEDED(info->GetSource(&s)) && s) {
        out.hasSource = true;
        out.source = s;
    }
    SysFreeString(s);
    // GetErrorInfo handed over a reference together with the pointer; this gives it back.
    info->Release();
    return out;
}

TEST(ReportErrorTest, InstallsTextAndInterfaceWithoutSourceWhenUnregistered)
{
    const std::u16string text = u"Failed to open local file 'C:\\it's here' : error code 5";
    EXPECT_EQ(ReportError(text), E_FAIL);
    const TakenError e = TakeError();
    ASSERT_TRUE(e.present);
    EXPECT_TRUE(e.guid == IID_IConveyor);
    EXPECT_EQ(Narrow(e.description), Narrow(text));
    EXPECT_FALSE(e.hasSource) << Narrow(e.source);
}

TEST(ReportErrorTest, ReplacesEarlierObjectOfTheSameThread)
{
    EXPECT_EQ(ReportError(u"first"), E_FAIL);
    // Nothing is taken between the two calls, so the second has to displace an object that is
    // still waiting.
    EXPECT_EQ(ReportError(u"second"), E_FAIL);
    EXPECT_EQ(Narrow(TakeError().description), "second");
}

TEST(ReportErrorTest, OtherThreadsKeepTheirOwnObject)
{
    // Installed before the other threads start and taken only after both have ended, so a slot
    // shared between threads would lose or replace this text.
    EXPECT_EQ(ReportError(u"main thread's text"), E_FAIL);
    std::u16string otherSaw = u"unset";
    bool emptyThreadHadNone = false;
    std::thread([&] {
        EXPECT_EQ(ReportError(u"worker's text"), E_FAIL);
        otherSaw = TakeError().description;
    }).join();
    // The main thread's object is still waiting at this point, and a thread that has reported
    // nothing must not see it.
    std::thread([&] { emptyThreadHadNone = !TakeError().present; }).join();
    EXPECT_EQ(Narrow(otherSaw), "worker's text");
    EXPECT_TRUE(emptyThreadHadNone);
    EXPECT_EQ(Narrow(TakeError().description), "main thread's text");
}

TEST(ReportErrorTest, LongAndEmptyMessagesAreCarriedWhole)
{
    const std::u16string text(100000, u'q');
    EXPECT_EQ(ReportError(text), E_FAIL);
    EXPECT_EQ(TakeError().description.size(), text.size());
    // An empty message still has to install an object; otherwise the caller would get E_FAIL with
    // no error information behind it.
    EXPECT_EQ(ReportError(u""), E_FAIL);
    EXPECT_TRUE(TakeError().present);
}

}  // namespace
