// Remote, the module's second class, bound as Conveyor is: its own type
// library (the module's type library 2, and res/MolvaneRemote.typelib.json)
// agreeing with the C++ header, late binding by name, class information,
// its own event interface and connection point, and creation rules.
#include <gtest/gtest.h>
#include <molvane/molvane.h>
#include <platform/typelib.h>

#include <cstring>

#include "event_recorder.h"
#include "header_methods.h"
#include "hosting/factory.h"
#include "registered_class.h"
#include "remote/entries.h"
#include "remote/entry.h"
#include "support.h"

using namespace automation_test;

namespace {

class RemoteEnvironment : public FreshRoot {
public:
    void SetUp() override
    {
        FreshRoot::SetUp();
        ASSERT_EQ(molvane_test::RegisterRemoteOf(MolvaneModule()), S_OK);
    }
};

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new RemoteEnvironment);

std::u16string RemoteDescription() { return Wide(SourceDir() + "/res/MolvaneRemote.typelib.json"); }

class RemoteBinding : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(CreateRemoteInstance(nullptr, IID_IRemote, reinterpret_cast<void**>(&m_obj)), S_OK);
    }
    void TearDown() override
    {
        if (m_obj) m_obj->Release();
    }
    IRemote* m_obj = nullptr;
};

TEST(RemoteDescriptionAndHeader, AgreeSlotBySlot)
{
    const std::vector<HeaderMethod> header = {
        Describe(u"DeletePassword", &IRemote::DeletePassword),
        Describe(u"Info", &IRemote::Info),
        Describe(u"List", &IRemote::List),
        Describe(u"Move", &IRemote::Move),
        Describe(u"Copy", &IRemote::Copy),
        Describe(u"MakeFolder", &IRemote::MakeFolder),
        Describe(u"RemoveFolder", &IRemote::RemoveFolder),
        Describe(u"ResumeDownload", &IRemote::ResumeDownload),
        Describe(u"ListPasswords", &IRemote::ListPasswords),
    };
    const std::vector<HeaderMethod> entries = {
        Describe(u"Count", &IRemoteEntries::get_Count),
        Describe(u"Item", &IRemoteEntries::Item),
        Describe(u"_NewEnum", &IRemoteEntries::get__NewEnum),
    };
    const std::vector<HeaderMethod> entry = {
        Describe(u"Name", &IRemoteEntry::get_Name),         Describe(u"Exists", &IRemoteEntry::get_Exists),
        Describe(u"IsFolder", &IRemoteEntry::get_IsFolder), Describe(u"Size", &IRemoteEntry::get_Size),
        Describe(u"Modified", &IRemoteEntry::get_Modified), Describe(u"ETag", &IRemoteEntry::get_ETag),
    };
    const std::vector<HeaderMethod> stored = {
        Describe(u"Host", &IStoredPassword::get_Host),
        Describe(u"UserName", &IStoredPassword::get_UserName),
    };
    for (const std::u16string& source : {RemoteDescription(), MolvaneModule() + u"/2"}) {
        SCOPED_TRACE(std::string(source.begin(), source.end()));
        ITypeLib* lib = nullptr;
        ASSERT_EQ(LoadTypeLib(source.c_str(), &lib), S_OK);
        TLIBATTR* attr = nullptr;
        ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
        EXPECT_EQ(attr->guid, LIBID_MolvaneRemote);
        EXPECT_EQ(attr->wMajorVerNum, 1);
        EXPECT_EQ(attr->wMinorVerNum, 0);
        lib->ReleaseTLibAttr(attr);
        ITypeInfo* info = nullptr;
        ASSERT_EQ(lib->GetTypeInfoOfGuid(IID_IRemote, &info), S_OK);
        ExpectAgreesWithHeader(info, header);
        info->Release();
        ASSERT_EQ(lib->GetTypeInfoOfGuid(IID_IRemoteEntries, &info), S_OK);
        ExpectAgreesWithHeader(info, entries);
        FUNCDESC* newEnum = nullptr;
        ASSERT_EQ(info->GetFuncDesc(2, &newEnum), S_OK);
        EXPECT_EQ(newEnum->memid, DISPID_NEWENUM);
        EXPECT_EQ(newEnum->wFuncFlags, FUNCFLAG_FRESTRICTED | FUNCFLAG_FHIDDEN) << "not listed to callers";
        info->ReleaseFuncDesc(newEnum);
        info->Release();
        ASSERT_EQ(lib->GetTypeInfoOfGuid(IID_IStoredPassword, &info), S_OK);
        ExpectAgreesWithHeader(info, stored);
        info->Release();
        ASSERT_EQ(lib->GetTypeInfoOfGuid(IID_IRemoteEntry, &info), S_OK);
        ExpectAgreesWithHeader(info, entry);
        // Its members are read-only properties.
        for (UINT i = 0; i < entry.size(); ++i) {
            FUNCDESC* fd = nullptr;
            ASSERT_EQ(info->GetFuncDesc(i, &fd), S_OK);
            EXPECT_EQ(fd->invkind, INVOKE_PROPERTYGET) << i;
            info->ReleaseFuncDesc(fd);
        }
        info->Release();
        ITypeInfo* events = nullptr;
        ASSERT_EQ(lib->GetTypeInfoOfGuid(DIID__IRemoteEvents, &events), S_OK);
        FUNCDESC* fd = nullptr;
        ASSERT_EQ(events->GetFuncDesc(0, &fd), S_OK);
        EXPECT_EQ(fd->memid, DISPID_OnProgress) << "the same member id as Conveyor's OnProgress";
        EXPECT_EQ(fd->cParams, 3);
        events->ReleaseFuncDesc(fd);
        events->Release();
        ITypeInfo* cls = nullptr;
        EXPECT_EQ(lib->GetTypeInfoOfGuid(CLSID_Remote, &cls), S_OK);
        if (cls) cls->Release();
        EXPECT_EQ(lib->GetTypeInfoOfGuid(IID_IConveyor, &cls), TYPE_E_ELEMENTNOTFOUND) << "Conveyor's stays apart";
        lib->Release();
    }
}

