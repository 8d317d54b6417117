// libcurl's start, once per process, and its memory where the platform has a
// libcurl of its own.
//
// Each transfer allocates its receive buffer (128 KiB) and, for uploads, its
// send buffer (256 KiB) and frees them with its handle. Handed back to
// malloc, a block that large ends at the top of the heap, so every short
// transfer grew the heap and trimmed it again: two brk calls and fresh pages
// per call, a tenth of a small download's time. A few such blocks are kept
// here for the next transfer instead.
#include "internet/curl_memory.h"

#include "core/environment.h"

#include <curl/curl.h>

#include <malloc.h>
#include <string.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace molvane::internet {

#if MOLVANE_BUNDLED_CURL
// libcurl writes the secrets of every TLS session to the file that
// SSLKEYLOGFILE names, made 0644 and reached through any link: whoever may
// read it decrypts all that was sent, credentials included. The trace, with
// its masks and its file rules, is how a transfer is watched here, so
// libcurl is told of no such variable: its reads of the environment come
// here first (the platform library's link wraps curl_getenv).
extern "C" char* __real_curl_getenv(const char* name);
extern "C" char* __wrap_curl_getenv(const char* name)
{
    if (name && std::strcmp(name, "SSLKEYLOGFILE") == 0) return nullptr;
    // Nor of any other in a program that runs with more rights than its
    // caller gave it (core/environment.h).
    if (!name || !molvane::core::Setting(name)) return nullptr;
    return __real_curl_getenv(name);
}

namespace {

constexpr std::size_t kKeptFrom = 64 * 1024;
constexpr std::size_t kKeptUpTo = 1024 * 1024;
constexpr int kKept = 4;

std::mutex g_keptLock;
void* g_kept[kKept];
std::size_t g_keptSize[kKept];
int g_keptCount = 0;

void* Allocate(std::size_t size)
{
    if (size >= kKeptFrom && size <= kKeptUpTo) {
        std::lock_guard<std::mutex> lock(g_keptLock);
        for (int i = 0; i < g_keptCount; ++i) {
            if (g_keptSize[i] >= size) {
                void* p = g_kept[i];
                --g_keptCount;
                g_kept[i] = g_kept[g_keptCount];
                g_keptSize[i] = g_keptSize[g_keptCount];
                return p;
            }
        }
    }
    return std::malloc(size);
}

void Free(void* p)
{
    if (!p) return;
    // What malloc can give of the block: a kept one serves any request up to it.
    const std::size_t size = ::malloc_usable_size(p);
    if (size >= kKeptFrom && size <= kKeptUpTo) {
        std::lock_guard<std::mutex> lock(g_keptLock);
        if (g_keptCount < kKept) {
            g_kept[g_keptCount] = p;
            g_keptSize[g_keptCount] = size;
            ++g_keptCount;
            return;
        }
    }
    std::free(p);
}

}  // namespace

bool EnsureCurl()
{
    // Blocks that grow, copies and zeroed blocks are left to malloc as they are.
    static const bool ok =
        curl_global_init_mem(CURL_GLOBAL_DEFAULT, Allocate, Free, ::realloc, ::strdup, ::calloc) == CURLE_OK;
    return ok;
}
#else
// The system's libcurl is the process's: its memory is left to whoever
// else uses it.
bool EnsureCurl()
{
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}
#endif

}  // namespace molvane::internet
