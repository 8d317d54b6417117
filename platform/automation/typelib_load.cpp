// Loading type libraries: a module's embedded type library (resource
// "TYPELIB" 1, or "TYPELIB" N for the path of the module followed by "/N")
// or a description file. Modules are recognised by their ELF header, so a
// description may carry any name (Molvane.tlb included).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "automation/typelib_description.h"
#include "automation/typelib_objects.h"
#include "com/text.h"
#include "core/sys.h"
#include "core/unique_fd.h"
#include "core/utf.h"
#include "platform/module.h"

namespace sys = molvane::core::sys;

namespace {

// Larger files are not type library descriptions.
constexpr off_t kMaxDescription = 16 * 1024 * 1024;

// Opens the path once and sorts it into module or text. For a module it returns S_OK with isModule
// true and leaves text alone, so the caller must fetch the resource itself. The early failures
// return before isModule is written, so callers set it to false first.
HRESULT ReadFileText(const std::string& path, std::string* text, bool* isModule)
{
    const molvane::core::UniqueFd fd(sys::Open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return TYPE_E_CANTLOADLIBRARY;
    struct stat st;
    // Only regular files pass, so st_size below is a real length and a directory or device is
    // refused.
    if (sys::Fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return TYPE_E_CANTLOADLIBRARY;
    char magic[4] = {};
    const ssize_t n = sys::Pread(fd.get(), magic, sizeof(magic), 0);
    *isModule = n == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
    if (*isModule) return S_OK;
    // The limit comes after the module test, so it bounds descriptions only; a larger module has
    // already returned.
    if (st.st_size > kMaxDescription) return TYPE_E_INVDATAREAD;
    try {
        text->resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        // A read may return fewer bytes than asked, so the loop goes on from done. A read that
        // yields nothing ends it, and the resize below cuts the text to the bytes received.
        while (done < text->size()) {
            const ssize_t got =
                sys::Pread(fd.get(), text->data() + done, text->size() - done, static_cast<off_t>(done));
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
        text->resize(done);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT ReadModuleResource(LPCOLESTR path, DWORD id, std::string* text)
{
    HMODULE module = LoadLibraryW(path);
    if (!module) return TYPE_E_CANTLOADLIBRARY;
    const void* data = nullptr;
    DWORD size = 0;
    HRESULT hr = S_OK;
    if (!MvFindResource(module, "TYPELIB", id, &data, &size)) {
        hr = TYPE_E_CANTLOADLIBRARY;
    } else {
        // data points into the loaded module, so the bytes are copied before FreeLibrary. Catching
        // the exception here lets a failed copy still reach that call.
        try {
            text->assign(static_cast<const char*>(data), size);
        } catch (const std::bad_alloc&) {
            hr = E_OUTOFMEMORY;
        }
    }
    FreeLibrary(module);
    return hr;
}

// "<module>/<N>": a module's further type library, by its resource number.
// Only a path that names no file of its own is read this way.
HRESULT ReadNumberedResource(const std::string& path, std::string* text)
{
    const auto slash = path.find_last_of('/');
    // Accepts one to five digits after the slash: in "/lib/a.so/12" slash is 9 and the size 12, so
    // the difference is 3. Five digits also keep id from overflowing. A slash at index 0 would
    // leave an empty module path.
    if (slash == std::string::npos || slash == 0 || slash + 1 == path.size() || path.size() - slash > 6)
        return TYPE_E_CANTLOADLIBRARY;
    DWORD id = 0;
    for (std::size_t i = slash + 1; i < path.size(); ++i) {
        if (path[i] < '0' || path[i] > '9') return TYPE_E_CANTLOADLIBRARY;
        id = id * 10 + static_cast<DWORD>(path[i] - '0');
    }
    const std::string modulePath = path.substr(0, slash);
    std::string unused;
    bool isModule = false;
    // The header is checked before LoadLibraryW gets the path, so a plain file or a directory in
    // front of the slash is refused here.
    if (FAILED(ReadFileText(modulePath, &unused, &isModule)) || !isModule) return TYPE_E_CANTLOADLIBRARY;
    std::u16string wide;
    if (!molvane::core::Utf16FromUtf8Strict(modulePath, &wide)) return TYPE_E_CANTLOADLIBRARY;
    return ReadModuleResource(wide.c_str(), id, text);
}

}  // namespace

MVAPI HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib)
{
    if (!pptlib) return E_INVALIDARG;
    *pptlib = nullptr;
    if (!szFile) return E_INVALIDARG;
    try {
        const auto path = molvane::core::Utf8FromUtf16Strict(molvane::com::View(szFile));
        if (!path || path->empty()) return TYPE_E_CANTLOADLIBRARY;
        std::string text;
        bool isModule = false;
        HRESULT hr = ReadFileText(*path, &text, &isModule);
        if (SUCCEEDED(hr) && isModule) hr = ReadModuleResource(szFile, 1, &text);
        // Second attempt for "<module>/<N>", made only when the first ended in
        // TYPE_E_CANTLOADLIBRARY. Too large a file or lack of memory is reported as it is. If this
        // attempt fails too, its own code is dropped and the first one is returned.
        if (hr == TYPE_E_CANTLOADLIBRARY && ReadNumberedResource(*path, &text) == S_OK) hr = S_OK;
        if (FAILED(hr)) return hr;
        std::shared_ptr<const molvane::automation::Library> lib;
        hr = molvane::automation::ParseDescription(text, &lib, nullptr);
        if (FAILED(hr)) return hr;
        return molvane::automation::CreateTypeLibObject(std::move(lib), pptlib);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

MVAPI HRESULT DispGetIDsOfNames(ITypeInfo* ptinfo, LPOLESTR* rgszNames, UINT cNames, DISPID* rgdispid)
{
    if (!ptinfo) return E_INVALIDARG;
    // The type information object does the lookup, and its result goes back unchanged.
    return ptinfo->GetIDsOfNames(rgszNames, cNames, rgdispid);
}

MVAPI HRESULT DispInvoke(void* _this, ITypeInfo* ptinfo, DISPID dispidMember, WORD wFlags,
                         DISPPARAMS* pparams, VARIANT* pvarResult, EXCEPINFO* pexcepinfo,
                         UINT* puArgErr)
{
    if (!ptinfo) return E_INVALIDARG;
    return ptinfo->Invoke(_this, dispidMember, wFlags, pparams, pvarResult, pexcepinfo, puArgErr);
}