// A module's further type libraries are reached as "<module>/<N>"; nothing
// else with a number at its end is read as one.
TEST(NumberedTypeLibrary, OnlyAModuleResourceByItsNumber)
{
    const std::u16string module = MolvaneModule();
    const struct {
        std::u16string path;
        const GUID* lib;  // null: the load fails
    } cases[] = {
        {module + u"/1", &LIBID_Molvane},
        {module + u"/2", &LIBID_MolvaneRemote},
        {module + u"/3", nullptr},
        {module + u"/x", nullptr},
        {module + u"/", nullptr},
        {module + u"/1234567", nullptr},
        {RemoteDescription() + u"/2", nullptr},
        {Wide(SourceDir()) + u"/no-such-module.so/2", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
        ITypeLib* lib = nullptr;
        const HRESULT hr = LoadTypeLib(c.path.c_str(), &lib);
        if (!c.lib) {
            EXPECT_EQ(hr, TYPE_E_CANTLOADLIBRARY);
            EXPECT_EQ(lib, nullptr);
            continue;
        }
        ASSERT_EQ(hr, S_OK);
        TLIBATTR* attr = nullptr;
        ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
        EXPECT_EQ(attr->guid, *c.lib);
        lib->ReleaseTLibAttr(attr);
        lib->Release();
    }
}

TEST_F(RemoteBinding, NamesTypeAndClassInformation)
{
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"DELETEpassword")};
    DISPID id = 0;
    EXPECT_EQ(m_obj->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    EXPECT_EQ(id, 0x60020040);
    names[0] = const_cast<LPOLESTR>(u"DownloadFile");
    EXPECT_EQ(m_obj->GetIDsOfNames(IID_NULL, names, 1, 0, &id), DISP_E_UNKNOWNNAME) << "Conveyor's, not Remote's";

    ITypeInfo* info = nullptr;
    ASSERT_EQ(m_obj->GetTypeInfo(0, 0, &info), S_OK);
    TYPEATTR* ta = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&ta), S_OK);
    EXPECT_EQ(ta->guid, IID_IRemote);
    EXPECT_EQ(ta->wTypeFlags, 0x1140) << "dual, oleautomation, dispatchable";
    info->ReleaseTypeAttr(ta);
    info->Release();
    EXPECT_EQ(m_obj->GetTypeInfo(1, 0, &info), DISP_E_BADINDEX);

    IProvideClassInfo2* pci = nullptr;
    ASSERT_EQ(m_obj->QueryInterface(IID_IProvideClassInfo2, reinterpret_cast<void**>(&pci)), S_OK);
    ITypeInfo* cls = nullptr;
    ASSERT_EQ(pci->GetClassInfo(&cls), S_OK);
    ASSERT_EQ(cls->GetTypeAttr(&ta), S_OK);
    EXPECT_EQ(ta->typekind, TKIND_COCLASS);
    EXPECT_EQ(ta->guid, CLSID_Remote);
    cls->ReleaseTypeAttr(ta);
    cls->Release();
    GUID g;
    EXPECT_EQ(pci->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &g), S_OK);
    EXPECT_EQ(g, DIID__IRemoteEvents);
    std::memset(&g, 0xAB, sizeof(g));
    EXPECT_EQ(pci->GetGUID(2, &g), E_INVALIDARG);
    EXPECT_EQ(g, IID_NULL);
    pci->Release();

    // The object's interfaces: Conveyor's are not among them.
    void* p = nullptr;
    EXPECT_EQ(m_obj->QueryInterface(IID_IConveyor, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    IUnknown* a = nullptr;
    IUnknown* b = nullptr;
    ASSERT_EQ(m_obj->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a)), S_OK);
    ASSERT_EQ(m_obj->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&b)), S_OK);
    EXPECT_EQ(a, static_cast<IUnknown*>(m_obj)) << "its identity is its IRemote";
    EXPECT_EQ(b, static_cast<IUnknown*>(m_obj));
    a->Release();
    b->Release();
}

