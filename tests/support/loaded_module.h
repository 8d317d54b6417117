// A module loaded through the platform, with its registration entry points;
// unloaded with the object.
//
//   molvane_test::LoadedModule m(path);
//   ASSERT_NE(m.registerServer, nullptr);   // null when it did not load
//   ASSERT_EQ(m.registerServer(), S_OK);
#pragma once

#include <platform/module.h>

#include <string>

#include "com_strings.h"

namespace molvane_test {

struct LoadedModule {
    HMODULE handle = nullptr;
    HRESULT (*registerServer)() = nullptr;
    HRESULT (*unregisterServer)() = nullptr;

    explicit LoadedModule(const std::string& path)
    {
        handle = LoadLibraryW(Wide(path).c_str());
        if (!handle) return;
        registerServer = reinterpret_cast<HRESULT (*)()>(GetProcAddress(handle, "DllRegisterServer"));
        unregisterServer = reinterpret_cast<HRESULT (*)()>(GetProcAddress(handle, "DllUnregisterServer"));
    }
    ~LoadedModule()
    {
        if (handle) FreeLibrary(handle);
    }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;
};

}  // namespace molvane_test
