// Wide strings, UTF-8 both ways, owned BSTRs and the thread's error text, for tests that call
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

// UTF-16 to UTF-8 and back, surrogate pairs included (for texts outside
// ASCII: names, paths, secrets).
inline std::string Utf8(const std::u16string& s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size()) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

inline std::u16string Utf16(const std::string& s)
{
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        char32_t c = b;
        int extra = 0;
        if (b >= 0xF0) {
            c = b & 0x07;
            extra = 3;
        } else if (b >= 0xE0) {
            c = b & 0x0F;
            extra = 2;
        } else if (b >= 0xC0) {
            c = b & 0x1F;
            extra = 1;
        }
        ++i;
        for (int k = 0; k < extra && i < s.size(); ++k, ++i)
            c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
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
