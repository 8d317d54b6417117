// OpenSSL for the platform's libcurl, loaded when TLS is first used.
//
// Loading libssl and libcrypto and binding their symbols costs a process
// about 0.6 ms, and starting them (libcurl's start reads the OpenSSL
// configuration) as much again: half of what a short plain-HTTP command
// costs. So libcurl reaches OpenSSL through entry points of the platform's
// own (written at build time by cmake/lazy_stubs.py, see lazy_library.h),
// and the first call into any of them loads the libraries, points every
// entry at its function and then does libcurl's TLS start, which its global
// start skipped. Plain HTTP and FTP never get here.
#include "internet/lazy_library.h"

#if MOLVANE_LAZY_LIBRARIES
#include <cstdio>
#include <cstdlib>
#include <mutex>

extern "C" {
extern const unsigned molvane_tls_count;
extern const char* const molvane_tls_names[];
extern void* molvane_tls_slots[];
extern void* molvane_tls_found[];
int __real_Curl_ssl_init(void);

// libcurl's global start calls this in place of its TLS start, which waits
// for the first use of TLS.
__attribute__((visibility("hidden"))) int __wrap_Curl_ssl_init(void) { return 1; }

__attribute__((visibility("hidden"))) void* molvane_tls_resolve(unsigned long index);
}

namespace {

[[noreturn]] void Unstarted()
{
    std::fputs("molvane: TLS: libcurl could not start OpenSSL\n", stderr);
    std::abort();
}

// The functions found, before they are published in the slots: while
// libcurl's TLS start runs, its calls are led here one by one, so that no
// other thread calls into OpenSSL before that start is done.
thread_local bool t_starting = false;

void LoadAndStart()
{
    // libssl's handle finds libcrypto's functions too: it depends on it.
    molvane::internet::LoadEntries(MOLVANE_SSL_SONAME, molvane_tls_count, molvane_tls_names, molvane_tls_found);
    t_starting = true;
    const int started = __real_Curl_ssl_init();
    t_starting = false;
    if (!started) Unstarted();
    molvane::internet::PublishEntries(molvane_tls_count, molvane_tls_slots, molvane_tls_found);
}

}  // namespace

void* molvane_tls_resolve(unsigned long index)
{
    if (t_starting) return molvane_tls_found[index];
    static std::once_flag once;
    std::call_once(once, LoadAndStart);
    return __atomic_load_n(&molvane_tls_slots[index], __ATOMIC_ACQUIRE);
}
#endif
