// The type library loader and ITypeLib/ITypeInfo over Molvane's own
// description: its published content, names looked up blind to case, and
// the descriptions the loader refuses.
#include <gtest/gtest.h>
#include <molvane/molvane.h>
#include <platform/typelib.h>

#include <unistd.h>

#include <fstream>
#include <vector>

#include "support.h"

using namespace automation_test;

namespace {

// Loads type descriptions through LoadTypeLib and compares what ITypeLib and ITypeInfo report with
// tables written out here. Most tests start from LoadMolvane, which returns null after a failed
// load, so they assert on the pointer before using it. They then fetch a type by index or GUID,
// hand each TYPEATTR, FUNCDESC or VARDESC back to the ITypeInfo that issued it, and release the
// infos before the library. The refusal test works on edited copies of the smaller thing
// description instead, written one after another to a single temporary file.
ITypeLib* LoadMolvane()
{
    ITypeLib* lib = nullptr;
    EXPECT_EQ(LoadTypeLib(MolvaneDescription().c_str(), &lib), S_OK);
    return lib;
}

std::u16string Doc(ITypeInfo* info, MEMBERID id, std::u16string* name = nullptr)
{
    Bstr n, d;
    EXPECT_EQ(info->GetDocumentation(id, n.out(), d.out(), nullptr, nullptr), S_OK);
    if (name) *name = n.str();
    return d.get() ? d.str() : u"<none>";
}

// One row per type index. A null name marks an unnamed enumeration and a null guid a type without
// a GUID to compare; both checks are then skipped, while the kind, flags and doc are compared for
// every row.
struct Expected {
    TYPEKIND kind;
    const char16_t* name;
    WORD flags;
    const char16_t* doc;
    const GUID* guid;
};

TEST(TypeLibrary, PublishesTheLibraryAttributesAndSevenTypesInOrder)
{
    ITypeLib* lib = LoadMolvane();
    ASSERT_NE(lib, nullptr);
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
    EXPECT_EQ(attr->guid, LIBID_Molvane);
    EXPECT_EQ(attr->wMajorVerNum, 1);
    EXPECT_EQ(attr->wMinorVerNum, 1);
    EXPECT_EQ(attr->lcid, 0u);
    EXPECT_EQ(attr->syskind, SYS_WIN32);
    lib->ReleaseTLibAttr(attr);

    Bstr name, doc, help;
    // Starts at a value other than the expected 0, so the check below proves that the call wrote
    // it.
    DWORD context = 99;
    ASSERT_EQ(lib->GetDocumentation(-1, name.out(), doc.out(), &context, help.out()), S_OK);
    EXPECT_EQ(name.str(), u"Molvane");
    EXPECT_EQ(doc.str(), u"Molvane 1.1 Type Library");
    // An absent help file comes back as a null BSTR, not as an empty string.
    EXPECT_EQ(help.get(), nullptr);
    EXPECT_EQ(context, 0u);

    const Expected expected[] = {
        {TKIND_ALIAS, u"ProgressCodes", 0, u"<none>", nullptr},
        {TKIND_ENUM, nullptr, 0, u"<none>", nullptr},
        {TKIND_ALIAS, u"HttpStatusCodes", 0, u"<none>", nullptr},
        {TKIND_ENUM, nullptr, 0, u"<none>", nullptr},
        {TKIND_DISPATCH, u"IConveyor", 0x1140, u"IConveyor Interface", &IID_IConveyor},
        {TKIND_DISPATCH, u"_IConveyorEvents", 0x1000, u"_IConveyorEvents Interface", &DIID__IConveyorEvents},
        {TKIND_COCLASS, u"Conveyor", 0x2, u"Conveyor Class", &CLSID_Conveyor},
    };
    // An assertion and not an expectation, because the loop below indexes both the library and the
    // table up to this count.
    ASSERT_EQ(lib->GetTypeInfoCount(), 7u);
    for (UINT i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        ITypeInfo* info = nullptr;
        ASSERT_EQ(lib->GetTypeInfo(i, &info), S_OK);
        TYPEATTR* ta = nullptr;
        ASSERT_EQ(info->GetTypeAttr(&ta), S_OK);
        EXPECT_EQ(ta->typekind, expected[i].kind);
        EXPECT_EQ(ta->wTypeFlags, expected[i].flags);
        // The types report version 0.0 of their own; the 1.1 checked above belongs to the library
        // alone.
        EXPECT_EQ(ta->wMajorVerNum, 0);
        EXPECT_EQ(ta->wMinorVerNum, 0);
        if (expected[i].guid) {
            EXPECT_EQ(ta->guid, *expected[i].guid);
        }
        if (ta->typekind == TKIND_ALIAS) {
            // Each alias names the unnamed enumeration right after it.
            EXPECT_EQ(ta->tdescAlias.vt, VT_USERDEFINED);
            // The reference handle is compared directly with a type index: the alias at 0 must
            // hold 1, and the alias at 2 must hold 3.
            EXPECT_EQ(ta->tdescAlias.hreftype, i + 1);
        }
        TYPEKIND kind;
        // The library's shortcut for the kind must agree with the one in the TYPEATTR.
        EXPECT_EQ(lib->GetTypeInfoType(i, &kind), S_OK);
        EXPECT_EQ(kind, expected[i].kind);
        std::u16string typeName;
        EXPECT_EQ(Doc(info, MEMBERID_NIL, &typeName), expected[i].doc);
        if (expected[i].name) {
            EXPECT_EQ(typeName, expected[i].name);
        }
        // Given back only here, since the alias checks above still read from it.
        info->ReleaseTypeAttr(ta);
        info->Release();
    }
    // The last valid index is 6, so 7 is the first one past the end. The pointer starts out as a
    // non-null dummy to show that a failing call resets it to null.
    ITypeInfo* none = reinterpret_cast<ITypeInfo*>(1);
    EXPECT_EQ(lib->GetTypeInfo(7, &none), TYPE_E_ELEMENTNOTFOUND);
    EXPECT_EQ(none, nullptr);
    lib->Release();
}

// The two enumerations are unnamed, so they are fetched by their positions 1 and 3 in the library.
// Each table lists the constants in ascending order of value, which must also be the order of the
// variable indices.
TEST(TypeLibrary, EnumerationsHoldTheirConstantsAscendingWithConsecutiveIds)
{
    ITypeLib* lib = LoadMolvane();
    ASSERT_NE(lib, nullptr);
    struct Case {
        UINT index;
        std::vector<std::pair<std::u16string, LONG>> constants;
    };
    const Case cases[] = {
        {1, {{u"cnvConnecting", 1}, {u"cnvSendingRequest", 2}, {u"cnvTransferring", 3}, {u"cnvComplete", 4}}},
        {3, {{u"httpStatusContinue", 100},        {u"httpStatusSwitchProtocols", 101},
             {u"httpStatusOk", 200},              {u"httpStatusCreated", 201},
             {u"httpStatusAccepted", 202},        {u"httpStatusPartial", 203},
             {u"httpStatusNoContent", 204},       {u"httpStatusResetContent", 205},
             {u"httpStatusPartialContent", 206},  {u"httpStatusAmbiguous", 300},
             {u"httpStatusMoved", 301},           {u"httpStatusRedirect", 302},
             {u"httpStatusRedirectMethod", 303},  {u"httpStatusNotModified", 304},
             {u"httpStatusUseProxy", 305},        {u"httpStatusRedirectKeepVerb", 307},
             {u"httpStatusBadRequest", 400},      {u"httpStatusDenied", 401},
             {u"httpStatusPaymentReq", 402},      {u"httpStatusForbidden", 403},
             {u"httpStatusNotFound", 404},        {u"httpStatusBadMethod", 405},
             {u"httpStatusNoneAcceptable", 406},  {u"httpStatusProxyAuthReq", 407},
             {u"httpStatusRequestTimeout", 408},  {u"httpStatusConflict", 409},
             {u"httpStatusGone", 410},            {u"httpStatusLengthRequired", 411},
             {u"httpStatusPrecondFailed", 412},   {u"httpStatusRequestTooLarge", 413},
             {u"httpStatusUriTooLong", 414},      {u"httpStatusUnsupportedMedia", 415},
             {u"httpStatusServerError", 500},     {u"httpStatusNotSupported", 501},
             {u"httpStatusBadGateway", 502},      {u"httpStatusServiceUnavail", 503},
             {u"httpStatusGatewayTimeout", 504},  {u"httpStatusVersionNotSup", 505}}},
    };
    for (const Case& c : cases) {
        ITypeInfo* info = nullptr;
        ASSERT_EQ(lib->GetTypeInfo(c.index, &info), S_OK);
        TYPEATTR* ta = nullptr;
        ASSERT_EQ(info->GetTypeAttr(&ta), S_OK);
        // The loop below uses one index for both the table and GetVarDesc, so a differing count
        // has to end the test here.
        ASSERT_EQ(ta->cVars, c.constants.size());
        EXPECT_EQ(ta->cFuncs, 0);
        info->ReleaseTypeAttr(ta);
        for (UINT i = 0; i < c.constants.size(); ++i) {
            VARDESC* vd = nullptr;
            ASSERT_EQ(info->GetVarDesc(i, &vd), S_OK);
            // Ids count up from 0x40000000 within each enumeration: cnvComplete, at index 3, has
            // 0x40000003, and httpStatusContinue starts again at 0x40000000.
            EXPECT_EQ(vd->memid, static_cast<MEMBERID>(0x40000000 + i));
            EXPECT_EQ(vd->varkind, VAR_CONST);
            // The constant is declared as VT_INT, but the VARIANT that carries its value is a
            // VT_I4. That tag is asserted before lVal is read from the union.
            EXPECT_EQ(vd->elemdescVar.tdesc.vt, VT_INT);
            ASSERT_EQ(vd->lpvarValue->vt, VT_I4);
            EXPECT_EQ(vd->lpvarValue->lVal, c.constants[i].second);
            Bstr name;
            UINT got = 0;
            EXPECT_EQ(info->GetNames(vd->memid, name.out(), 1, &got), S_OK);
            EXPECT_EQ(got, 1u);
            EXPECT_EQ(name.str(), c.constants[i].first);
            info->ReleaseVarDesc(vd);
        }
        info->Release();
    }
    lib->Release();
}

// A pointer parameter is described by the type it points to: BSTR* is VT_BSTR with pointer set.
// The flags must match as a whole, so an extra bit fails as much as a missing one.
struct ParamExpect {
    const char16_t* name;
    VARTYPE vt;       // after one VT_PTR for pointers
    bool pointer;
    USHORT flags;
};

// The parameters stand in declaration order and include the trailing return value, so DownloadFile
// has five entries.
struct FuncExpect {
    const char16_t* name;
    MEMBERID id;
    std::vector<ParamExpect> params;
};

constexpr USHORT kIn = PARAMFLAG_FIN;
// An optional parameter here always has a default too. The FHASDEFAULT bit is what leads the
// member test to look into pparamdescex.
constexpr USHORT kOpt = PARAMFLAG_FIN | PARAMFLAG_FOPT | PARAMFLAG_FHASDEFAULT;
constexpr USHORT kRet = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;

// The expected members in the order of their function indices. The ids jump, from 0x60020004 to
// 0x60020010 for instance, so a position can't be worked out from an id. userName and password are
// optional except in the two password members, which spell out their own required entries. The
// tables are static, so the returned reference stays valid.
const std::vector<FuncExpect>& ConveyorFunctions()
{
    static const ParamExpect url{u"url", VT_BSTR, false, kIn}, local{u"localPathname", VT_BSTR, false, kIn},
        user{u"userName", VT_BSTR, false, kOpt}, pass{u"password", VT_BSTR, false, kOpt},
        status{u"pRetVal", VT_INT, true, kRet};
    static const std::vector<FuncExpect> functions = {
        {u"DownloadFile", 0x60020001, {url, local, user, pass, status}},
        {u"UploadFile", 0x60020002, {url, local, user, pass, status}},
        {u"Delete", 0x60020003, {url, user, pass, status}},
        {u"CreateFolder", 0x60020004, {url, user, pass, status}},
        {u"FTPGetFile", 0x60020010, {url, local, user, pass}},
        {u"FTPPutFile", 0x60020011, {url, local, user, pass}},
        {u"FTPDeleteFile", 0x60020012, {url, user, pass}},
        {u"StorePassword", 0x60020020, {url, {u"userName", VT_BSTR, false, kIn}, {u"password", VT_BSTR, false, kIn}}},
        {u"RetrievePassword", 0x60020021, {url, {u"userName", VT_BSTR, false, kIn}, {u"pRetVal", VT_BSTR, true, kRet}}},
    };
    return functions;
}

TEST(TypeLibrary, ConveyorMembersCarryTheirIdsParametersFlagsAndDefaults)
{
    ITypeLib* lib = LoadMolvane();
    ASSERT_NE(lib, nullptr);
    ITypeInfo* info = nullptr;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(IID_IConveyor, &info), S_OK);
    TYPEATTR* ta = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&ta), S_OK);
    // The table has nine entries as well; without this check a tenth function would go unnoticed,
    // as the loop below runs over the table.
    ASSERT_EQ(ta->cFuncs, 9);
    EXPECT_EQ(ta->cImplTypes, 1);
    info->ReleaseTypeAttr(ta);

    // It derives from IDispatch of the standard library.
    HREFTYPE base = 0;
    ASSERT_EQ(info->GetRefTypeOfImplType(0, &base), S_OK);
    ITypeInfo* dispatch = nullptr;
    // The handle only has meaning to the ITypeInfo that issued it, so info resolves it. The
    // variable ta is used again for the base, which is why the first attributes were given back
    // before.
    ASSERT_EQ(info->GetRefTypeInfo(base, &dispatch), S_OK);
    ASSERT_EQ(dispatch->GetTypeAttr(&ta), S_OK);
    EXPECT_EQ(ta->guid, IID_IDispatch);
    dispatch->ReleaseTypeAttr(ta);
    dispatch->Release();

    const auto& expected = ConveyorFunctions();
    for (UINT i = 0; i < expected.size(); ++i) {
        const FuncExpect& e = expected[i];
        // The name is narrowed one character at a time, which works because the member names are
        // plain ASCII.
        SCOPED_TRACE(std::string(e.name, e.name + std::char_traits<char16_t>::length(e.name)));
        FUNCDESC* fd = nullptr;
        ASSERT_EQ(info->GetFuncDesc(i, &fd), S_OK);
        EXPECT_EQ(fd->memid, e.id);
        EXPECT_EQ(fd->invkind, INVOKE_FUNC);
        EXPECT_EQ(fd->funckind, FUNC_PUREVIRTUAL);
        EXPECT_EQ(fd->wFuncFlags, 0);
        EXPECT_EQ(fd->elemdescFunc.tdesc.vt, VT_HRESULT);
        // Stays 0 even for DownloadFile with its two optional parameters; they are recognised by
        // their parameter flags alone.
        EXPECT_EQ(fd->cParamsOpt, 0);
        ASSERT_EQ(static_cast<std::size_t>(fd->cParams), e.params.size());
        // One slot more than there are parameters, because GetNames puts the function's own name
        // first: DownloadFile fills six, and parameter p is found at p + 1.
        std::vector<Bstr> names(e.params.size() + 1);
        std::vector<BSTR> raw(names.size());
        UINT got = 0;
        ASSERT_EQ(info->GetNames(e.id, raw.data(), static_cast<UINT>(raw.size()), &got), S_OK);
        ASSERT_EQ(got, raw.size());
        // Each returned BSTR moves into a Bstr, which owns it from then on; raw itself frees
        // nothing.
        for (std::size_t k = 0; k < raw.size(); ++k) *names[k].out() = raw[k];
        EXPECT_EQ(names[0].str(), e.name);
        for (std::size_t p = 0; p < e.params.size(); ++p) {
            const ELEMDESC& ed = fd->lprgelemdescParam[p];
            const ParamExpect& pe = e.params[p];
            EXPECT_EQ(names[p + 1].str(), pe.name);
            EXPECT_EQ(ed.paramdesc.wParamFlags, pe.flags) << p;
            const TYPEDESC* td = &ed.tdesc;
            if (pe.pointer) {
                ASSERT_EQ(td->vt, VT_PTR);
                // Steps over the one pointer level, so that the comparison below sees the type
                // pointed to: VT_INT for the int* of pRetVal.
                td = td->lptdesc;
            }
            EXPECT_EQ(td->vt, pe.vt) << p;
            if (pe.flags & PARAMFLAG_FHASDEFAULT) {
                ASSERT_NE(ed.paramdesc.pparamdescex, nullptr);
                EXPECT_EQ(ed.paramdesc.pparamdescex->varDefaultValue.vt, VT_BSTR);
                // SysStringLen gives 0 for a null BSTR as well, so a default held as null or as an
                // empty string passes.
                EXPECT_EQ(SysStringLen(ed.paramdesc.pparamdescex->varDefaultValue.bstrVal), 0u);
            }
        }
        EXPECT_EQ(Doc(info, e.id), u"<none>");
        info->ReleaseFuncDesc(fd);
    }
    info->Release();
    lib->Release();
}

