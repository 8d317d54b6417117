// Loads the platform library named by its argument, as a program would that
// runs with more rights than its caller gave it, and opens an Internet
// session: exit status 0 opened, 1 refused, 10 more when the process runs
// in secure mode (set-user-ID by another user), 3 when nothing loaded.
#include <dlfcn.h>
#include <sys/auxv.h>

using OpenFn = void* (*)(const char16_t*, unsigned, const char16_t*, const char16_t*, unsigned);
using CloseFn = int (*)(void*);

int main(int argc, char** argv)
{
    if (argc != 2) return 3;
    // By its path: a secure process takes no search path from its caller.
    void* lib = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) return 3;
    auto open = reinterpret_cast<OpenFn>(::dlsym(lib, "InternetOpenW"));
    auto close = reinterpret_cast<CloseFn>(::dlsym(lib, "InternetCloseHandle"));
    if (!open || !close) return 3;
    void* session = open(u"probe", 0, nullptr, nullptr, 0);
    if (session) close(session);
    return (session ? 0 : 1) + (::getauxval(AT_SECURE) ? 10 : 0);
}
