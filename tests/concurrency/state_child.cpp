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

#include "conveyor.h"

namespace {

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::string Narrow(const char16_t* s)
{
    std::string out;
    for (; s && *s; ++s) out += static_cast<char>(*s);
    return out;
}

struct Bstr {
    explicit Bstr(const std::string& s) : p(SysAllocString(Wide(s).c_str())) {}
    ~Bstr() { SysFreeString(p); }
    BSTR p;
};

struct Module {
    HMODULE handle = nullptr;
    HRESULT (*reg)() = nullptr;
    HRESULT (*unreg)() = nullptr;
    explicit Module(const char* path)
    {
        handle = LoadLibraryW(Wide(path).c_str());
        if (!handle) return;
        reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(handle, "DllRegisterServer"));
        unreg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(handle, "DllUnregisterServer"));
    }
    ~Module()
    {
        if (handle) FreeLibrary(handle);
    }
};

int Fail(const std::string& what)
{
    std::fprintf(stderr, "state_child: %s\n", what.c_str());
    return 1;
}

int Mix(const std::string& id, int rounds, const char* modulePath)
{
    Module module(modulePath);
    if (!module.reg || !module.unreg) return Fail("cannot load the module");
    CConveyorObj* obj = new CConveyorObj();
    obj->AddRef();
    int status = 0;
    for (int r = 0; r < rounds && status == 0; ++r) {
        const std::string value = id + "-" + std::to_string(r);
        Bstr url("ftp://shared.example/"), user(id), pw(value);
        if (obj->StorePassword(url.p, user.p, pw.p) != S_OK) status = Fail("store " + value);
        BSTR out = nullptr;
        if (obj->RetrievePassword(url.p, user.p, &out) != S_OK || Narrow(out) != value)
            status = Fail("retrieve " + value + " gave " + Narrow(out));
        SysFreeString(out);
        // Another process may have unregistered first: the type library's
        // registration is then gone, which unregistration reports.
        const HRESULT hr = (r % 2 == 0) ? module.reg() : module.unreg();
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
        if (obj->StorePassword(url.p, name.p, pw.p) != S_OK) return Fail("store");
        std::printf("%ld\n", n);
        std::fflush(stdout);
    }
}

int RegisterLoop(const char* modulePath)
{
    Module module(modulePath);
    if (!module.reg || !module.unreg) return Fail("cannot load the module");
    for (long n = 1;; ++n) {
        if (module.reg() != S_OK) return Fail("register");
        std::printf("R\n");
        std::fflush(stdout);
        if (module.unreg() != S_OK) return Fail("unregister");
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
