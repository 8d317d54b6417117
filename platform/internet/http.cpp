#include "internet/http_client.h"

namespace mvnet {
HINTERNET HttpConnect(Session&, const std::u16string&, INTERNET_PORT, LPCWSTR, LPCWSTR, DWORD)
{
    SetLastError(ERROR_INTERNET_INVALID_OPERATION);
    return nullptr;
}
}  // namespace mvnet