// An entry's members are properties: read with DISPATCH_PROPERTYGET, not
// called as methods; Info's failure gives no entry.
TEST_F(RemoteBinding, InfoGivesAnEntryOfProperties)
{
    IDispatch* entry = nullptr;
    ASSERT_EQ(CreateRemoteEntry({u"a b.txt", true, false, 5000000000LL, u"2027-01-04T10:00:00Z", u"\"e1\""}, &entry),
              S_OK);
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"size")};
    DISPID id = 0;
    ASSERT_EQ(entry->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    Variant v;
    ASSERT_EQ(entry->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &v.v, nullptr, nullptr), S_OK);
    EXPECT_EQ(v.v.vt, VT_I8);
    EXPECT_EQ(v.v.llVal, 5000000000LL) << "beyond 32 bits";
    Variant called;
    EXPECT_EQ(entry->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &none, &called.v, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
    IRemoteEntry* early = nullptr;
    ASSERT_EQ(entry->QueryInterface(IID_IRemoteEntry, reinterpret_cast<void**>(&early)), S_OK);
    VARIANT_BOOL exists = 0;
    EXPECT_EQ(early->get_Exists(&exists), S_OK);
    EXPECT_EQ(exists, VARIANT_TRUE);
    Bstr modified;
    EXPECT_EQ(early->get_Modified(modified.out()), S_OK);
    EXPECT_EQ(modified.str(), u"2027-01-04T10:00:00Z");
    EXPECT_EQ(early->get_Name(nullptr), E_POINTER);
    early->Release();
    EXPECT_EQ(entry->Release(), 0u);

    EXPECT_EQ(m_obj->Info(nullptr, nullptr, nullptr, nullptr), E_POINTER);
    entry = reinterpret_cast<IDispatch*>(1);
    EXPECT_EQ(m_obj->Info(nullptr, nullptr, nullptr, &entry), E_FAIL);
    EXPECT_EQ(entry, nullptr);
    Bstr url(u"http://127.0.0.1:1/x");
    EXPECT_EQ(m_obj->Info(url.get(), nullptr, nullptr, &entry), E_FAIL) << "nothing listens there";
    EXPECT_EQ(entry, nullptr) << "no entry for a failure";
}

