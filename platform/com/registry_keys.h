// The platform's own use of the registry through its exported calls: an
// owned key handle, a batch, a string value, the names of subkeys. For
// activation, the registrar and the removal of a server's entries.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace molvane::com {

class OwnedKey {
public:
    OwnedKey() = default;
    ~OwnedKey()
    {
        if (m_key) RegCloseKey(m_key);
    }
    OwnedKey(const OwnedKey&) = delete;
    OwnedKey& operator=(const OwnedKey&) = delete;
    HKEY* out() { return &m_key; }
    HKEY get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

// A batch of the calling thread, dropped unless committed.
struct OwnedBatch {
    LSTATUS begun = MvRegistryBeginBatch();
    bool ended = false;
    LSTATUS Commit()
    {
        ended = true;
        return MvRegistryEndBatch(TRUE);
    }
    ~OwnedBatch()
    {
        if (begun == ERROR_SUCCESS && !ended) MvRegistryEndBatch(FALSE);
    }
};

// The string value `name` (null: the default value) of `subkey` of `key`
// (null: the key itself) in *out; nothing there when the key or the value is
// missing or the value is not a string. ERROR_SUCCESS, or the registry's
// failure.
inline LSTATUS ReadString(HKEY key, const char16_t* subkey, const char16_t* name, std::optional<std::u16string>* out)
{
    out->reset();
    OwnedKey k;
    LSTATUS st = RegOpenKeyExW(key, subkey, 0, KEY_READ, k.out());
    if (st == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (st != ERROR_SUCCESS) return st;
    DWORD type = 0, size = 0;
    st = RegQueryValueExW(k.get(), name, nullptr, &type, nullptr, &size);
    // Another process may publish a longer value between the two reads.
    while (st == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
        std::vector<BYTE> buf(size + sizeof(WCHAR));
        DWORD got = size;
        st = RegQueryValueExW(k.get(), name, nullptr, &type, buf.data(), &got);
        if (st == ERROR_MORE_DATA) {
            size = got;
            st = ERROR_SUCCESS;
            continue;
        }
        if (st != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) break;
        std::u16string text(got / sizeof(WCHAR), u'\0');
        std::memcpy(text.data(), buf.data(), text.size() * sizeof(WCHAR));
        while (!text.empty() && text.back() == u'\0') text.pop_back();
        *out = std::move(text);
        return ERROR_SUCCESS;
    }
    return st == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : st;
}

// The names of the subkeys of `key`, in enumeration order.
inline LSTATUS SubkeyNames(HKEY key, std::vector<std::u16string>* names)
{
    names->clear();
    for (DWORD i = 0;; ++i) {
        WCHAR name[MV_REG_MAX_KEY_NAME + 1];
        DWORD cch = MV_REG_MAX_KEY_NAME + 1;
        const LSTATUS st = RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
        if (st == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (st != ERROR_SUCCESS) return st;
        names->emplace_back(name, cch);
    }
}

}  // namespace molvane::com
