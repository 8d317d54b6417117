// libidn2 for host names beyond ASCII, loaded when the first such name is
// converted (by the platform's own check or by libcurl). Loading and binding
// it costs every process about 0.13 ms, and most never meet such a name.
#include "internet/lazy_library.h"

#if MOLVANE_LAZY_LIBRARIES
#include <mutex>

extern "C" {
extern const unsigned molvane_idn_count;
extern const char* const molvane_idn_names[];
extern void* molvane_idn_slots[];
extern void* molvane_idn_found[];

__attribute__((visibility("hidden"))) void* molvane_idn_resolve(unsigned long index);
}

void* molvane_idn_resolve(unsigned long index)
{
    static std::once_flag once;
    std::call_once(once, [] {
        molvane::internet::LoadEntries(MOLVANE_IDN2_SONAME, molvane_idn_count, molvane_idn_names, molvane_idn_found);
        molvane::internet::PublishEntries(molvane_idn_count, molvane_idn_slots, molvane_idn_found);
    });
    return __atomic_load_n(&molvane_idn_slots[index], __ATOMIC_ACQUIRE);
}
#endif
