// libcurl's memory, where the platform has a libcurl of its own.
//
// Each transfer allocates its receive buffer (128 KiB) and, for uploads, its
// send buffer (256 KiB) and frees them with its handle. Handed back to
// malloc, a block that large ends at the top of the heap, so every short
// transfer grew the heap and trimmed it again: two brk calls and fresh pages
// per call, a tenth of a small download's time. A few such blocks are kept
// here for the next transfer instead.
#include "internet/curl_memory.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace molvane::internet {

#if MOLVANE_BUNDLED_CURL
namespace {

// Ahead of each block: its usable size. 16 bytes keep malloc's alignment.
struct alignas(16) Header {
    std::size_t size;
};

constexpr std::size_t kKeptFrom = 64 * 1024;
constexpr std::size_t kKeptUpTo = 1024 * 1024;
constexpr int kKept = 4;

std::mutex g_keptLock;
Header* g_kept[kKept];
int g_keptCount = 0;

void* Payload(Header* h) { return h + 1; }
Header* HeaderOf(void* p) { return static_cast<Header*>(p) - 1; }

Header* TakeKept(std::size_t size)
{
    std::lock_guard<std::mutex> lock(g_keptLock);
    for (int i = 0; i < g_keptCount; ++i) {
        if (g_kept[i]->size >= size) {
            Header* h = g_kept[i];
            g_kept[i] = g_kept[--g_keptCount];
            return h;
        }
    }
    return nullptr;
}

bool Keep(Header* h)
{
    std::lock_guard<std::mutex> lock(g_keptLock);
    if (g_keptCount == kKept) return false;
    g_kept[g_keptCount++] = h;
    return true;
}

void* Allocate(std::size_t size)
{
    if (size >= kKeptFrom && size <= kKeptUpTo) {
        if (Header* h = TakeKept(size)) return Payload(h);
    }
    if (size > SIZE_MAX - sizeof(Header)) return nullptr;
    auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
    if (!h) return nullptr;
    h->size = size;
    return Payload(h);
}

void Free(void* p)
{
    if (!p) return;
    Header* h = HeaderOf(p);
    if (h->size >= kKeptFrom && h->size <= kKeptUpTo && Keep(h)) return;
    std::free(h);
}

void* Reallocate(void* p, std::size_t size)
{
    if (!p) return Allocate(size);
    Header* h = HeaderOf(p);
    if (size <= h->size) return p;
    if (size > SIZE_MAX - sizeof(Header)) return nullptr;
    auto* grown = static_cast<Header*>(std::realloc(h, sizeof(Header) + size));
    if (!grown) return nullptr;
    grown->size = size;
    return Payload(grown);
}

char* Duplicate(const char* s)
{
    const std::size_t n = std::strlen(s) + 1;
    auto* copy = static_cast<char*>(Allocate(n));
    if (copy) std::memcpy(copy, s, n);
    return copy;
}

void* AllocateZeroed(std::size_t count, std::size_t size)
{
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    void* p = Allocate(count * size);
    if (p) std::memset(p, 0, count * size);
    return p;
}

}  // namespace

bool InitCurl()
{
    return curl_global_init_mem(CURL_GLOBAL_DEFAULT, Allocate, Free, Reallocate, Duplicate, AllocateZeroed) ==
           CURLE_OK;
}
#else
// The system's libcurl is the process's: its memory is left to whoever
// else uses it.
bool InitCurl() { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }
#endif

}  // namespace molvane::internet
