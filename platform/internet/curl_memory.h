// Starts libcurl once per process, with its memory functions where the
// platform has a libcurl of its own (curl_memory.cpp).
#pragma once

#include <curl/curl.h>

namespace molvane::internet {

// curl_global_init or curl_global_init_mem: true when it succeeded.
bool InitCurl();

}  // namespace molvane::internet