// Covers the two halves of a connection: the event interface with its single checked member,
// OnProgress, and the class that lists both the interface it implements and the one it calls out
// through.
TEST(TypeLibrary, EventInterfaceAndClassDescribeTheConnection)
{
    ITypeLib* lib = LoadMolvane();
    ASSERT_NE(lib, nullptr);
    ITypeInfo* events = nullptr;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(DIID__IConveyorEvents, &events), S_OK);
    FUNCDESC* fd = nullptr;
    ASSERT_EQ(events->GetFuncDesc(0, &fd), S_OK);
    EXPECT_EQ(fd->memid, DISPID_OnProgress);
    // Unlike the IConveyor members, which are FUNC_PUREVIRTUAL and return HRESULT, an event is
    // reached through Invoke only and returns nothing.
    EXPECT_EQ(fd->funckind, FUNC_DISPATCH);
    EXPECT_EQ(fd->elemdescFunc.tdesc.vt, VT_VOID);
    ASSERT_EQ(fd->cParams, 3);
    // progressCode is a ProgressCodes, the alias at index 0; the counts are int.
    EXPECT_EQ(fd->lprgelemdescParam[0].tdesc.vt, VT_USERDEFINED);
    ITypeInfo* alias = nullptr;
    ASSERT_EQ(events->GetRefTypeInfo(fd->lprgelemdescParam[0].tdesc.hreftype, &alias), S_OK);
    std::u16string aliasName;
    Doc(alias, MEMBERID_NIL, &aliasName);
    EXPECT_EQ(aliasName, u"ProgressCodes");
    alias->Release();
    // Event parameters carry no flags at all, not even the "in" flag that the IConveyor parameters
    // have.
    for (int p = 0; p < 3; ++p) EXPECT_EQ(fd->lprgelemdescParam[p].paramdesc.wParamFlags, 0);
    EXPECT_EQ(fd->lprgelemdescParam[1].tdesc.vt, VT_INT);
    EXPECT_EQ(fd->lprgelemdescParam[2].tdesc.vt, VT_INT);
    events->ReleaseFuncDesc(fd);
    events->Release();

    ITypeInfo* cls = nullptr;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(CLSID_Conveyor, &cls), S_OK);
    TYPEATTR* ta = nullptr;
    ASSERT_EQ(cls->GetTypeAttr(&ta), S_OK);
    ASSERT_EQ(ta->cImplTypes, 2);
    cls->ReleaseTypeAttr(ta);
    // The order counts: index 0 is the default interface that callers use, index 1 the default
    // source interface that the class fires events on. FSOURCE is the only difference between
    // their flags.
    const struct {
        const GUID* iid;
        INT flags;
    } impls[] = {{&IID_IConveyor, IMPLTYPEFLAG_FDEFAULT},
                 {&DIID__IConveyorEvents, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}};
    for (UINT i = 0; i < 2; ++i) {
        // Set to -1 so that a call that leaves the flags unwritten can't match either expected
        // value.
        INT flags = -1;
        ASSERT_EQ(cls->GetImplTypeFlags(i, &flags), S_OK);
        EXPECT_EQ(flags, impls[i].flags);
        HREFTYPE ref;
        ASSERT_EQ(cls->GetRefTypeOfImplType(i, &ref), S_OK);
        ITypeInfo* itf = nullptr;
        ASSERT_EQ(cls->GetRefTypeInfo(ref, &itf), S_OK);
        ASSERT_EQ(itf->GetTypeAttr(&ta), S_OK);
        EXPECT_EQ(ta->guid, *impls[i].iid);
        itf->ReleaseTypeAttr(ta);
        itf->Release();
    }
    INT flags;
    // The class has two entries, so 2 is the first index past the end.
    EXPECT_EQ(cls->GetImplTypeFlags(2, &flags), TYPE_E_ELEMENTNOTFOUND);
    ITypeLib* containing = nullptr;
    UINT index = 0;
    ASSERT_EQ(cls->GetContainingTypeLib(&containing, &index), S_OK);
    // The very same library object is expected back, not a second one loaded from the file. It
    // comes with its own reference, released below, and index 6 is the class's place as the last
    // of seven types.
    EXPECT_EQ(containing, lib);
    EXPECT_EQ(index, 6u);
    containing->Release();
    cls->Release();
    lib->Release();
}

