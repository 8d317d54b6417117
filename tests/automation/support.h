// Helpers of the automation tests: a fresh machine state per program, owned
// automation strings and variants, and the test description files.
#pragma once

#include <gtest/gtest.h>
#include <platform/typelib.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "com_strings.h"
#include "platform_root.h"

namespace automation_test {

// Locates the description files and the module the tests load, and builds the VARIANTs and
// DISPPARAMS for Invoke calls. An environment variable wins over the path compiled in as a macro,
// so a built test can run against another tree. Args gathers arguments by chained calls, owns them
// and lends them out through params(), while Variant holds a single value. Both clear what they
// hold when they go out of scope.
inline std::string SourceDir()
{
    const char* s = std::getenv("MOLVANE_SOURCE_DIR");
    return s ? s : MOLVANE_SOURCE_DIR;
}

inline std::string BinaryDir()
{
    const char* s = std::getenv("MOLVANE_BINARY_DIR");
    return s ? s : MOLVANE_BINARY_DIR;
}

using molvane_test::Bstr;
using molvane_test::Wide;

inline std::u16string MolvaneDescription() { return Wide(SourceDir() + "/res/Molvane.typelib.json"); }
inline std::u16string MolvaneModule() { return Wide(BinaryDir() + "/lib/Molvane.so"); }
inline std::u16string ThingDescription() { return Wide(SourceDir() + "/tests/automation/thing.typelib.json"); }

// An empty platform root (registry, secret store) for the whole program.
class FreshRoot : public molvane_test::PlatformRootEnvironment {
public:
    FreshRoot() : PlatformRootEnvironment("molvane-automation") {}
};

class Variant {
public:
    Variant() { VariantInit(&v); }
    ~Variant() { VariantClear(&v); }
    // A copy would share the same BSTR or interface pointer and clear it a second time.
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    VARIANT v;
};

// Variants that own their strings, in rgvarg order (last argument first).
class Args {
public:
    Args() = default;
    ~Args()
    {
        for (auto& a : m_args) VariantClear(&a);
    }
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;
    // Arguments are given in call order; they are stored reversed.
    Args& Str(const char16_t* s)
    {
        VARIANT a;
        VariantInit(&a);
        a.vt = VT_BSTR;
        a.bstrVal = SysAllocString(s);
        return Push(a);
    }
    Args& I4(LONG n)
    {
        VARIANT a;
        VariantInit(&a);
        a.vt = VT_I4;
        a.lVal = n;
        return Push(a);
    }
    Args& Error(SCODE code)
    {
        VARIANT a;
        VariantInit(&a);
        a.vt = VT_ERROR;
        a.scode = code;
        return Push(a);
    }
    // Takes over the contents: the struct is copied as it is and cleared by ~Args, so the caller
    // must not clear it too.
    Args& Raw(const VARIANT& a) { return Push(a); }
    Args& Missing()
    {
        VARIANT a;
        VariantInit(&a);
        a.vt = VT_ERROR;
        a.scode = DISP_E_PARAMNOTFOUND;
        return Push(a);
    }
    // The result points into m_args and m_dp, so ask for it after the last argument is added; a
    // further Push can move the array.
    DISPPARAMS* params()
    {
        m_dp.rgvarg = m_args.empty() ? nullptr : m_args.data();
        m_dp.cArgs = static_cast<UINT>(m_args.size());
        m_dp.rgdispidNamedArgs = nullptr;
        m_dp.cNamedArgs = 0;
        return &m_dp;
    }
    VARIANT& at(std::size_t rgIndex) { return m_args[rgIndex]; }

private:
    Args& Push(const VARIANT& a)
    {
        // Str(u"a").I4(5) leaves the 5 at index 0 and the string at index 1.
        m_args.insert(m_args.begin(), a);
        return *this;
    }
    std::vector<VARIANT> m_args;
    DISPPARAMS m_dp{};
};

// Zeroing the struct after the frees makes a second call harmless.
inline void ClearExcepInfo(EXCEPINFO* e)
{
    SysFreeString(e->bstrSource);
    SysFreeString(e->bstrDescription);
    SysFreeString(e->bstrHelpFile);
    *e = EXCEPINFO{};
}

}  // namespace automation_test
