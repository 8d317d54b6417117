// StorePassword, RetrievePassword, DeletePassword and ListPasswords: one password per host
// and user in the policy's private data, under the name
// "L$CONVEYOR/PASSWORD/<host>/<user>".
#include <platform/ntsecapi.h>
#include <platform/oleauto.h>

#include "transfer/error.h"
#include "transfer/operations.h"
#include "transfer/session.h"

namespace {

constexpr const char16_t* kNamePrefix = u"L$CONVEYOR/PASSWORD/";

// A counted string holds at most 32766 characters, so that MaximumLength
// (the byte count plus the null) still fits in 16 bits.
constexpr std::size_t kMaxCountedChars = 32766;

// Characters up to the first null, as a C string would end.
std::size_t CharsBeforeNull(const WCHAR* s)
{
    std::size_t n = 0;
    if (s) {
        while (s[n] != 0) ++n;
    }
    return n;
}

// A lone surrogate: the name would not be text, and names no entry.
bool IsText(std::u16string_view s)
{
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char16_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF)
            ++i;
        else if (c >= 0xD800 && c <= 0xDFFF)
            return false;
    }
    return true;
}

// Entries are found blind to ASCII case only; other letters keep theirs.
// `failure` begins the text of a name refused for not being text.
std::u16string EntryName(const std::u16string& host, BSTR userName, const char16_t* failure)
{
    std::u16string name = kNamePrefix;
    name += host;
    name += u'/';
    name.append(userName, CharsBeforeNull(userName));
    for (auto& c : name) {
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    }
    if (name.size() > kMaxCountedChars)
        throw CMyException(
            u"The host name and userName are too long: the entry name may have at most 32766 "
            u"characters.");
    if (!IsText(name)) throw CMyException(CodeMessage(failure, ERROR_NO_UNICODE_TRANSLATION));
    return name;
}

// Buffer must hold `chars` characters followed by a null.
LSA_UNICODE_STRING Counted(WCHAR* buffer, std::size_t chars)
{
    LSA_UNICODE_STRING s;
    s.Length = static_cast<USHORT>(chars * sizeof(WCHAR));
    s.MaximumLength = static_cast<USHORT>(s.Length + sizeof(WCHAR));
    s.Buffer = buffer;
    return s;
}

void OpenPolicy(ACCESS_MASK access, OperationHandles& h)
{
    LSA_OBJECT_ATTRIBUTES attributes{};
    const NTSTATUS status = LsaOpenPolicy(nullptr, &attributes, access, &h.hPolicy);
    if (!NT_SUCCESS(status)) {
        h.hPolicy = nullptr;
        throw CMyException(
            CodeMessage(u"Failed to open LSA policy: error code ", LsaNtStatusToWinError(status)));
    }
}

void ClosePolicy(OperationHandles& h)
{
    LsaClose(h.hPolicy);
    h.hPolicy = nullptr;
}

[[noreturn]] void ThrowNoPasswordStored(const std::u16string& host, BSTR userName)
{
    std::u16string text = u"No password stored for hostname '";
    text += host;
    text += u"', user '";
    text.append(userName, CharsBeforeNull(userName));
    text += u"'.";
    throw CMyException(std::move(text));
}

}  // namespace

void StorePasswordBody(BSTR url, BSTR userName, BSTR password, OperationHandles& h)
{
    const std::u16string host = SplitHostName(url);

    // The name and the password are checked before the policy is opened:
    // opening it for writing makes the store, and a refused call touches
    // nothing.
    std::u16string name = EntryName(host, userName, u"Failed to store LSA private data: error code ");
    const std::size_t passwordChars = CharsBeforeNull(password);
    if (passwordChars > kMaxCountedChars)
        throw CMyException(u"The password is too long: it may have at most 32766 characters.");

    OpenPolicy(POLICY_CREATE_SECRET, h);

    LSA_UNICODE_STRING keyName = Counted(name.data(), name.size());
    // The password's own buffer: its first null ends the counted characters.
    LSA_UNICODE_STRING privateData = Counted(password, passwordChars);
    const NTSTATUS status = LsaStorePrivateData(h.hPolicy, &keyName, &privateData);
    if (!NT_SUCCESS(status))
        throw CMyException(CodeMessage(u"Failed to store LSA private data: error code ",
                                       LsaNtStatusToWinError(status)));

    ClosePolicy(h);
}

