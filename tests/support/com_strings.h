// Wide strings, owned BSTRs and the thread's error text, for tests that call
// the component or the platform directly.
#pragma once

#include <string>
#include <string_view>

#include <platform/oleauto.h>

namespace molvane_test {

// Byte by byte: tests write their texts in ASCII (or Latin-1 on purpose).
inline std::u16string Wide(std::string_view s)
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
inline std::string Narrow(std::u16string_view s)
{
    std::string out;
    for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// An owned BSTR; a default one (or one made from a null pointer) is null.
class Bstr {
public:
    Bstr() = default;
    explicit Bstr(const std::string& s) : m_b(SysAllocString(Wide(s).c_str())) {}
    explicit Bstr(const char16_t* s) : m_b(s ? SysAllocString(s) : nullptr) {}
    // Every character, embedded nulls included.
    explicit Bstr(const std::u16string& s) : m_b(SysAllocStringLen(s.data(), static_cast<UINT>(s.size()))) {}
    Bstr(const char16_t* s, UINT n) : m_b(SysAllocStringLen(s, n)) {}
    ~Bstr() { SysFreeString(m_b); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    operator BSTR() const { return m_b; }
    BSTR get() const { return m_b; }
    // Frees what it holds and gives the slot to a call that returns a BSTR.
    BSTR* out()
    {
        SysFreeString(m_b);
        m_b = nullptr;
        return &m_b;
    }
    // The whole string, by its length; empty when null.
    std::u16string str() const { return m_b ? std::u16string(m_b, SysStringLen(m_b)) : std::u16string(); }

private:
    BSTR m_b = nullptr;
};

// Takes the calling thread's error object: false when there is none, else
// its whole description (by length) in *description and, when asked, its
// GUID.
inline bool TakeErrorText(std::u16string* description, GUID* guid = nullptr)
{
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK || !info) return false;
    if (guid) info->GetGUID(guid);
    BSTR s = nullptr;
    description->clear();
    if (SUCCEEDED(info->GetDescription(&s)) && s) description->assign(s, SysStringLen(s));
    SysFreeString(s);
    info->Release();
    return true;
}

// Takes the calling thread's error object and gives its description (up to
// a first null), or "<none>" when there is none.
inline std::string TakeDescription(GUID* guid = nullptr)
{
    std::u16string text;
    if (!TakeErrorText(&text, guid)) return "<none>";
    return Narrow(text.c_str());
}

}  // namespace molvane_test
