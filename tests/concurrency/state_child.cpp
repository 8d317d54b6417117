// A second process for the tests of shared state: it stores and retrieves
// passwords and registers and unregisters the module, the way a separate
// client program would, and reports each finished step on stdout.
//
//   state_child mix ID ROUNDS MODULE   store/retrieve as user ID and register/unregister
//   state_child store-loop USER        store "value-N" for N = 1, 2, ... until killed
//   state_child register-loop MODULE   register, unregister, ... until killed
#include <cstdio>
#include <cstring>
#include <string>

#include <molvane/molvane.h>
#include <platform/module.h>
#include <platform/typelib.h>

#include "com_strings.h"
#include "conveyor.h"
#include "loaded_module.h"

namespace {

using molvane_test::Bstr;
using molvane_test::LoadedModule;
using molvane_test::Narrow;

int Fail(const std::string& what)
{
    std::fprintf(stderr, "state_child: %s\n", what.c_str());
    return 1;
}

int Mix(const std::string& id, int rounds, const char* modulePath)
{
    LoadedModule module(modulePath);
    if (!module.registerServer || !module.unregisterServer) return Fail("cannot load the module");
    CConveyorObj* obj = new CConveyorObj();
    obj->AddRef();
    int status = 0;
    for (int r = 0; r < rounds && status == 0; ++r) {
        const std::string value = id + "-" + std::to_string(r);
        Bstr url("ftp://shared.example/"), user(id), pw(value);
        if (obj->StorePassword(url, user, pw) != S_OK) status = Fail("store " + value);
        BSTR out = nullptr;
        if (obj->RetrievePassword(url, user, &out) != S_OK || Narrow(out) != value)
            status = Fail("retrieve " + value + " gave " + Narrow(out));
        SysFreeString(out);
        // Another process may have unregistered first: the type library's
        // registration is then gone, which unregistration reports.
        const HRESULT hr = (r % 2 == 0) ? module.registerServer() : module.unregisterServer();
        if (hr != S_OK && !(r % 2 == 1 && hr == TYPE_E_REGISTRYACCESS))
            status = Fail((r % 2 == 0 ? "register: " : "unregister: ") + std::to_string(hr));
    }
    obj->Release();
    return status;
}

int StoreLoop(const std::string& user)
{
    CConveyorObj* obj = new CConveyorObj();
    obj->AddRef();
    for (long n = 1;; ++n) {
        Bstr url("ftp://killed.example/"), name(user), pw("value-" + std::to_string(n));
        if (obj->StorePassword(url, name, pw) != S_OK) return Fail("store");
        std::printf("%ld\n", n);
        std::fflush(stdout);
    }
}

int RegisterLoop(const char* modulePath)
{
    LoadedModule module(modulePath);
    if (!module.registerServer || !module.unregisterServer) return Fail("cannot load the module");
    for (long n = 1;; ++n) {
        if (module.registerServer() != S_OK) return Fail("register");
        std::printf("R\n");
        std::fflush(stdout);
        if (module.unregisterServer() != S_OK) return Fail("unregister");
        std::printf("U\n");
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "mix") == 0) return Mix(argv[2], std::atoi(argv[3]), argv[4]);
    if (argc == 3 && std::strcmp(argv[1], "store-loop") == 0) return StoreLoop(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "register-loop") == 0) return RegisterLoop(argv[2]);
    return Fail("usage: state_child mix ID ROUNDS MODULE | store-loop USER | register-loop MODULE");
}
