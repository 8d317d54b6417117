// libcurl's memory from the countdown: installed before anything of the
// process initialises libcurl (the platform does so at its first session,
// and then finds it done), so that each allocation of a handle, a URL, a
// header list or a transfer's buffers is counted, and the armed one fails.
#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "countdown.h"

namespace {

using torture::Fails;

void* Malloc(std::size_t size) { return Fails() ? nullptr : std::malloc(size); }
void Free(void* p) { std::free(p); }
void* Realloc(void* p, std::size_t size) { return Fails() ? nullptr : std::realloc(p, size); }
char* Strdup(const char* text) { return Fails() ? nullptr : ::strdup(text); }
void* Calloc(std::size_t count, std::size_t size) { return Fails() ? nullptr : std::calloc(count, size); }

struct Installed {
    Installed()
    {
        if (curl_global_init_mem(CURL_GLOBAL_DEFAULT, Malloc, Free, Realloc, Strdup, Calloc) != CURLE_OK)
            throw std::runtime_error("libcurl would not take the countdown's allocator");
    }
} const g_installed;

}  // namespace
