// Wide strings, owned BSTRs and the thread's error text, for tests that call
// the component or the platform directly.
#pragma once

#include <string>

#include <platform/oleauto.h>

namespace molvane_test {

// Byte by byte: tests write their texts in ASCII (or Latin-1 on purpose).
inline std::u16string Wide(const std::string& s)
{
    std::u16string out;
    for (unsigned char c : s) out.push_back(c);
    return out;
}

// Characters outside ASCII show as '?'; null gives the empty string.
inline std::string Narrow(const char16_t* s)
{
    std::string out;
    for (; s && *s; ++s) out.push_back(*s < 0x80 ? static_cast<char>(*s) : '?');
    return out;
}
inline std::string Narrow(const std::u16string& s)
{
    std::string out;
    for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// An owned BSTR; a default one is null.
class Bstr {
public:
    Bstr() = default;
    explicit Bstr(const std::string& s) : m_b(SysAllocString(Wide(s).c_str())) {}
    ~Bstr() { SysFreeString(m_b); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    operator BSTR() const { return m_b; }

private:
    BSTR m_b = nullptr;
};

// Takes the calling thread's error object and gives its description, or
// "<none>" when there is none.
inline std::string TakeDescription()
{
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK || !info) return "<none>";
    BSTR s = nullptr;
    info->GetDescription(&s);
    std::string out = Narrow(s);
    SysFreeString(s);
    info->Release();
    return out;
}

}  // namespace molvane_test