// A listing: Count, Item and an enumerator that hands the entries out in
// order, in steps of any size, again after Reset and from a Clone.
TEST(RemoteEntries, CountItemAndEnumeration)
{
    RemoteEntryList list;
    for (int i = 0; i < 5; ++i) {
        RemoteEntryData e;
        e.name = u"e" + std::u16string(1, static_cast<char16_t>(u'0' + i));
        e.exists = true;
        list.push_back(std::move(e));
    }
    IDispatch* d = nullptr;
    ASSERT_EQ(CreateRemoteEntries(std::move(list), &d), S_OK);
    IRemoteEntries* entries = nullptr;
    ASSERT_EQ(d->QueryInterface(IID_IRemoteEntries, reinterpret_cast<void**>(&entries)), S_OK);
    int count = 0;
    EXPECT_EQ(entries->get_Count(&count), S_OK);
    EXPECT_EQ(count, 5);
    IDispatch* item = nullptr;
    EXPECT_EQ(entries->Item(5, &item), E_INVALIDARG);
    EXPECT_EQ(entries->Item(-1, &item), E_INVALIDARG);
    EXPECT_EQ(item, nullptr);

    auto name = [](const VARIANT& v) {
        IRemoteEntry* e = nullptr;
        EXPECT_EQ(v.vt, VT_DISPATCH);
        if (v.vt != VT_DISPATCH || FAILED(v.pdispVal->QueryInterface(IID_IRemoteEntry, reinterpret_cast<void**>(&e))))
            return std::u16string();
        Bstr n;
        e->get_Name(n.out());
        e->Release();
        return n.str();
    };
    IUnknown* unknown = nullptr;
    ASSERT_EQ(entries->get__NewEnum(&unknown), S_OK);
    IEnumVARIANT* items = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&items)), S_OK);
    unknown->Release();
    VARIANT got[3];
    ULONG fetched = 0;
    ASSERT_EQ(items->Next(2, got, &fetched), S_OK);
    EXPECT_EQ(fetched, 2u);
    EXPECT_EQ(name(got[0]), u"e0");
    EXPECT_EQ(name(got[1]), u"e1");
    for (int i = 0; i < 2; ++i) VariantClear(&got[i]);
    EXPECT_EQ(items->Skip(1), S_OK);
    IEnumVARIANT* clone = nullptr;
    ASSERT_EQ(items->Clone(&clone), S_OK);
    ASSERT_EQ(items->Next(3, got, &fetched), S_FALSE) << "fewer were left";
    EXPECT_EQ(fetched, 2u);
    EXPECT_EQ(name(got[0]), u"e3");
    EXPECT_EQ(name(got[1]), u"e4");
    for (int i = 0; i < 2; ++i) VariantClear(&got[i]);
    EXPECT_EQ(items->Next(1, got, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    ASSERT_EQ(clone->Next(1, got, nullptr), S_OK) << "the clone goes on where it was made";
    EXPECT_EQ(name(got[0]), u"e3");
    VariantClear(&got[0]);
    EXPECT_EQ(items->Reset(), S_OK);
    ASSERT_EQ(items->Next(1, got, nullptr), S_OK);
    EXPECT_EQ(name(got[0]), u"e0");
    VariantClear(&got[0]);
    EXPECT_EQ(items->Next(2, got, nullptr), E_INVALIDARG) << "more than one needs a count";
    clone->Release();
    items->Release();
    entries->Release();
    EXPECT_EQ(d->Release(), 0u) << "the enumerators let go of the collection";
}

TEST_F(RemoteBinding, ItsOwnEventInterfaceOnly)
{
    IConnectionPointContainer* cpc = nullptr;
    ASSERT_EQ(m_obj->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc)), S_OK);
    IConnectionPoint* cp = nullptr;
    EXPECT_EQ(cpc->FindConnectionPoint(DIID__IConveyorEvents, &cp), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(cp, nullptr);
    ASSERT_EQ(cpc->FindConnectionPoint(DIID__IRemoteEvents, &cp), S_OK);
    IID iid{};
    EXPECT_EQ(cp->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, DIID__IRemoteEvents);

    // A listener of Conveyor's events cannot connect; one of Remote's can.
    molvane_test::EventRecorder conveyorListener;
    EXPECT_EQ(conveyorListener.Advise(*cp), 0u);
    EXPECT_EQ(conveyorListener.lastAdviseResult(), CONNECT_E_CANNOTCONNECT);
    molvane_test::EventRecorder remoteListener;
    remoteListener.setEventInterface(DIID__IRemoteEvents);
    EXPECT_NE(remoteListener.Advise(*cp), 0u);
    remoteListener.Unadvise();
    EXPECT_EQ(remoteListener.refs(), 0);
    EXPECT_EQ(conveyorListener.refs(), 0);
    cp->Release();
    cpc->Release();
}

TEST(RemoteCreation, AggregationOnlyThroughIUnknown)
{
    IUnknown* outer = nullptr;
    ASSERT_EQ(CreateRemoteInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&outer)), S_OK);
    void* p = nullptr;
    EXPECT_EQ(CreateRemoteInstance(outer, IID_IRemote, &p), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(p, nullptr);
    IUnknown* inner = nullptr;
    ASSERT_EQ(CreateRemoteInstance(outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
    IRemote* remote = nullptr;
    ASSERT_EQ(inner->QueryInterface(IID_IRemote, reinterpret_cast<void**>(&remote)), S_OK);
    IUnknown* identity = nullptr;
    ASSERT_EQ(remote->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity, outer) << "the aggregated object's faces answer for the outer object";
    identity->Release();
    remote->Release();
    inner->Release();
    EXPECT_EQ(CreateRemoteInstance(nullptr, IID_IRemote, nullptr), E_POINTER);
    outer->Release();
}

}  // namespace
