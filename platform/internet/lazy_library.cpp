// Loading a library behind its entry points (see lazy_library.h).
#include "internet/lazy_library.h"

#if MOLVANE_LAZY_LIBRARIES
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace molvane::internet {
namespace {

[[noreturn]] void Unusable(const char* what, const char* detail)
{
    std::fprintf(stderr, "molvane: %s: %s\n", what, detail ? detail : "unknown error");
    std::abort();
}

}  // namespace

void LoadEntries(const char* soname, unsigned count, const char* const names[], void* found[])
{
    void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!lib) Unusable(soname, ::dlerror());
    for (unsigned i = 0; i < count; ++i) {
        // The handle finds the functions of the libraries it depends on too.
        found[i] = ::dlsym(lib, names[i]);
        if (!found[i]) Unusable(names[i], ::dlerror());
    }
}

void PublishEntries(unsigned count, void* slots[], void* const found[])
{
    for (unsigned i = 0; i < count; ++i) __atomic_store_n(&slots[i], found[i], __ATOMIC_RELEASE);
}

}  // namespace molvane::internet
#endif
