// libcurl's start, once per process (see curl_memory.cpp for its memory).
#pragma once

namespace molvane::internet {

// Makes sure libcurl was started once.
bool EnsureCurl();

}  // namespace molvane::internet
