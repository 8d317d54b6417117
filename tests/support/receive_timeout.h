// A short receive timeout, for the tests about stalls and timeouts only:
// every other test keeps the platform's default, so that no result depends
// on how fast a loaded machine answers. The platform reads the setting when
// a session is opened, so it holds for the calls made in the scope.
//
//   molvane_test::ShortReceiveTimeout quick;   // 2 s, until the scope ends
#pragma once

#include <stdlib.h>

#include <string>

namespace molvane_test {

class ShortReceiveTimeout {
public:
    explicit ShortReceiveTimeout(int milliseconds = 2000)
    {
        ::setenv(kVariable, std::to_string(milliseconds).c_str(), 1);
    }
    ~ShortReceiveTimeout() { ::unsetenv(kVariable); }
    ShortReceiveTimeout(const ShortReceiveTimeout&) = delete;
    ShortReceiveTimeout& operator=(const ShortReceiveTimeout&) = delete;

private:
    static constexpr const char* kVariable = "MOLVANE_INTERNET_RECEIVE_TIMEOUT_MS";
};

}  // namespace molvane_test
