/*
 * Defines the interface identifiers and the small runtime calls that go with them: task memory
 * over the C heap, initialization calls that keep no state, and GUIDs to and from text. Formatting
 * goes through StringFromGUID2, whether into the caller's buffer or into a task block that the
 * caller must release with CoTaskMemFree. Parsing goes through ParseGuid, and its two exported
 * callers differ only in the code they return for malformed text. Both leave the null GUID in the
 * output when parsing fails.
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/oleauto.h"

extern "C" {
const IID IID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IErrorInfo = {0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
const IID IID_ICreateErrorInfo = {0x22F03340, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
const IID IID_ISupportErrorInfo = {0xDF0B3D60, 0x548F, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
const IID IID_IConnectionPoint = {0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const IID IID_IConnectionPointContainer = {0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const IID IID_IEnumConnections = {0xB196B287, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const IID IID_IEnumVARIANT = {0x00020404, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IEnumConnectionPoints = {0xB196B285, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const IID IID_IProvideClassInfo = {0xB196B283, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const IID IID_IProvideClassInfo2 = {0xA6BC3AC0, 0xDBAA, 0x11CE, {0x9D, 0xE3, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
}

// Zero bytes are asked for as one, because malloc(0) may return null and a caller would take that
// for exhausted memory.
MVAPI void* CoTaskMemAlloc(std::size_t cb) { return std::malloc(cb == 0 ? 1 : cb); }
// A size of zero must not reach realloc, which may then free the block and return null.
MVAPI void* CoTaskMemRealloc(void* pv, std::size_t cb) { return std::realloc(pv, cb == 0 ? 1 : cb); }
MVAPI void CoTaskMemFree(void* pv) { std::free(pv); }

MVAPI HRESULT CoInitializeEx(void*, DWORD) { return S_OK; }
MVAPI HRESULT CoInitialize(void*) { return S_OK; }
MVAPI void CoUninitialize() {}

MVAPI int StringFromGUID2(REFGUID g, LPOLESTR lpsz, int cchMax)
{
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    constexpr int kChars = 39;  // 38 characters and the terminator
    // A buffer that is too short gets nothing written, not a truncated text; the 0 returned tells
    // the caller so.
    if (!lpsz || cchMax < kChars) return 0;
    for (int i = 0; i < kChars; ++i) lpsz[i] = static_cast<OLECHAR>(text[i]);
    return kChars;
}

namespace {
HRESULT GuidToTaskString(REFGUID g, LPOLESTR* out)
{
    if (!out) return E_INVALIDARG;
    *out = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
    if (!*out) return E_OUTOFMEMORY;
    // The result needs no check: the block holds exactly the 39 characters the call demands.
    StringFromGUID2(g, *out, 39);
    return S_OK;
}

int HexValue(OLECHAR c)
{
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// Parses "{8-4-4-4-12}" exactly.
bool ParseGuid(LPCOLESTR s, GUID* g)
{
    if (!s) return false;
    static constexpr int kGroups[] = {8, 4, 4, 4, 12};
    if (s[0] != u'{') return false;
    std::uint8_t bytes[16];
    int b = 0;
    int pos = 1;
    for (int group = 0; group < 5; ++group) {
        for (int i = 0; i < kGroups[group]; i += 2) {
            const int hi = HexValue(s[pos]);
            // The second digit is read only after a valid first one, so a text that ends early is
            // never read past its terminator.
            const int lo = hi < 0 ? -1 : HexValue(s[pos + 1]);
            if (hi < 0 || lo < 0) return false;
            bytes[b++] = static_cast<std::uint8_t>(hi * 16 + lo);
            pos += 2;
        }
        // Only the first four groups are followed by a dash; the short circuit leaves pos on the
        // closing brace after the fifth.
        if (group < 4 && s[pos++] != u'-') return false;
    }
    if (s[pos] != u'}' || s[pos + 1] != 0) return false;
    // The bytes are in text order, most significant first, so the result does not depend on the
    // machine's byte order: "{00020400-..." gives 00 02 04 00 and Data1 = 0x00020400.
    g->Data1 = (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) |
               (std::uint32_t(bytes[2]) << 8) | bytes[3];
    g->Data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
    g->Data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) g->Data4[i] = bytes[8 + i];
    return true;
}
}  // namespace

MVAPI HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) { return GuidToTaskString(rclsid, lplpsz); }
MVAPI HRESULT StringFromIID(REFIID riid, LPOLESTR* lplpsz) { return GuidToTaskString(riid, lplpsz); }

MVAPI HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid)
{
    if (!pclsid) return E_INVALIDARG;
    // A null string fails here too, as malformed text.
    if (!ParseGuid(lpsz, pclsid)) {
        *pclsid = IID_NULL;
        return CO_E_CLASSSTRING;
    }
    return S_OK;
}

MVAPI HRESULT IIDFromString(LPCOLESTR lpsz, IID* lpiid)
{
    if (!lpiid) return E_INVALIDARG;
    if (!ParseGuid(lpsz, lpiid)) {
        *lpiid = IID_NULL;
        // The same code as for a null lpiid, where CLSIDFromString tells the two apart.
        return E_INVALIDARG;
    }
    return S_OK;
}