TEST(TypeLibrary, NamesAreFoundWhateverTheirCase)
{
    ITypeLib* lib = LoadMolvane();
    ASSERT_NE(lib, nullptr);
    ITypeInfo* info = nullptr;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(IID_IConveyor, &info), S_OK);
    // The first six differ from the declared spelling in case at most. The rest must fail:
    // OnProgress belongs to the event interface, and a name one letter short or one letter long
    // shows that whole names are compared.
    const struct {
        const char16_t* name;
        MEMBERID id;
        HRESULT hr;
    } cases[] = {
        {u"DownloadFile", 0x60020001, S_OK},      {u"downloadfile", 0x60020001, S_OK},
        {u"DOWNLOADFILE", 0x60020001, S_OK},      {u"dOwNlOaDfIlE", 0x60020001, S_OK},
        {u"ftpdeletefile", 0x60020012, S_OK},     {u"RetrievePASSWORD", 0x60020021, S_OK},
        {u"OnProgress", MEMBERID_NIL, DISP_E_UNKNOWNNAME},
        {u"DownloadFil", MEMBERID_NIL, DISP_E_UNKNOWNNAME},
        {u"DownloadFiles", MEMBERID_NIL, DISP_E_UNKNOWNNAME},
        {u"", MEMBERID_NIL, DISP_E_UNKNOWNNAME},
    };
    for (const auto& c : cases) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(c.name)};
        // The dummy value shows that a failed lookup writes MEMBERID_NIL instead of leaving the
        // variable alone.
        MEMBERID id = 12345;
        EXPECT_EQ(info->GetIDsOfNames(names, 1, &id), c.hr);
        EXPECT_EQ(id, c.id);
    }
    // Further names are the member's parameters, by position.
    LPOLESTR withParams[] = {const_cast<LPOLESTR>(u"uploadfile"), const_cast<LPOLESTR>(u"PASSWORD"),
                             const_cast<LPOLESTR>(u"nosuch"), const_cast<LPOLESTR>(u"url")};
    MEMBERID ids[4];
    // One unknown name fails the call as a whole, yet every slot is filled. The parameters of
    // UploadFile count from 0, as url, localPathname, userName and password, so PASSWORD gives 3.
    // The unknown name gives MEMBERID_NIL, and url after it is still resolved to 0.
    EXPECT_EQ(info->GetIDsOfNames(withParams, 4, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], 0x60020002);
    EXPECT_EQ(ids[1], 3);
    EXPECT_EQ(ids[2], MEMBERID_NIL);
    EXPECT_EQ(ids[3], 0);
    // A null name array and a count of zero are refused as bad arguments, not reported as unknown
    // names.
    EXPECT_EQ(info->GetIDsOfNames(nullptr, 1, ids), E_INVALIDARG);
    EXPECT_EQ(info->GetIDsOfNames(withParams, 0, ids), E_INVALIDARG);

    // A writable array is needed, because IsName replaces the text with the library's own
    // spelling. That fits in place, as only the case of the letters changes.
    OLECHAR buf[] = u"iconveyor";
    BOOL found = FALSE;
    EXPECT_EQ(lib->IsName(buf, 0, &found), S_OK);
    EXPECT_TRUE(found);
    EXPECT_EQ(std::u16string(buf), u"IConveyor");
    info->Release();
    lib->Release();
}

