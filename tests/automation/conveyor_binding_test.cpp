// Late binding of the real Conveyor object through its registered type
// library (the one embedded in Molvane.so): every operation by name in any
// case, results, failures with description and source, class information,
// and the agreement of the description with the C++ header, slot by slot.
#include <gtest/gtest.h>
#include <molvane/molvane.h>
#include <platform/registry.h>
#include <platform/typelib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "header_methods.h"
#include "hosting/factory.h"
#include "http_servers.h"
#include "registered_class.h"
#include "support.h"

using namespace automation_test;

namespace {

// One server for the whole run, started by the environment below; null before its SetUp and after
// its TearDown.
molvane_test::Apache* g_apache = nullptr;

class BindingEnvironment : public FreshRoot {
public:
    void SetUp() override
    {
        FreshRoot::SetUp();
        // The type library as the module carries it, and the class's
        // entries, which name the source of its error objects.
        ASSERT_EQ(molvane_test::RegisterClassOf(MolvaneModule()), S_OK);
        // Stored before Start is checked, so TearDown deletes the server even when it did not
        // start.
        g_apache = new molvane_test::Apache();
        ASSERT_TRUE(g_apache->Start()) << "Apache did not start";
    }
    void TearDown() override
    {
        delete g_apache;
        g_apache = nullptr;
        FreshRoot::TearDown();
    }
};

// Runs during static initialisation, before the tests are started. The framework takes ownership
// of the environment and deletes it; the variable exists only to carry the call.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new BindingEnvironment);

// Reads the port from the running server, so it can be used inside a test but not in a static
// initialiser.
std::u16string Url(const std::string& path)
{
    return Wide("http://127.0.0.1:" + std::to_string(g_apache->http()) + path);
}

// Gives each test a new object and a scratch directory. The process id in the directory's name
// keeps test programs running at the same time apart.
class Binding : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(CreateConveyorInstance(nullptr, IID_IConveyor, reinterpret_cast<void**>(&m_obj)), S_OK);
        m_dir = (std::filesystem::temp_directory_path() / ("molvane-binding-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override
    {
        // Null when creation failed in SetUp, since TearDown runs in that case too.
        if (m_obj) m_obj->Release();
        std::error_code ec;
        // The overload with an error code does not throw, so a failed cleanup cannot hide the
        // test's own result.
        std::filesystem::remove_all(m_dir, ec);
    }

    // Calls an operation by name, as a script does.
    HRESULT CallByName(const char16_t* name, Args& args, VARIANT* result, EXCEPINFO* ei = nullptr,
                       UINT* argErr = nullptr)
    {
        // GetIDsOfNames takes non-const strings, hence the cast.
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        DISPID id = 0;
        const HRESULT hr = m_obj->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
        // A failed name lookup is returned as it is, so the caller's HRESULT can come from either
        // of the two steps.
        if (FAILED(hr)) return hr;
        return m_obj->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, args.params(), result, ei,
                             argErr);
    }

    IConveyor* m_obj = nullptr;
    std::string m_dir;
};

// The ids are written out as numbers instead of being read from the type library, so a renumbered
// member fails here even if the library is consistent in itself.
TEST_F(Binding, NamesMapToTheMemberIdsWhateverTheirCase)
{
    const struct {
        const char16_t* name;
        DISPID id;
    } cases[] = {
        {u"downloadfile", 0x60020001}, {u"UPLOADFILE", 0x60020002},   {u"delete", 0x60020003},
        {u"CreateFolder", 0x60020004}, {u"ftpgetfile", 0x60020010},   {u"FtpPutFile", 0x60020011},
        {u"FTPDELETEFILE", 0x60020012}, {u"storepassword", 0x60020020}, {u"RetrievePassWord", 0x60020021},
    };
    for (const auto& c : cases) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(c.name)};
        DISPID id = 0;
        EXPECT_EQ(m_obj->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
        EXPECT_EQ(id, c.id);
    }
    // OnProgress belongs to the event interface, so the object itself must not know the name. The
    // id is preset to 0 to show that the failing call writes DISPID_UNKNOWN.
    LPOLESTR event[] = {const_cast<LPOLESTR>(u"OnProgress")};
    DISPID id = 0;
    EXPECT_EQ(m_obj->GetIDsOfNames(IID_NULL, event, 1, 0, &id), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(id, DISPID_UNKNOWN);
}

TEST_F(Binding, EveryOperationRunsLateBoundWithItsResultOrItsFailure)
{
    const std::string content = "late-bound content\n";
    if (!g_apache->Publish("/binding.txt", content)) FAIL() << "chmod or chown";
    const std::u16string local = Wide(m_dir + "/fetched.txt");

    struct Case {
        const char16_t* name;
        std::vector<std::u16string> args;
        VARTYPE resultType;       // VT_EMPTY: no result
        LONG status;              // for VT_INT
        const char16_t* text;     // for VT_BSTR, or the failure's description
    };
    const std::u16string file = Url("/binding.txt");
    const std::u16string upload = Url("/dav/binding-up.txt");
    const Case cases[] = {
        // Two arguments: userName and password are left out.
        {u"downloadFILE", {file, local}, VT_INT, 200, nullptr},
        {u"UploadFile", {upload, local}, VT_INT, 201, nullptr},
        {u"DELETE", {upload}, VT_INT, 204, nullptr},
        {u"createfolder", {Url("/dav/binding-col/")}, VT_INT, 201, nullptr},
        {u"Delete", {Url("/dav/nothing-here")}, VT_INT, 404, nullptr},
        {u"ftpgetfile", {u"", u""}, VT_ERROR, 0, u"The url and localPathname parameters must both be specified."},
        {u"FTPPUTFILE", {u"ftp://127.0.0.1/x", u""}, VT_ERROR, 0,
         u"The url and localPathname parameters must both be specified."},
        {u"FtpDeleteFile", {u""}, VT_ERROR, 0, u"The url parameter must be specified."},
        {u"storepassword", {u"http://store.example/", u"bob", u"s3cret"}, VT_EMPTY, 0, nullptr},
        {u"RETRIEVEPASSWORD", {u"http://store.example/any/path", u"bob"}, VT_BSTR, 0, u"s3cret"},
        {u"retrievepassword", {u"", u"bob"}, VT_ERROR, 0, u"The url and userName parameters must be specified."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
        Args args;
        for (const auto& a : c.args) args.Str(a.c_str());
        Variant result;
        EXCEPINFO ei{};
        const HRESULT hr = CallByName(c.name, args, &result.v, &ei);
        if (c.resultType == VT_ERROR) {
            ASSERT_EQ(hr, DISP_E_EXCEPTION);
            EXPECT_EQ(ei.scode, E_FAIL);
            ASSERT_NE(ei.bstrDescription, nullptr);
            EXPECT_EQ(std::u16string(ei.bstrDescription), c.text);
            ASSERT_NE(ei.bstrSource, nullptr);
            EXPECT_EQ(std::u16string(ei.bstrSource), u"Molvane.Conveyor.1");
            ClearExcepInfo(&ei);
            continue;
        }
        ASSERT_EQ(hr, S_OK) << (ei.bstrDescription ? std::string(ei.bstrDescription, ei.bstrDescription + SysStringLen(ei.bstrDescription)) : "");
        ASSERT_EQ(result.v.vt, c.resultType);
        if (c.resultType == VT_INT) {
            EXPECT_EQ(result.v.intVal, c.status);
        }
        if (c.resultType == VT_BSTR) {
            EXPECT_EQ(std::u16string(result.v.bstrVal), c.text);
        }
    }
    EXPECT_EQ(molvane_test::ReadAll(m_dir + "/fetched.txt"), content);
}

// DownloadFile takes two to four arguments and RetrievePassword takes two, so none, five and three
// are all refused by count. The placeholder strings are not valid URLs, and none of these calls
// may get as far as using them.
TEST_F(Binding, WrongCallsFailBeforeTheOperationRuns)
{
    Args none;
    Variant result;
    EXPECT_EQ(CallByName(u"DownloadFile", none, &result.v), DISP_E_BADPARAMCOUNT);
    Args five;
    five.Str(u"a").Str(u"b").Str(u"c").Str(u"d").Str(u"e");
    EXPECT_EQ(CallByName(u"DownloadFile", five, &result.v), DISP_E_BADPARAMCOUNT);
    Args three;
    three.Str(u"a").Str(u"b").Str(u"c");
    EXPECT_EQ(CallByName(u"RetrievePassword", three, &result.v), DISP_E_BADPARAMCOUNT);
    // An object where a string belongs: the argument is named by its index.
    VARIANT object;
    VariantInit(&object);
    object.vt = VT_DISPATCH;
    object.pdispVal = m_obj;
    // A VT_DISPATCH variant owns a reference to its object, so one is added for it.
    m_obj->AddRef();
    Args mismatch;
    mismatch.Str(u"http://127.0.0.1/").Raw(object);
    // Starts at 99 so that the expected 0 must have been written by the call. Arguments are passed
    // last first: of the two here, the second one, which holds the object, has index 0.
    UINT argErr = 99;
    EXPECT_EQ(CallByName(u"DownloadFile", mismatch, &result.v, nullptr, &argErr), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argErr, 0u);
    EXPECT_EQ(result.v.vt, VT_EMPTY);
    // An id that no member has is refused as such, although the argument list is empty as well.
    EXPECT_EQ(m_obj->Invoke(0x60020099, IID_NULL, 0, DISPATCH_METHOD, none.params(), nullptr, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
}

TEST_F(Binding, TypeAndClassInformation)
{
    UINT count = 0;
    EXPECT_EQ(m_obj->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(m_obj->GetTypeInfoCount(nullptr), E_POINTER);
    EXPECT_EQ(m_obj->GetTypeInfo(0, 0, nullptr), E_POINTER);

    // Loaded once: every thread gets the same type information.
    std::vector<ITypeInfo*> seen(8, nullptr);
    std::vector<std::thread> threads;
    // Each thread writes only its own element, and the vector does not grow meanwhile, so the
    // references stay valid. The elements are read only after all threads have been joined.
    for (auto& s : seen) threads.emplace_back([&] { m_obj->GetTypeInfo(0, LOCALE_USER_DEFAULT, &s); });
    for (auto& t : threads) t.join();
    TYPEATTR* ta = nullptr;
    ASSERT_NE(seen[0], nullptr);
    ASSERT_EQ(seen[0]->GetTypeAttr(&ta), S_OK);
    EXPECT_EQ(ta->guid, IID_IConveyor);
    seen[0]->ReleaseTypeAttr(ta);
    // The pointers are equal, but each GetTypeInfo call added a reference, so each is released.
    for (ITypeInfo* s : seen) {
        EXPECT_EQ(s, seen[0]);
        if (s) s->Release();
    }

    IProvideClassInfo2* pci = nullptr;
    ASSERT_EQ(m_obj->QueryInterface(IID_IProvideClassInfo2, reinterpret_cast<void**>(&pci)), S_OK);
    ITypeInfo* cls = nullptr;
    ASSERT_EQ(pci->GetClassInfo(&cls), S_OK);
    ASSERT_EQ(cls->GetTypeAttr(&ta), S_OK);
    // The class information describes the coclass, unlike GetTypeInfo above, which describes the
    // interface.
    EXPECT_EQ(ta->typekind, TKIND_COCLASS);
    EXPECT_EQ(ta->guid, CLSID_Conveyor);
    cls->ReleaseTypeAttr(ta);
    cls->Release();
    EXPECT_EQ(pci->GetClassInfo(nullptr), E_POINTER);

    const struct {
        DWORD kind;
        HRESULT hr;
        const GUID* guid;
    } kinds[] = {{GUIDKIND_DEFAULT_SOURCE_DISP_IID, S_OK, &DIID__IConveyorEvents},
                 {2, E_INVALIDARG, &IID_NULL},
                 {0, E_INVALIDARG, &IID_NULL},
                 {0xFFFFFFFFu, E_INVALIDARG, &IID_NULL}};
    for (const auto& k : kinds) {
        GUID g;
        // Filled with a pattern so that a null GUID after a refused kind proves that the call
        // cleared the output.
        std::memset(&g, 0xAB, sizeof(g));
        EXPECT_EQ(pci->GetGUID(k.kind, &g), k.hr) << k.kind;
        EXPECT_EQ(g, *k.guid) << k.kind;
    }
    EXPECT_EQ(pci->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, nullptr), E_POINTER);
    pci->Release();
}

TEST(DescriptionAndHeader, AgreeSlotBySlot)
{
    const HeaderMethod header[] = {
        Describe(u"DownloadFile", &IConveyor::DownloadFile), Describe(u"UploadFile", &IConveyor::UploadFile),
        Describe(u"Delete", &IConveyor::Delete),             Describe(u"CreateFolder", &IConveyor::CreateFolder),
        Describe(u"FTPGetFile", &IConveyor::FTPGetFile),     Describe(u"FTPPutFile", &IConveyor::FTPPutFile),
        Describe(u"FTPDeleteFile", &IConveyor::FTPDeleteFile), Describe(u"StorePassword", &IConveyor::StorePassword),
        Describe(u"RetrievePassword", &IConveyor::RetrievePassword),
    };
    // Both the description file and the module's embedded copy.
    for (const std::u16string& source : {MolvaneDescription(), MolvaneModule()}) {
        SCOPED_TRACE(std::string(source.begin(), source.end()));
        ITypeLib* lib = nullptr;
        ASSERT_EQ(LoadTypeLib(source.c_str(), &lib), S_OK);
        TLIBATTR* attr = nullptr;
        ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
        EXPECT_EQ(attr->guid, LIBID_Molvane);
        lib->ReleaseTLibAttr(attr);
        ITypeInfo* info = nullptr;
        ASSERT_EQ(lib->GetTypeInfoOfGuid(IID_IConveyor, &info), S_OK);
        ExpectAgreesWithHeader(info, {std::begin(header), std::end(header)});
        ITypeInfo* events = nullptr;
        ASSERT_EQ(lib->GetTypeInfoOfGuid(DIID__IConveyorEvents, &events), S_OK);
        FUNCDESC* fd = nullptr;
        ASSERT_EQ(events->GetFuncDesc(0, &fd), S_OK);
        EXPECT_EQ(fd->memid, DISPID_OnProgress);
        events->ReleaseFuncDesc(fd);
        events->Release();
        ITypeInfo* cls = nullptr;
        EXPECT_EQ(lib->GetTypeInfoOfGuid(CLSID_Conveyor, &cls), S_OK);
        if (cls) cls->Release();
        info->Release();
        lib->Release();
    }
}

}  // namespace
