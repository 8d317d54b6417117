// Without a registered type library, late binding fails with the lookup's
// failure while the table of methods and the connection point still work,
// and the failure is not remembered: registering later makes it work.
#include <gtest/gtest.h>
#include <molvane/molvane.h>
#include <platform/typelib.h>

#include "hosting/factory.h"
#include "support.h"

using namespace automation_test;

namespace {

[[maybe_unused]] auto* const g_root = ::testing::AddGlobalTestEnvironment(new FreshRoot);

TEST(Unregistered, LateBindingFailsWhileTheTableOfMethodsWorks)
{
    IConveyor* obj = nullptr;
    ASSERT_EQ(CreateConveyorInstance(nullptr, IID_IConveyor, reinterpret_cast<void**>(&obj)), S_OK);

    ITypeInfo* info = reinterpret_cast<ITypeInfo*>(1);
    EXPECT_EQ(obj->GetTypeInfo(0, 0, &info), TYPE_E_LIBNOTREGISTERED);
    EXPECT_EQ(info, nullptr);
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"DownloadFile")};
    DISPID id = 0;
    EXPECT_EQ(obj->GetIDsOfNames(IID_NULL, names, 1, 0, &id), TYPE_E_LIBNOTREGISTERED);
    Args args;
    args.Str(u"").Str(u"");
    EXPECT_EQ(obj->Invoke(0x60020001, IID_NULL, 0, DISPATCH_METHOD, args.params(), nullptr, nullptr, nullptr),
              TYPE_E_LIBNOTREGISTERED);
    IProvideClassInfo* pci = nullptr;
    ASSERT_EQ(obj->QueryInterface(IID_IProvideClassInfo, reinterpret_cast<void**>(&pci)), S_OK);
    ITypeInfo* cls = reinterpret_cast<ITypeInfo*>(1);
    EXPECT_EQ(pci->GetClassInfo(&cls), TYPE_E_LIBNOTREGISTERED);
    EXPECT_EQ(cls, nullptr);

    // The table of methods and the connection point need no type library.
    Bstr empty(u"");
    int status = 0;
    EXPECT_EQ(obj->DownloadFile(empty.get(), empty.get(), nullptr, nullptr, &status), E_FAIL);
    IErrorInfo* error = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &error), S_OK);
    Bstr description;
    error->GetDescription(description.out());
    EXPECT_EQ(description.str(), u"The url and localPathname parameters must both be specified.");
    error->Release();
    IConnectionPointContainer* cpc = nullptr;
    ASSERT_EQ(obj->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc)), S_OK);
    IConnectionPoint* cp = nullptr;
    EXPECT_EQ(cpc->FindConnectionPoint(DIID__IConveyorEvents, &cp), S_OK);
    if (cp) cp->Release();
    cpc->Release();

    // Registered now, the next call loads it.
    ITypeLib* lib = nullptr;
    ASSERT_EQ(LoadTypeLib(MolvaneDescription().c_str(), &lib), S_OK);
    ASSERT_EQ(RegisterTypeLib(lib, MolvaneDescription().c_str(), nullptr), S_OK);
    lib->Release();
    EXPECT_EQ(obj->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    EXPECT_EQ(id, 0x60020001);
    EXPECT_EQ(pci->GetClassInfo(&cls), S_OK);
    if (cls) cls->Release();
    EXCEPINFO ei{};
    EXPECT_EQ(obj->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, args.params(), nullptr, &ei, nullptr), DISP_E_EXCEPTION);
    ClearExcepInfo(&ei);
    pci->Release();
    obj->Release();
}

}  // namespace
