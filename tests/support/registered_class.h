// The module's type library and class entries, put in the registry as an
// installation puts them, for tests that create the class by name or call it
// late-bound.
#pragma once

#include <platform/registry.h>
#include <platform/typelib.h>

#include <string>

#include "file_bytes.h"

namespace molvane_test {

// S_OK, or the first step's failure.
inline HRESULT RegisterClassOf(const std::u16string& module)
{
    ITypeLib* lib = nullptr;
    HRESULT hr = LoadTypeLib(module.c_str(), &lib);
    if (hr != S_OK) return hr;
    hr = RegisterTypeLib(lib, module.c_str(), nullptr);
    lib->Release();
    if (hr != S_OK) return hr;
    const std::string script = ReadAll(std::string(MOLVANE_SOURCE_DIR) + "/res/Molvane.rgs");
    const MV_REGISTRAR_REPLACEMENT replacements[] = {{u"MODULE", module.c_str()}};
    return MvRegistrarUpdate(script.data(), script.size(), replacements, 1, TRUE);
}

}  // namespace molvane_test
