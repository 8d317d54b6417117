// The registrar on any script, against a real registry in a private root: a
// script it refuses changes nothing, one it applies can be taken out again.
#include <platform/registry.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "common.h"

namespace {

bool HiveIsEmpty()
{
    char16_t name[MV_REG_MAX_KEY_NAME + 1];
    DWORD len = MV_REG_MAX_KEY_NAME + 1;
    return RegEnumKeyExW(HKEY_CLASSES_ROOT, 0, name, &len, nullptr, nullptr, nullptr, nullptr) ==
           ERROR_NO_MORE_ITEMS;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A private root on a memory file system where there is one.
    char shm[] = "/dev/shm/molvane-fuzz-rgs-XXXXXX";
    char tmp[] = "/tmp/molvane-fuzz-rgs-XXXXXX";
    const char* root = ::mkdtemp(shm);
    if (!root) root = ::mkdtemp(tmp);
    if (!root) fuzz::Fail("no private root");
    ::setenv("MOLVANE_PLATFORM_ROOT", root, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const MV_REGISTRAR_REPLACEMENT kRepl[] = {
        {u"MODULE", u"/opt/mol''vane/Molvane.so"},
        {u"CLSID", u"{8D1F4E2A-51C3-4B7E-9A60-2F0C1D3E5B71}"},
    };
    const char* script = reinterpret_cast<const char*>(data);
    const HRESULT reg = MvRegistrarUpdate(script, size, kRepl, 2, TRUE);
    if (reg == E_INVALIDARG) {
        fuzz::Check(HiveIsEmpty(), "a refused script changed the registry");
        // Refused in one mode, refused in the other, before any change.
        fuzz::Check(MvRegistrarUpdate(script, size, kRepl, 2, FALSE) == E_INVALIDARG,
                    "unregister accepted what register refused");
        return 0;
    }
    fuzz::Check(reg == S_OK || (reg & 0xFFFF0000u) == 0x80070000u, "unexpected register result");
    const HRESULT unreg = MvRegistrarUpdate(script, size, kRepl, 2, FALSE);
    fuzz::Check(unreg == S_OK || (unreg & 0xFFFF0000u) == 0x80070000u, "unexpected unregister result");
    // NoRemove keys stay by design: start the next input from an empty hive.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, nullptr);
    fuzz::Check(HiveIsEmpty(), "registry could not be emptied");
    return 0;
}