void RetrievePasswordBody(BSTR url, BSTR userName, BSTR* pRetVal, OperationHandles& h)
{
    const std::u16string host = SplitHostName(url);
    std::u16string name = EntryName(host, userName, u"Failed to retrieve LSA private data: error code ");

    OpenPolicy(POLICY_GET_PRIVATE_INFORMATION, h);

    LSA_UNICODE_STRING keyName = Counted(name.data(), name.size());
    PLSA_UNICODE_STRING privateData = nullptr;
    const NTSTATUS status = LsaRetrievePrivateData(h.hPolicy, &keyName, &privateData);
    if (!NT_SUCCESS(status)) {
        const ULONG code = LsaNtStatusToWinError(status);
        if (code == ERROR_FILE_NOT_FOUND) ThrowNoPasswordStored(host, userName);
        throw CMyException(CodeMessage(u"Failed to retrieve LSA private data: error code ", code));
    }

    // An entry that hands back no value reads as the empty string.
    BSTR result = nullptr;
    if (privateData && privateData->Buffer)
        result = SysAllocStringLen(privateData->Buffer, privateData->Length / sizeof(WCHAR));
    else
        result = SysAllocStringLen(nullptr, 0);
    LsaFreeMemory(privateData);
    if (!result)
        throw CMyException(CodeMessage(u"Failed to allocate the password string: error code ",
                                       ERROR_NOT_ENOUGH_MEMORY));

    *pRetVal = result;
    ClosePolicy(h);
}

void DeletePasswordBody(BSTR url, BSTR userName, OperationHandles& h)
{
    const std::u16string host = SplitHostName(url);
    std::u16string name = EntryName(host, userName, u"Failed to delete LSA private data: error code ");

    OpenPolicy(POLICY_CREATE_SECRET, h);

    // No data: the entry goes.
    LSA_UNICODE_STRING keyName = Counted(name.data(), name.size());
    const NTSTATUS status = LsaStorePrivateData(h.hPolicy, &keyName, nullptr);
    if (!NT_SUCCESS(status)) {
        const ULONG code = LsaNtStatusToWinError(status);
        if (code == ERROR_FILE_NOT_FOUND) ThrowNoPasswordStored(host, userName);
        throw CMyException(CodeMessage(u"Failed to delete LSA private data: error code ", code));
    }

    ClosePolicy(h);
}

std::vector<std::pair<std::u16string, std::u16string>> ListPasswordsBody(OperationHandles& h)
{
    OpenPolicy(POLICY_GET_PRIVATE_INFORMATION, h);

    std::u16string prefixText = kNamePrefix;
    LSA_UNICODE_STRING prefix = Counted(prefixText.data(), prefixText.size());
    LSA_UNICODE_STRING* names = nullptr;
    ULONG count = 0;
    const NTSTATUS status = MvLsaEnumeratePrivateDataNames(h.hPolicy, &prefix, &names, &count);
    if (!NT_SUCCESS(status))
        throw CMyException(CodeMessage(u"Failed to list LSA private data: error code ", LsaNtStatusToWinError(status)));

    // "<host>/<user>" after the prefix: a host holds no "/", a user may.
    std::vector<std::pair<std::u16string, std::u16string>> pairs;
    try {
        for (ULONG i = 0; i < count; ++i) {
            const std::u16string_view rest =
                std::u16string_view(names[i].Buffer, names[i].Length / sizeof(WCHAR)).substr(prefixText.size());
            const auto slash = rest.find(u'/');
            if (slash == rest.npos) continue;  // no entry of a password
            pairs.emplace_back(std::u16string(rest.substr(0, slash)), std::u16string(rest.substr(slash + 1)));
        }
    } catch (...) {
        LsaFreeMemory(names);
        throw;
    }
    LsaFreeMemory(names);
    ClosePolicy(h);
    return pairs;
}
