// A second process for the credential tests. It drives a Conveyor object:
//   secrets_child store URL USER PASSWORD
//   secrets_child retrieve URL USER            (prints the password)
//   secrets_child hammer URL USER VALUE ROUNDS (stores and retrieves ROUNDS times)
// Exit 0 on success; on failure it prints the error object's description
// and exits 1.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <platform/oleauto.h>

#include "conveyor.h"
#include "support.h"

namespace {

using credentials_test::Utf16;
using credentials_test::Utf8;

struct Str {
    explicit Str(const char* s) : b(SysAllocString(Utf16(s).c_str())) {}
    ~Str() { SysFreeString(b); }
    BSTR b;
};

int Fail()
{
    IErrorInfo* info = nullptr;
    std::string text = "(no error object)";
    if (GetErrorInfo(0, &info) == S_OK && info) {
        BSTR d = nullptr;
        if (SUCCEEDED(info->GetDescription(&d)) && d) text = Utf8(std::u16string(d, SysStringLen(d)));
        SysFreeString(d);
        info->Release();
    }
    std::fputs(text.c_str(), stdout);
    return 1;
}

int Main(CConveyorObj& obj, int argc, char** argv)
{
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "store" && argc == 5) {
        Str url(argv[2]), user(argv[3]), password(argv[4]);
        return obj.StorePassword(url.b, user.b, password.b) == S_OK ? 0 : Fail();
    }
    if (cmd == "retrieve" && argc == 4) {
        Str url(argv[2]), user(argv[3]);
        BSTR value = nullptr;
        if (obj.RetrievePassword(url.b, user.b, &value) != S_OK) return Fail();
        std::fputs(Utf8(std::u16string(value, SysStringLen(value))).c_str(), stdout);
        SysFreeString(value);
        return 0;
    }
    if (cmd == "hammer" && argc == 6) {
        Str url(argv[2]), user(argv[3]), password(argv[4]);
        const int rounds = std::atoi(argv[5]);
        for (int i = 0; i < rounds; ++i) {
            if (obj.StorePassword(url.b, user.b, password.b) != S_OK) return Fail();
            BSTR value = nullptr;
            if (obj.RetrievePassword(url.b, user.b, &value) != S_OK) return Fail();
            const bool ours = std::u16string(value, SysStringLen(value)).starts_with(u"value-");
            SysFreeString(value);
            if (!ours) {
                std::fputs("retrieved a value no process stored", stdout);
                return 1;
            }
        }
        return 0;
    }
    std::fputs("usage: secrets_child store|retrieve|hammer ...", stdout);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    auto* obj = new CConveyorObj();
    obj->AddRef();
    const int rc = Main(*obj, argc, argv);
    obj->Release();
    return rc;
}
