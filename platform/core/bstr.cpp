#include <cstdlib>
#include <cstring>

#include <string.h>

#include "platform/oleauto.h"

// Layout: [uint32 byte length][characters...][null character]. The pointer
// handed out is the first character.
namespace {
constexpr std::size_t kPrefix = sizeof(std::uint32_t);

BSTR AllocBytes(const void* data, std::size_t bytes)
{
    if (bytes > 0xFFFFFFF0u) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + bytes + sizeof(OLECHAR) + 1));
    if (!block) return nullptr;
    const auto len = static_cast<std::uint32_t>(bytes);
    std::memcpy(block, &len, kPrefix);
    if (data) {
        std::memcpy(block + kPrefix, data, bytes);
    } else {
        std::memset(block + kPrefix, 0, bytes);
    }
    // A null character (and one more zero byte for odd byte lengths).
    std::memset(block + kPrefix + bytes, 0, sizeof(OLECHAR) + 1);
    return reinterpret_cast<BSTR>(block + kPrefix);
}

std::size_t Length(const OLECHAR* s)
{
    std::size_t n = 0;
    while (s[n]) ++n;
    return n;
}
}  // namespace

MVAPI BSTR SysAllocString(const OLECHAR* psz)
{
    if (!psz) return nullptr;
    return AllocBytes(psz, Length(psz) * sizeof(OLECHAR));
}

MVAPI BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui)
{
    return AllocBytes(strIn, static_cast<std::size_t>(ui) * sizeof(OLECHAR));
}

MVAPI BSTR SysAllocStringByteLen(LPCSTR psz, UINT len) { return AllocBytes(psz, len); }

MVAPI BOOL SysReAllocString(BSTR* pbstr, const OLECHAR* psz)
{
    if (!pbstr) return FALSE;
    BSTR fresh = SysAllocString(psz);
    if (psz && !fresh) return FALSE;
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return TRUE;
}

// Strings carry passwords too: wipe the characters before the block goes back
// to the allocator.
MVAPI void SysFreeString(BSTR bstrString)
{
    if (!bstrString) return;
    auto* block = reinterpret_cast<unsigned char*>(bstrString) - kPrefix;
    std::uint32_t len;
    std::memcpy(&len, block, kPrefix);
    explicit_bzero(bstrString, len);
    std::free(block);
}

MVAPI UINT SysStringByteLen(BSTR bstr)
{
    if (!bstr) return 0;
    std::uint32_t len;
    std::memcpy(&len, reinterpret_cast<unsigned char*>(bstr) - kPrefix, kPrefix);
    return len;
}

MVAPI UINT SysStringLen(BSTR pbstr) { return SysStringByteLen(pbstr) / sizeof(OLECHAR); }
