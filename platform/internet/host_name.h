// Host names as they go out: the ASCII form of an internationalised name,
// converted here, without the process locale (libcurl's own conversion
// reads it, so a program that never set one could not reach such a host).
#pragma once

#include <string>

namespace molvane::internet {

// `host` (UTF-8, no brackets) in its ASCII form; an ASCII name or an address
// is returned as it is. False when the name has no ASCII form or holds a
// blank, a control character or one of / ? # @ \ [ ].
bool AsciiHostName(const std::string& host, std::string* ascii);

}  // namespace molvane::internet
