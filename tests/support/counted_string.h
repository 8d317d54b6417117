// A text with the counted-string view the secret store's calls take; the
// view points into `text`, so the object stays where it was made.
#pragma once

#include <platform/ntsecapi.h>

#include <string>

namespace molvane_test {

struct Counted {
    explicit Counted(const std::u16string& s) : text(s)
    {
        us.Length = static_cast<USHORT>(text.size() * 2);
        us.MaximumLength = static_cast<USHORT>(us.Length + 2);
        us.Buffer = text.data();
    }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

    std::u16string text;
    LSA_UNICODE_STRING us{};
};

}  // namespace molvane_test
