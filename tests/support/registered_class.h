// The module's type library and class entries, put in the registry as an
// installation puts them, for tests that create the class by name or call it
// late-bound.
#pragma once

#include <platform/registry.h>
#include <platform/typelib.h>

#include <string>

#include "file_bytes.h"

namespace molvane_test {

// The type library at `location` and the registry script res/<script>, for
// the module at `module`: S_OK, or the first step's failure.
inline HRESULT RegisterLibraryAndScript(const std::u16string& location, const std::u16string& module,
                                        const char* script)
{
    ITypeLib* lib = nullptr;
    HRESULT hr = LoadTypeLib(location.c_str(), &lib);
    if (hr != S_OK) return hr;
    hr = RegisterTypeLib(lib, location.c_str(), nullptr);
    lib->Release();
    if (hr != S_OK) return hr;
    const std::string text = ReadAll(std::string(MOLVANE_SOURCE_DIR) + "/res/" + script);
    const MV_REGISTRAR_REPLACEMENT replacements[] = {{u"MODULE", module.c_str()}};
    return MvRegistrarUpdate(text.data(), text.size(), replacements, 1, TRUE);
}

// Conveyor: the module's type library 1 and Molvane.rgs.
inline HRESULT RegisterClassOf(const std::u16string& module)
{
    return RegisterLibraryAndScript(module, module, "Molvane.rgs");
}

// Remote: the module's type library 2 and MolvaneRemote.rgs.
inline HRESULT RegisterRemoteOf(const std::u16string& module)
{
    return RegisterLibraryAndScript(module + u"/2", module, "MolvaneRemote.rgs");
}

}  // namespace molvane_test