// Each case breaks a valid description in one way.
TEST(TypeLibrary, RefusesMalformedDescriptions)
{
    std::ifstream in(SourceDir() + "/tests/automation/thing.typelib.json");
    const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(good.empty());
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        const auto at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) s.replace(at, from.size(), to);
        return s;
    };
    const struct {
        const char* what;
        std::string text;
        HRESULT hr;
    } cases[] = {
        {"truncated", good.substr(0, good.size() / 2), TYPE_E_INVDATAREAD},
        {"empty", "", TYPE_E_INVDATAREAD},
        {"not an object", "[]", TYPE_E_INVDATAREAD},
        {"other format", replaced("molvane-typelib-1", "molvane-typelib-2"), TYPE_E_UNSUPFORMAT},
        {"trailing text", good + "x", TYPE_E_INVDATAREAD},
        {"duplicate key", replaced("\"lcid\": 0,", "\"lcid\": 0, \"lcid\": 1,"), TYPE_E_INVDATAREAD},
        {"unknown key", replaced("\"lcid\": 0,", "\"lcid\": 0, \"colour\": 1,"), TYPE_E_INVDATAREAD},
        {"bad guid", replaced("{6F1F4E0A-3C55-4C1B-9D5E-2B7A9C0D1E21}", "{6F1F4E0A-3C55-4C1B-9D5E-2B7A9C0D1E2}"), TYPE_E_INVDATAREAD},
        {"bad version", replaced("\"2.3\"", "\"2.3.4\""), TYPE_E_INVDATAREAD},
        {"dangling alias", replaced("\"aliasOf\": \"__ColourEnum\"", "\"aliasOf\": \"__Nothing\""), TYPE_E_INVDATAREAD},
        {"alias of itself", replaced("\"aliasOf\": \"__ColourEnum\"", "\"aliasOf\": \"Colour\""), TYPE_E_INVDATAREAD},
        {"unknown type", replaced("\"type\": \"short\"", "\"type\": \"shorty\""), TYPE_E_INVDATAREAD},
        {"retval not last", replaced("\"name\": \"pRetVal\", \"type\": \"BSTR*\", \"flags\": [\"out\", \"retval\"]}]",
                                     "\"name\": \"pRetVal\", \"type\": \"BSTR*\", \"flags\": [\"out\", \"retval\"]}, {\"name\": \"z\", \"type\": \"int\", \"flags\": [\"in\"]}]"), TYPE_E_INVDATAREAD},
        {"retval by value", replaced("\"type\": \"BSTR*\", \"flags\": [\"out\", \"retval\"]", "\"type\": \"BSTR\", \"flags\": [\"out\", \"retval\"]"), TYPE_E_INVDATAREAD},
        {"required after optional", replaced("{\"name\": \"third\", \"type\": \"BSTR\", \"flags\": [\"in\", \"optional\"]}",
                                             "{\"name\": \"third\", \"type\": \"BSTR\", \"flags\": [\"in\"]}"), TYPE_E_INVDATAREAD},
        {"id used twice", replaced("\"id\": \"0x60020011\"", "\"id\": \"0x60020010\""), TYPE_E_INVDATAREAD},
        {"name used twice, other case", replaced("\"name\": \"Twice\"", "\"name\": \"SUM\""), TYPE_E_INVDATAREAD},
        {"parameter named twice", replaced("\"name\": \"b\"", "\"name\": \"A\""), TYPE_E_INVDATAREAD},
        {"dual function without HRESULT", replaced("\"name\": \"Fail\", \"id\": \"0x60020012\", \"returns\": \"HRESULT\"",
                                                   "\"name\": \"Fail\", \"id\": \"0x60020012\", \"returns\": \"void\""), TYPE_E_INVDATAREAD},
        {"unknown flag", replaced("\"cancreate\"", "\"can-create\""), TYPE_E_INVDATAREAD},
        {"unknown invoke kind", replaced("\"name\": \"Twice\", \"id\": \"0x60020011\",",
                                         "\"name\": \"Twice\", \"id\": \"0x60020011\", \"invoke\": \"propput\","),
         TYPE_E_INVDATAREAD},
        {"default of the wrong type", replaced("\"default\": \"-\"", "\"default\": 5"), TYPE_E_INVDATAREAD},
        {"not a name", replaced("\"name\": \"Sum\"", "\"name\": \"Su m\""), TYPE_E_INVDATAREAD},
        {"class implementing an alias", replaced("{\"type\": \"IThing\", \"flags\": [\"default\"]}", "{\"type\": \"Colour\", \"flags\": [\"default\"]}"), TYPE_E_INVDATAREAD},
        {"unimported library", replaced("\"imports\": [\"stdole2.tlb\"],", ""), TYPE_E_INVDATAREAD},
        {"fraction", replaced("\"value\": 1}", "\"value\": 1.5}"), TYPE_E_INVDATAREAD},
        {"deep nesting", std::string(200, '[') + std::string(200, ']'), TYPE_E_INVDATAREAD},
        {"bad escape", replaced("\"doc\": \"A thing\"", "\"doc\": \"A \\q thing\""), TYPE_E_INVDATAREAD},
        {"lone surrogate", replaced("\"doc\": \"A thing\"", "\"doc\": \"A \\ud800 thing\""), TYPE_E_INVDATAREAD},
    };
    const std::string path = (std::filesystem::temp_directory_path() / ("molvane-bad-" + std::to_string(::getpid()) + ".tlb")).string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << c.text;
        }
        ITypeLib* lib = reinterpret_cast<ITypeLib*>(1);
        EXPECT_EQ(LoadTypeLib(Wide(path).c_str(), &lib), c.hr);
        EXPECT_EQ(lib, nullptr);
    }
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << good;
    }
    ITypeLib* lib = nullptr;
    EXPECT_EQ(LoadTypeLib(Wide(path).c_str(), &lib), S_OK);
    if (lib) lib->Release();
    std::filesystem::remove(path);

    EXPECT_EQ(LoadTypeLib(u"/nonexistent/Molvane.tlb", &lib), TYPE_E_CANTLOADLIBRARY);
    EXPECT_EQ(LoadTypeLib(Wide(std::filesystem::temp_directory_path().string()).c_str(), &lib), TYPE_E_CANTLOADLIBRARY);
    EXPECT_EQ(LoadTypeLib(nullptr, &lib), E_INVALIDARG);
    EXPECT_EQ(LoadTypeLib(MolvaneDescription().c_str(), nullptr), E_INVALIDARG);
}

}  // namespace
