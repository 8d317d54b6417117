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

#include "com_strings.h"
#include "conveyor.h"
#include "support.h"

namespace {

using credentials_test::Utf16;
using credentials_test::Utf8;
using molvane_test::Bstr;

// Arguments arrive in UTF-8.
Bstr Arg(const char* s) { return Bstr(Utf16(s).c_str()); }

int Fail()
{
    std::u16string description;
    const std::string text = molvane_test::TakeErrorText(&description) ? Utf8(description) : "(no error object)";
    std::fputs(text.c_str(), stdout);
    return 1;
}

int Main(CConveyorObj& obj, int argc, char** argv)
{
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "store" && argc == 5) {
        const Bstr url = Arg(argv[2]), user = Arg(argv[3]), password = Arg(argv[4]);
        return obj.StorePassword(url, user, password) == S_OK ? 0 : Fail();
    }
    if (cmd == "retrieve" && argc == 4) {
        const Bstr url = Arg(argv[2]), user = Arg(argv[3]);
        BSTR value = nullptr;
        if (obj.RetrievePassword(url, user, &value) != S_OK) return Fail();
        std::fputs(Utf8(std::u16string(value, SysStringLen(value))).c_str(), stdout);
        SysFreeString(value);
        return 0;
    }
    if (cmd == "hammer" && argc == 6) {
        const Bstr url = Arg(argv[2]), user = Arg(argv[3]), password = Arg(argv[4]);
        const int rounds = std::atoi(argv[5]);
        for (int i = 0; i < rounds; ++i) {
            if (obj.StorePassword(url, user, password) != S_OK) return Fail();
            BSTR value = nullptr;
            if (obj.RetrievePassword(url, user, &value) != S_OK) return Fail();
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
