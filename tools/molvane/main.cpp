// molvane: a script host for automation objects on the command line. It
// creates an object by ProgID, calls one method by name, late-bound, with
// string arguments, and shows the object's progress events.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <molvane/client.hpp>
#include <new>
#include <optional>
#include <platform/registry.h>
#include <platform/typelib.h>
#include <string>
#include <thread>
#include <vector>

#include "core/trace_file.h"
#include "failures.h"
#include "local_file.h"
#include "interrupt.h"
#include "listener.h"
#include "machine_state.h"
#include "members.h"
#include "options.h"
#include "progress.h"
#include "result_text.h"
#include "retry.h"
#include "stdout_relay.h"
#include "terminal.h"
#include "utf.h"

using namespace molvane_cli;
using molvane::Bstr;
using molvane::Ptr;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// --fail: the server answered with an HTTP status of 400 or more (curl's number).
constexpr int kExitHttpError = 22;
constexpr int kExitWriteError = 23;
constexpr int kExitReadError = 26;
constexpr int kExitTimedOut = 28;

constexpr char kHelp[] = R"(Usage:
  molvane [OPTION ...] METHOD [ARG ...]
  molvane register [MODULE]
  molvane unregister [MODULE]
  molvane --help | --version

Calls one method of an automation object, late-bound: the object is created
by its ProgID (default Molvane.Conveyor) and METHOD is looked up by name, in
any letter case. Each ARG is passed as a string; optional arguments left off
stay omitted, and the object fills in their defaults. An ARG that is exactly
- is read as one line from standard input (without its line end), prompted
for without echo when standard input is a terminal; use it for passwords, so
that they never stand on a command line. Such lines are read once, also when
the call is retried. Options may stand before or after METHOD; -- ends them,
so that what follows is taken as METHOD and ARGs even if it starts with -.

Methods of Molvane.Conveyor ([] marks an optional argument):
  DownloadFile URL LOCALPATH [USER] [PASSWORD]   prints the HTTP status
  UploadFile URL LOCALPATH [USER] [PASSWORD]     prints the HTTP status
  Delete URL [USER] [PASSWORD]                   prints the HTTP status
  CreateFolder URL [USER] [PASSWORD]             prints the HTTP status
  FTPGetFile URL LOCALPATH [USER] [PASSWORD]
  FTPPutFile URL LOCALPATH [USER] [PASSWORD]
  FTPDeleteFile URL [USER] [PASSWORD]
  StorePassword URL USER PASSWORD
  RetrievePassword URL USER                      prints the password
A LOCALPATH of - for DownloadFile or FTPGetFile writes the download to
standard output; the HTTP status then goes to standard error, as it does
when LOCALPATH names standard output otherwise (/dev/stdout). A LOCALPATH
of - for UploadFile or FTPPutFile uploads the data on standard input.

Methods of Molvane.Remote, the module's second class; a method that
Molvane.Conveyor lacks is called there unless --progid names a class:
  DeletePassword URL USER                        forgets the stored password
  ListPasswords                                  prints HOST<TAB>USER for each stored
                      password, never the password; as the store keeps them,
                      with ASCII letters in upper case
  Info URL [USER] [PASSWORD]                     prints NAME<TAB>SIZE<TAB>TIME<TAB>TYPE:
                      TIME in UTC (2027-01-04T10:00:00Z), TYPE folder, file or
                      missing (WebDAV PROPFIND, HEAD where the server has
                      no PROPFIND, FTP SIZE and MDTM; a missing resource is no
                      failure); control characters and \ in NAME or USER
                      shown as \xNN
  List URL [USER] [PASSWORD]                     prints such a line for each entry
                      of the folder (WebDAV PROPFIND of depth 1, FTP MLSD or LIST)
  Move URL DESTINATION OVERWRITE [USER] [PASSWORD]
  Copy URL DESTINATION OVERWRITE [USER] [PASSWORD]
                      on the server (WebDAV MOVE, COPY; FTP RNFR and RNTO, no
                      Copy); OVERWRITE true or false: whether an existing
                      DESTINATION is replaced
  MakeFolder URL [USER] [PASSWORD]               with its missing parents (MKCOL, MKD)
  RemoveFolder URL RECURSIVE [USER] [PASSWORD]   an empty folder, or with RECURSIVE
                      true one with all it holds (DELETE, RMD)
  ResumeDownload URL LOCALPATH [USER] [PASSWORD] prints the HTTP status: goes on
                      from the end of LOCALPATH while the resource is the one
                      its bytes came from (206), else fetches it whole (200);
                      416 when LOCALPATH holds it all already (HTTP Range
                      with If-Range; FTP REST while SIZE and MDTM are unchanged)
  An ftp:// URL's port is used (21 without one).

@OPTIONS@
SECONDS may have a fraction (0.5); short options may stand together (-vq).

Environment:
  MOLVANE_PLATFORM_ROOT  the machine state (registry, secret store); default
                      /var/lib/molvane, where creating it and registering
                      need root
  MOLVANE_INTERNET_CONNECT_TIMEOUT_MS, MOLVANE_INTERNET_RECEIVE_TIMEOUT_MS
                      the two timeouts in whole milliseconds, 1 to
                      2147483647; any other value is a usage error
  MOLVANE_TRACE       1 or stderr: the wire trace to standard error; a path
                      with a / in it: appended to that file (a regular
                      file of your own, no symbolic link); 0: none
  TERM                dumb (or unset): the bar is drawn without escape codes
  SSL_CERT_FILE, SSL_CERT_DIR
                      the CAs to trust, in place of the system's store
  http_proxy, https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY, ftp_proxy,
  no_proxy, NO_PROXY  proxies, as curl reads them

Output: a method that returns a value (an HTTP status, a password) prints it
on standard output with a line end; nothing else goes there.

Failures: the error's description, exactly as the object composed it, is
written to standard error followed by a line end (on a terminal, control
characters in it other than line end and tab are shown as \xNN, as in the
trace); a line starting "molvane: " follows where the command can say what
was tried (host:port, the proxy) and what to do.

Exit status:
@EXIT@
register and unregister (they must come first) load MODULE and call its
DllRegisterServer or DllUnregisterServer; without MODULE they take the
module installed with this command (<prefix>/lib/molvane/Molvane.so beside
<prefix>/bin/molvane); on failure the result code is
shown in hex with its meaning, and the exit status is 1. unregister of a
MODULE whose file is gone removes what the registry holds for that path
(its classes, ProgIDs, AppID and type library entries). Registration data
lives in the machine state under MOLVANE_PLATFORM_ROOT (default
/var/lib/molvane, which needs root).
)";

// The help with its options and exit statuses from their tables.
std::string HelpText()
{
    std::string statuses;
    for (const auto& e : ExitStatusTable()) {
        char number[8];
        std::snprintf(number, sizeof number, "  %-4d", e.status);
        std::string line = number;
        std::string_view rest = e.meaning;
        while (!rest.empty()) {
            std::size_t cut = rest.size();
            if (line.size() + cut > 78) cut = rest.rfind(' ', 78 - line.size());
            line += rest.substr(0, cut);
            statuses += line + "\n";
            rest = cut < rest.size() ? rest.substr(cut + 1) : std::string_view();
            line = "      ";
        }
    }
    std::string text = kHelp;
    text.replace(text.find("@OPTIONS@\n"), 10, OptionHelp());
    text.replace(text.find("@EXIT@\n"), 7, statuses + "\n");
    return text;
}

int UsageError(const std::string& message)
{
    std::fprintf(stderr, "molvane: %s\nTry 'molvane --help'.\n", message.c_str());
    return kExitUsage;
}

int Failure(const std::string& message)
{
    std::fprintf(stderr, "molvane: %s\n", message.c_str());
    return kExitFailed;
}

bool SameName(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char16_t c) {
            return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// ---- register / unregister ----

int RemoveRegistrationOf(const std::string& path)
{
    std::u16string wide;
    if (!Utf16FromUtf8(path, wide)) return UsageError("the module path is not valid UTF-8");
    const HRESULT hr = MvRegistryRemoveServer(wide.c_str());
    if (hr == REGDB_E_CLASSNOTREG)
        return Failure("cannot unregister " + path + ": the file is missing and nothing is registered for it");
    if (FAILED(hr)) {
        Failure("cannot unregister " + path + ": the file is missing, and removing what is registered for it "
                "failed: " + DescribeResult(hr));
        std::fputs(ExplainRegistrarFailure(LookAtMachineState()).c_str(), stderr);
        return kExitFailed;
    }
    return kExitOk;
}

int RunRegistrar(bool registering, const std::string& modulePath)
{
    const char* const entry = registering ? "DllRegisterServer" : "DllUnregisterServer";
    // The module records its own full path at registration: load it by an
    // absolute path, never through the library search path.
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(modulePath, ec);
    if (ec) path = modulePath;
    path = path.lexically_normal();
    // A module that is gone cannot unregister itself: what the registry
    // holds for its path is removed instead.
    struct stat st {};
    if (!registering && ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return RemoveRegistrationOf(path.string());
    if (!std::filesystem::is_regular_file(path, ec)) {
        return Failure("cannot load " + path.string() + ": " +
                       DescribeResult(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)) +
                       ": no such file");
    }
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* why = ::dlerror();
        return Failure("cannot load " + path.string() + ": " +
                       DescribeResult(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)) + ": " +
                       (why ? why : "unknown reason"));
    }
    auto* fn = reinterpret_cast<PFN_DllRegisterServer>(::dlsym(module, entry));
    if (!fn) {
        return Failure(path.string() + " has no " + entry + ": " +
                       DescribeResult(HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)));
    }
    const MachineState state = LookAtMachineState();
    const HRESULT hr = fn();
    if (FAILED(hr)) {
        Failure(std::string(entry) + " failed: " + DescribeResult(hr));
        std::fputs(ExplainRegistrarFailure(state).c_str(), stderr);
        return kExitFailed;
    }
    return kExitOk;
}

// ---- calling a method ----

// Names of a member's parameters from the object's type information; empty
// when the object has none to give.
std::vector<std::u16string> ParameterNames(IDispatch* object, DISPID member)
{
    std::vector<std::u16string> names;
    UINT count = 0;
    if (FAILED(object->GetTypeInfoCount(&count)) || count == 0) return names;
    Ptr<ITypeInfo> info;
    if (FAILED(object->GetTypeInfo(0, LOCALE_USER_DEFAULT, info.Put())) || !info) return names;
    BSTR raw[32] = {};
    UINT got = 0;
    if (FAILED(info->GetNames(member, raw, 32, &got))) return names;
    for (UINT i = 0; i < got && i < 32; ++i) {
        if (i > 0) names.emplace_back(raw[i] ? raw[i] : u"", raw[i] ? SysStringLen(raw[i]) : 0);
        SysFreeString(raw[i]);
    }
    return names;
}

std::optional<std::size_t> FindName(const std::vector<std::u16string>& names, std::u16string_view name)
{
    for (std::size_t i = 0; i < names.size(); ++i)
        if (SameName(names[i], name)) return i;
    return std::nullopt;
}

// The description a failed call left: the exception information of the call
// or, failing that, the thread's error object. Empty when there is none.
std::optional<std::u16string> FailureDescription(HRESULT hr, EXCEPINFO& excep)
{
    if (hr == DISP_E_EXCEPTION) {
        if (excep.pfnDeferredFillIn) excep.pfnDeferredFillIn(&excep);
        if (excep.bstrDescription)
            return std::u16string(excep.bstrDescription, SysStringLen(excep.bstrDescription));
    }
    Ptr<IErrorInfo> error;
    if (GetErrorInfo(0, error.Put()) == S_OK && error) {
        Bstr description;
        if (SUCCEEDED(error->GetDescription(description.Out())) && description.get())
            return std::u16string(description.View());
    }
    return std::nullopt;
}

void ClearExcepInfo(EXCEPINFO& excep)
{
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
    excep = EXCEPINFO{};
}

struct CallOutcome {
    HRESULT hr = S_OK;
    VARIANT result{};
    EXCEPINFO excep{};
    UINT argErr = 0;
    // The failure's description, taken once (the error object goes with it).
    std::optional<std::u16string> description;
};

// Calls member with the arguments in order (the last one first in rgvarg,
// as dispatch wants them).
void Call(IDispatch* object, DISPID member, const std::vector<BSTR>& args, CallOutcome& out)
{
    std::vector<VARIANT> rgvarg(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        VARIANT& v = rgvarg[args.size() - 1 - i];
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = args[i];  // still owned by the caller
    }
    DISPPARAMS params{rgvarg.empty() ? nullptr : rgvarg.data(), nullptr,
                      static_cast<UINT>(rgvarg.size()), 0};
    VariantInit(&out.result);
    out.excep = EXCEPINFO{};
    out.argErr = 0;
    SetErrorInfo(0, nullptr);
    out.hr = object->Invoke(member, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                            &out.result, &out.excep, &out.argErr);
    out.description.reset();
    if (FAILED(out.hr)) out.description = FailureDescription(out.hr, out.excep);
}

void ClearOutcome(CallOutcome& call)
{
    if (call.result.vt == VT_BSTR && call.result.bstrVal)
        ::explicit_bzero(call.result.bstrVal, SysStringByteLen(call.result.bstrVal));
    VariantClear(&call.result);
    ClearExcepInfo(call.excep);
    call.description.reset();
}

// What a failure's hint needs to know of the call.
struct CallTarget {
    std::string url;
    std::string local;  // as the user gave it
};

// The line after a failure's text: what was tried and what to do, with the
// exit status of the failure's kind.
int HintAndStatus(const std::string& method, const CallTarget& target, const std::u16string& description)
{
    const std::string text = Utf8FromUtf16(description);
    const FailureRow* row = ClassifyFailure(method, text);
    std::string hint = UrlNote(method, target.url);
    if (hint.empty() && row) {
        Attempt attempt = AttemptFor(method, target.url);
        attempt.local = target.local;
        attempt.root = LookAtMachineState().root;
        hint = FillHint(row->hint, attempt);
    }
    if (!hint.empty()) std::fprintf(stderr, "molvane: %s\n", hint.c_str());
    std::fflush(stderr);
    return row ? row->status : kExitFailed;
}

int ReportCallFailure(const std::string& method, std::size_t argCount, CallOutcome& call,
                      const CallTarget& target = {}, bool hint = true)
{
    const HRESULT hr = call.hr;
    if (hr == DISP_E_BADPARAMCOUNT || hr == DISP_E_PARAMNOTOPTIONAL)
        return UsageError("wrong number of arguments for " + method);
    if (hr == DISP_E_MEMBERNOTFOUND) return UsageError(method + " cannot be called as a method");
    if (hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW) {
        std::string which;
        if (call.argErr < argCount) which = " " + std::to_string(argCount - call.argErr);
        return UsageError("argument" + which + " of " + method + " does not fit its type");
    }
    if (const auto& description = call.description) {
        std::string text = TextForStderr(Utf8FromUtf16(*description), ::isatty(STDERR_FILENO) == 1);
        text.push_back('\n');
        std::fwrite(text.data(), 1, text.size(), stderr);
        if (!hint) return kExitFailed;
        return HintAndStatus(method, target, *description);
    }
    HRESULT shown = hr;
    if (hr == DISP_E_EXCEPTION && call.excep.scode != 0) shown = call.excep.scode;
    return Failure(method + " failed: " + DescribeResult(shown));
}

// Where a result goes: standard output, or standard error when standard
// output carries the download.
// A property of a result object, as text ("" when it has none).
std::string PropertyText(IDispatch* object, const char16_t* name)
{
    std::u16string n = name;
    LPOLESTR names[1] = {n.data()};
    DISPID id = DISPID_UNKNOWN;
    if (FAILED(object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id))) return "";
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT value, text;
    VariantInit(&value);
    VariantInit(&text);
    std::string out;
    if (SUCCEEDED(object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &value, nullptr,
                                 nullptr))) {
        if (value.vt == VT_BOOL) {
            out = value.boolVal ? "1" : "";
        } else if (SUCCEEDED(VariantChangeType(&text, &value, 0, VT_BSTR)) && text.bstrVal) {
            out = Utf8FromUtf16(std::u16string_view(text.bstrVal, SysStringLen(text.bstrVal)));
        }
    }
    VariantClear(&text);
    VariantClear(&value);
    return out;
}

// An entry (Remote's Info): "name<TAB>size<TAB>time<TAB>type", the type
// folder, file or missing; a stored password's name (ListPasswords):
// "host<TAB>user".
std::string EntryLine(IDispatch* entry)
{
    std::u16string host = u"Host";
    LPOLESTR names[1] = {host.data()};
    DISPID id = DISPID_UNKNOWN;
    if (SUCCEEDED(entry->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id)))
        return FieldText(PropertyText(entry, u"Host")) + "\t" + FieldText(PropertyText(entry, u"UserName"));
    const std::string type = PropertyText(entry, u"Exists").empty()     ? "missing"
                             : PropertyText(entry, u"IsFolder").empty() ? "file"
                                                                         : "folder";
    return FieldText(PropertyText(entry, u"Name")) + "\t" + PropertyText(entry, u"Size") + "\t" +
           FieldText(PropertyText(entry, u"Modified")) + "\t" + type;
}

// The enumerator of a collection (its DISPID_NEWENUM), or null for an
// object that is none.
Ptr<IEnumVARIANT> ItemsOf(IDispatch* object)
{
    Ptr<IEnumVARIANT> items;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT value;
    VariantInit(&value);
    if (SUCCEEDED(object->Invoke(DISPID_NEWENUM, IID_NULL, LOCALE_USER_DEFAULT,
                                 DISPATCH_METHOD | DISPATCH_PROPERTYGET, &none, &value, nullptr, nullptr)) &&
        (value.vt == VT_UNKNOWN || value.vt == VT_DISPATCH) && value.punkVal)
        value.punkVal->QueryInterface(IID_IEnumVARIANT, items.PutVoid());
    VariantClear(&value);
    return items;
}

// An object result: one line per item of a collection (Remote's List), or
// the line of one entry (Info).
int PrintObject(IDispatch* object, std::FILE* to)
{
    std::string text;
    if (const Ptr<IEnumVARIANT> items = ItemsOf(object)) {
        for (;;) {
            VARIANT item;
            VariantInit(&item);
            ULONG fetched = 0;
            if (FAILED(items->Next(1, &item, &fetched)) || fetched == 0) break;
            if (item.vt == VT_DISPATCH && item.pdispVal) text += EntryLine(item.pdispVal) + "\n";
            VariantClear(&item);
        }
    } else {
        text = EntryLine(object) + "\n";
    }
    if (std::fwrite(text.data(), 1, text.size(), to) != text.size() || std::fflush(to) != 0)
        return Failure(std::string("cannot write the result: ") + std::strerror(errno));
    return kExitOk;
}

int PrintResult(const VARIANT& result, std::FILE* to)
{
    if (result.vt == VT_EMPTY) return kExitOk;
    if (result.vt == VT_DISPATCH && result.pdispVal) return PrintObject(result.pdispVal, to);
    VARIANT text;
    VariantInit(&text);
    if (FAILED(VariantChangeType(&text, &result, 0, VT_BSTR))) {
        return Failure("the result (variant type " + std::to_string(result.vt) +
                       ") cannot be shown as text");
    }
    std::string line =
        Utf8FromUtf16(std::u16string_view(text.bstrVal, text.bstrVal ? SysStringLen(text.bstrVal) : 0));
    if (text.bstrVal) ::explicit_bzero(text.bstrVal, SysStringByteLen(text.bstrVal));
    VariantClear(&text);
    line.push_back('\n');
    const bool written = std::fwrite(line.data(), 1, line.size(), to) == line.size() &&
                         std::fflush(to) == 0;
    const int saved = errno;
    Wipe(line);
    if (!written) return Failure(std::string("cannot write the result: ") + std::strerror(saved));
    return kExitOk;
}

// The module registered for a class, for a message that names it.
std::optional<std::string> RegisteredModule(REFCLSID clsid)
{
    OLECHAR text[40];
    StringFromGUID2(clsid, text, 40);
    const std::u16string key = u"CLSID\\" + std::u16string(text) + u"\\InprocServer32";
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return std::nullopt;
    WCHAR path[4096];
    DWORD size = sizeof(path) - sizeof(WCHAR), type = 0;
    const LSTATUS st = RegQueryValueExW(k, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(path), &size);
    RegCloseKey(k);
    if (st != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
    std::u16string_view value(path, size / sizeof(WCHAR));
    while (!value.empty() && value.back() == u'\0') value.remove_suffix(1);
    return Utf8FromUtf16(value);
}

// The variables the platform reads are checked here, so that a mistyped
// value is a usage error before anything starts rather than a failed call
// (or, in older versions, a value silently ignored); then the options set
// them.
int ApplyEnvironment(const Options& opt)
{
    for (const char* name : {"MOLVANE_INTERNET_CONNECT_TIMEOUT_MS", "MOLVANE_INTERNET_RECEIVE_TIMEOUT_MS"}) {
        const char* value = std::getenv(name);
        if (value && *value && !ValidTimeoutMs(value)) {
            return UsageError(std::string(name) + " is '" + value +
                              "': it takes whole milliseconds from 1 to " + std::to_string(kMaxTimeoutMs));
        }
    }
    const char* trace = std::getenv("MOLVANE_TRACE");
    if (!opt.verbose && trace && *trace) {
        const std::string value = trace;
        if (value.find('/') != std::string::npos) {
            const int fd = molvane::core::OpenTraceFile(trace);
            if (fd < 0) {
                const int error = errno;
                const std::string why = error == molvane::core::kTraceIsLink ? "it is a symbolic link"
                                        : error == molvane::core::kTraceForeignLink ? HoldFailure(error)
                                        : error == molvane::core::kTraceNotOwned
                                            ? "it is not a file of this user's own with one name"
                                        : error == molvane::core::kTraceNotRegular || error == ENXIO
                                            ? "it is not a regular file"
                                            : std::strerror(error);
                return Failure("cannot write the trace to " + value + " (MOLVANE_TRACE): " + why);
            }
            ::close(fd);
        } else if (value != "0" && value != "1" && value != "stderr") {
            return UsageError("MOLVANE_TRACE is '" + value +
                              "': it takes 1 (standard error), a path with a / in it, or 0");
        }
    }
    if (opt.connectTimeoutMs)
        ::setenv("MOLVANE_INTERNET_CONNECT_TIMEOUT_MS", std::to_string(*opt.connectTimeoutMs).c_str(), 1);
    if (opt.receiveTimeoutMs)
        ::setenv("MOLVANE_INTERNET_RECEIVE_TIMEOUT_MS", std::to_string(*opt.receiveTimeoutMs).c_str(), 1);
    if (opt.verbose) ::setenv("MOLVANE_TRACE", "1", 1);
    return kExitOk;
}

// Methods of Molvane.Conveyor whose local file is written (a LOCALPATH of
// - is standard output) or read (its size is the bar's total).
bool WritesLocalFile(const std::string& method)
{
    const std::string m = AsciiLower(method);
    return m == "downloadfile" || m == "ftpgetfile" || m == "resumedownload";
}

bool ReadsLocalFile(const std::string& method)
{
    const std::string m = AsciiLower(method);
    return m == "uploadfile" || m == "ftpputfile";
}

// An integer result (an HTTP status); nothing for any other kind.
std::optional<long> IntegerResult(const VARIANT& v)
{
    switch (v.vt) {
    case VT_I2: return v.iVal;
    case VT_I4:
    case VT_INT: return v.lVal;
    case VT_UI4:
    case VT_UINT: return static_cast<long>(v.ulVal);
    default: return std::nullopt;
    }
}

// A local file as it stood before the call, to tell afterwards whether the
// call changed it.
struct FileState {
    bool exists = false;
    struct stat st {};
};

FileState StateOf(const std::string& path)
{
    FileState f;
    f.exists = ::stat(path.c_str(), &f.st) == 0;
    return f;
}

bool SameState(const FileState& a, const FileState& b)
{
    if (a.exists != b.exists) return false;
    if (!a.exists) return true;
    return a.st.st_ino == b.st.st_ino && a.st.st_size == b.st.st_size &&
           a.st.st_mtim.tv_sec == b.st.st_mtim.tv_sec && a.st.st_mtim.tv_nsec == b.st.st_mtim.tv_nsec;
}

// What an interrupted call left behind, for standard error. `reached` is
// the last progress code the call raised (0: none).
std::string LeftBehind(const std::string& method, LONG reached, const std::string& local,
                       const FileState& before, bool toStdout, std::uint64_t relayed)
{
    const std::string m = AsciiLower(method);
    if (m == "downloadfile" || m == "ftpgetfile" || m == "resumedownload") {
        if (toStdout) return std::to_string(relayed) + " bytes of the download went to standard output";
        const FileState after = StateOf(local);
        if (SameState(before, after)) return local + " is as it was";
        return "the partial download is left in " + local + " (" + std::to_string(after.st.st_size) + " bytes)";
    }
    const bool sent = reached >= cnvSendingRequest;
    if (m == "uploadfile")
        return sent ? "the upload was not completed; a server that stores a PUT only once its body is "
                      "whole keeps its previous file"
                    : "nothing was sent: the server's file is as before";
    if (m == "ftpputfile")
        return sent ? "the upload was not completed; the server's file may hold the part that was sent"
                    : "nothing was sent: the server's file is as before";
    if (m == "delete" || m == "createfolder" || m == "ftpdeletefile")
        return sent ? "the request may have reached the server" : "nothing was sent to the server";
    return {};
}

// The class a method only Remote has is found in, when no --progid names one.
constexpr char kSecondClass[] = "Molvane.Remote";

// The object's default event interface, as its class information names it;
// Conveyor's where the object says nothing.
IID EventInterfaceOf(IDispatch* object)
{
    IID events = DIID__IConveyorEvents;
    Ptr<IProvideClassInfo2> info;
    if (SUCCEEDED(object->QueryInterface(IID_IProvideClassInfo2, info.PutVoid())) && info) {
        IID named{};
        if (SUCCEEDED(info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &named))) events = named;
    }
    return events;
}

int WrongArgumentCount(const std::string& typed, const MethodInfo& method)
{
    std::fprintf(stderr, "molvane: wrong number of arguments for %s\nUsage: molvane [OPTION ...] %s\n",
                 typed.c_str(), UsageLine(method).c_str());
    return kExitUsage;
}

// The arguments given as -, each one line of standard input, in order;
// the one at `data` (a download to, or an upload from, standard output or
// input; npos for none) is left as it is.
int ReadDashArguments(std::vector<std::string>& args, const std::vector<std::u16string>& params,
                      std::size_t data)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "-" || i == data) continue;
        std::string label = i < params.size() && !params[i].empty()
                                ? Utf8FromUtf16(params[i])
                                : "argument " + std::to_string(i + 1);
        std::string line;
        switch (ReadArgumentLine(STDIN_FILENO, label + ": ", line)) {
        case LineResult::Ok:
            break;
        case LineResult::End:
            return UsageError("standard input ended before argument " + std::to_string(i + 1) +
                              " (" + label + ") was read");
        case LineResult::Error:
            Failure("cannot read argument " + std::to_string(i + 1) + " from standard input: " +
                    std::strerror(errno));
            return kExitReadError;
        }
        std::u16string probe;
        if (!Utf16FromUtf8(line, probe)) {
            Wipe(line);
            return UsageError("argument " + std::to_string(i + 1) + " read from standard input is not valid UTF-8");
        }
        Wipe(probe);
        Wipe(args[i]);
        args[i] = std::move(line);
    }
    return kExitOk;
}

// The local file around the call: standard input spooled for an upload
// of -, the missing folders of a download's target made, and a download
// under --atomic pointed at a temporary file beside its target.
int ArrangeLocalFile(Options& opt, std::size_t localPath, bool fromStdin, bool writesFile, StdinSpool& spool,
                     AtomicTarget& atomic)
{
    // What is left of standard input, after the lines read before, is the
    // data of an upload from -.
    if (fromStdin) {
        std::string why;
        if (!spool.Fill(STDIN_FILENO, why)) {
            std::fprintf(stderr, "molvane: %s\n", why.c_str());
            return kExitReadError;
        }
        opt.args[localPath] = spool.path();
    }
    if (writesFile) {
        std::string why;
        if (opt.createDirs && !CreateParentDirs(opt.args[localPath], why)) {
            std::fprintf(stderr, "molvane: %s\n", why.c_str());
            return kExitWriteError;
        }
        if (opt.atomic) {
            // A rename would put a file in place of a device, a pipe or a
            // link: only a regular file, or none yet, is replaced.
            struct stat existing {};
            if (::lstat(opt.args[localPath].c_str(), &existing) == 0 && !S_ISREG(existing.st_mode))
                return UsageError("--atomic: " + opt.args[localPath] + " is not a regular file");
            if (!atomic.Start(opt.args[localPath], why)) {
                std::fprintf(stderr, "molvane: %s\n", why.c_str());
                return kExitWriteError;
            }
            opt.args[localPath] = atomic.path();
        }
    }
    return kExitOk;
}

// --max-time: once the time is up, the command ends where it stands (the
// call cannot be stopped from outside), leaving no temporary download.
class Deadline {
public:
    explicit Deadline(std::optional<std::int64_t> ms)
    {
        if (!ms) return;
        m_thread = std::thread([this, ms] {
            std::unique_lock lock(m_lock);
            if (m_wake.wait_for(lock, std::chrono::milliseconds(*ms), [this] { return m_disarmed; })) return;
            DiscardPendingTemporary();
            std::fprintf(stderr, "molvane: the command ran longer than --max-time (%s)\n",
                         FormatDelay(*ms).c_str());
            std::fflush(nullptr);
            ::_exit(kExitTimedOut);
        });
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() { Disarm(); }
    void Disarm()
    {
        {
            std::lock_guard lock(m_lock);
            m_disarmed = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_disarmed = false;
    std::thread m_thread;
};

// What the steps of one method call share, from the object to the outcome.
// Declared in the order the call builds them: what depends on a member is
// torn down before it.
struct MethodRun {
    explicit MethodRun(Options& options) : opt(options) {}
    Options& opt;
    Ptr<IDispatch> object;
    DISPID member = DISPID_UNKNOWN;
    std::vector<MethodInfo> methods;
    std::vector<std::u16string> params;
    std::size_t localPath = 1;  // the LOCALPATH argument's place
    bool writes = false;        // the method writes a local file
    bool hasLocal = false;      // and LOCALPATH was given
    bool toStdout = false;      // a download to standard output (LOCALPATH -)
    bool fromStdin = false;     // an upload from standard input (LOCALPATH -)
    bool statusToStderr = false;
    CallTarget target;
    StdinSpool spool;
    AtomicTarget atomic;
    StdoutRelay relay;
    std::vector<Bstr> owned;
    std::vector<BSTR> args;
    CallOutcome call;
};

// Arguments must be text the object can take before anything starts.
int CheckArgumentText(const Options& opt)
{
    for (std::size_t i = 0; i < opt.args.size(); ++i) {
        std::u16string probe;
        if (opt.args[i] != "-" && !Utf16FromUtf8(opt.args[i], probe))
            return UsageError("argument " + std::to_string(i + 1) + " is not valid UTF-8");
    }
    return kExitOk;
}

// The object, by ProgID or CLSID, with a message for each way it fails.
int CreateObject(MethodRun& run)
{
    const Options& opt = run.opt;
    std::u16string progid;
    if (!Utf16FromUtf8(opt.progid, progid)) return UsageError("the ProgID is not valid UTF-8");
    CLSID clsid{};
    const MachineState state = LookAtMachineState();
    HRESULT hr = progid.starts_with(u"{") ? CLSIDFromString(progid.c_str(), &clsid)
                                          : CLSIDFromProgID(progid.c_str(), &clsid);
    if (FAILED(hr)) {
        std::fputs(ExplainLookupFailure(state, opt.progid, hr).c_str(), stderr);
        return kExitFailed;
    }
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, run.object.PutVoid());
    if (hr == CO_E_DLLNOTFOUND) {
        if (const auto module = RegisteredModule(clsid))
            return Failure("cannot create " + opt.progid + ": its module " + *module + " is missing (molvane "
                           "unregister " + *module + " removes the registration): " + DescribeResult(hr));
    }
    if (hr == E_ACCESSDENIED) {
        return Failure("cannot create " + opt.progid + ": no module is loaded through " + state.registry +
                       ", which another user owns or may change (set MOLVANE_PLATFORM_ROOT to a state root of "
                       "your own): " + DescribeResult(hr));
    }
    if (FAILED(hr) || !run.object) {
        return Failure("cannot create " + opt.progid + ": " + DescribeResult(FAILED(hr) ? hr : E_POINTER));
    }
    return kExitOk;
}

// The method by name, in the object's class or else in the second one,
// and the names of its parameters.
int LookUpMethod(MethodRun& run)
{
    Options& opt = run.opt;
    std::u16string methodName;
    if (!Utf16FromUtf8(opt.method, methodName)) return UsageError("the method name is not valid UTF-8");
    LPOLESTR names[1] = {methodName.data()};
    HRESULT hr = run.object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &run.member);
    run.methods = ListMethods(run.object.get());
    if (hr == DISP_E_UNKNOWNNAME || hr == DISP_E_MEMBERNOTFOUND) {
        std::vector<std::string> known;
        for (const auto& m : run.methods) known.push_back(m.name);
        // A method only the second class has is called there, unless the
        // caller named the class.
        Ptr<IDispatch> second;
        CLSID secondClsid{};
        if (!opt.progidGiven && SUCCEEDED(CLSIDFromProgID(u"Molvane.Remote", &secondClsid)) &&
            SUCCEEDED(CoCreateInstance(secondClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                       second.PutVoid())) &&
            second) {
            if (SUCCEEDED(second->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &run.member))) {
                run.object = std::move(second);
                opt.progid = kSecondClass;
                run.methods = ListMethods(run.object.get());
                hr = S_OK;
            } else {
                for (const auto& m : ListMethods(second.get())) known.push_back(m.name);
            }
        }
        if (FAILED(hr))
            return UsageError(opt.progid + " has no method " + opt.method +
                              DidYouMean(NearestNames(opt.method, known)));
    }
    if (FAILED(hr)) return Failure("cannot look up " + opt.method + ": " + DescribeResult(hr));
    run.params = ParameterNames(run.object.get(), run.member);
    return kExitOk;
}

// The arguments against the method: where LOCALPATH stands (-O puts it
// there), how many there are, and where the data of a download or an
// upload goes or comes from.
int FitArguments(MethodRun& run)
{
    Options& opt = run.opt;
    run.localPath = FindName(run.params, u"localPathname").value_or(1);
    run.writes = WritesLocalFile(opt.method);
    if (opt.remoteName || opt.atomic || opt.createDirs) {
        if (!run.writes) {
            return UsageError(std::string(opt.remoteName ? "-O" : opt.atomic ? "--atomic" : "--create-dirs") +
                              ": " + opt.method + " writes no local file");
        }
    }
    if (opt.remoteName && !opt.args.empty() && run.localPath <= opt.args.size()) {
        // Only a plain name of the current folder: a URL must not choose
        // where on the disk its download lands.
        const std::string name = RemoteName(opt.args[0]);
        if (name.empty())
            return UsageError("-O: the URL's path ends in no file name (nothing, . or ..): give LOCALPATH");
        opt.args.insert(opt.args.begin() + static_cast<std::ptrdiff_t>(run.localPath), name);
    }
    // The count is checked before any argument is read from standard input.
    for (const auto& m : run.methods) {
        if (AsciiLower(m.name) != AsciiLower(opt.method)) continue;
        if (opt.args.size() < m.required || opt.args.size() > m.params.size())
            return WrongArgumentCount(opt.method, m);
    }

    run.hasLocal = run.localPath < opt.args.size();
    const std::string local = run.hasLocal ? opt.args[run.localPath] : "";
    run.target = CallTarget{opt.args.empty() ? "" : opt.args[0], local};
    run.toStdout = run.writes && run.hasLocal && local == "-";
    run.fromStdin = ReadsLocalFile(opt.method) && run.hasLocal && local == "-";
    // The status must not land in the data, by whatever name the data goes
    // to standard output.
    run.statusToStderr = run.toStdout || (run.writes && run.hasLocal && IsStandardOutput(local));
    if (run.toStdout && (opt.atomic || opt.createDirs || opt.remoteName))
        return UsageError("a download to standard output takes no --atomic, --create-dirs or -O");
    return kExitOk;
}

// A download to - goes through a relay to standard output.
int StartRelay(MethodRun& run)
{
    if (!run.toStdout) return kExitOk;
    if (!run.relay.Start()) return Failure(std::string("cannot pass on standard output: ") + std::strerror(errno));
    run.opt.args[run.localPath] = run.relay.path();
    return kExitOk;
}

// The arguments as automation strings, in order.
int MakeCallArguments(MethodRun& run)
{
    for (const std::string& a : run.opt.args) {
        std::u16string w;
        Utf16FromUtf8(a, w);
        run.owned.push_back(Bstr::Adopt(SysAllocStringLen(w.data(), static_cast<UINT>(w.size()))));
        Wipe(w);
        if (!run.owned.back().get()) return Failure("out of memory");
        run.args.push_back(run.owned.back().get());
    }
    return kExitOk;
}

// --stored-password: a method given a user name and no password is given
// the one stored for the URL's host and that user.
int FetchStoredPassword(MethodRun& run)
{
    const Options& opt = run.opt;
    if (!opt.storedPassword) return kExitOk;
    std::vector<BSTR>& args = run.args;
    std::vector<Bstr>& owned = run.owned;
    const auto user = FindName(run.params, u"userName");
    const auto password = FindName(run.params, u"password");
    const std::size_t url = FindName(run.params, u"url").value_or(0);
    if (!user || !password)
        return UsageError("--stored-password: " + opt.method + " takes no user name and password");
    if (*user >= args.size() || SysStringLen(args[*user]) == 0)
        return UsageError("--stored-password needs a user name argument");
    if (*password < args.size() && SysStringLen(args[*password]) != 0) return kExitOk;
    std::u16string retrieveName = u"RetrievePassword";
    LPOLESTR rnames[1] = {retrieveName.data()};
    DISPID retrieve = DISPID_UNKNOWN;
    HRESULT hr = run.object->GetIDsOfNames(IID_NULL, rnames, 1, LOCALE_USER_DEFAULT, &retrieve);
    if (FAILED(hr)) return UsageError("--stored-password: " + opt.progid + " has no RetrievePassword");
    if (url >= args.size()) return UsageError("--stored-password needs a URL argument");
    CallOutcome lookup;
    Call(run.object.get(), retrieve, {args[url], args[*user]}, lookup);
    if (FAILED(lookup.hr)) {
        const int code = ReportCallFailure("RetrievePassword", 2, lookup);
        ClearOutcome(lookup);
        return code;
    }
    VARIANT text;
    VariantInit(&text);
    hr = VariantChangeType(&text, &lookup.result, 0, VT_BSTR);
    ClearOutcome(lookup);
    if (FAILED(hr)) return Failure("RetrievePassword gave no text: " + DescribeResult(hr));
    // Omitted arguments between the user name and the password
    // become empty strings, as their defaults are.
    while (owned.size() <= *password) {
        owned.push_back(Bstr::Adopt(SysAllocString(u"")));
        if (!owned.back().get()) return Failure("out of memory");
        args.push_back(owned.back().get());
    }
    owned[*password] = Bstr::Adopt(text.bstrVal);
    args[*password] = text.bstrVal;
    return kExitOk;
}

// What is shown of the call's progress: each event as a line (--events),
// or a bar while standard error is a terminal.
class ProgressView {
public:
    explicit ProgressView(const MethodRun& run) : m_events(run.opt.events)
    {
        const Options& opt = run.opt;
        // An upload's bar takes its total from the local file: the events
        // carry only 32 bits of it.
        struct stat local {};
        if (ReadsLocalFile(opt.method) && run.hasLocal && ::stat(opt.args[run.localPath].c_str(), &local) == 0 &&
            S_ISREG(local.st_mode))
            m_knownTotal = static_cast<std::uint64_t>(local.st_size);
        m_drawBar = !opt.events && !opt.quiet && !opt.silent && !opt.verbose && ::isatty(STDERR_FILENO) == 1;
        m_escapes = TerminalTakesEscapes(std::getenv("TERM"));
        // The object raises no transfer events for FTP: the bar counts an
        // FTP download's local file as it grows instead, from a thread of its own.
        m_countLocal = m_drawBar && AsciiLower(opt.method) == "ftpgetfile" && run.hasLocal && !run.toStdout;
        // An FTP upload shows its size and the time it has been sending.
        m_countSending = m_drawBar && AsciiLower(opt.method) == "ftpputfile";
        if (m_countLocal) m_local = opt.args[run.localPath];
    }
    ProgressView(const ProgressView&) = delete;
    ProgressView& operator=(const ProgressView&) = delete;

    // The listener's: one event of the object's.
    void OnEvent(LONG code, LONG total, LONG soFar)
    {
        if (code > m_reached) m_reached = code;
        if (m_events) {
            const std::string line = EventLine(code, total, soFar) + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
        } else if (m_bar) {
            std::lock_guard guard(m_barLock);
            if (m_countLocal && code == cnvComplete) {
                soFar = LocalSize();
                m_bar->OnProgress(cnvTransferring, 0, soFar);  // also for one too quick to be seen
            }
            if (m_countSending && code == cnvSendingRequest) {
                m_sendingSince = std::chrono::steady_clock::now();
                m_bar->Note(SendingLine());
                return;
            }
            m_bar->OnProgress(code, total, soFar);
        }
    }

    // One attempt of the call: a bar of its own (when the events reach
    // it), redrawn by a counting thread while the call runs for FTP.
    void Begin(bool connected)
    {
        m_reached = 0;
        if (connected && m_drawBar) m_bar = std::make_unique<ProgressBar>(stderr, m_escapes, m_knownTotal);
    }
    void During(const std::function<void()>& call)
    {
        std::atomic<bool> ended{false};
        std::thread counter;
        if ((m_countLocal || m_countSending) && m_bar) {
            counter = std::thread([&] {
                while (!ended.load()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    std::lock_guard guard(m_barLock);
                    if (ended.load() || m_reached < cnvSendingRequest || m_reached >= cnvComplete) continue;
                    if (m_countLocal) m_bar->OnProgress(cnvTransferring, 0, LocalSize());
                    else m_bar->Note(SendingLine());
                }
            });
        }
        call();
        ended = true;
        if (counter.joinable()) counter.join();
    }
    void End()
    {
        if (m_bar) m_bar->Finish();
        m_bar.reset();
    }

    // How far the call got (the last progress code; 0: none), for what an
    // interrupt leaves behind.
    LONG reached() const { return m_reached; }

private:
    LONG LocalSize() const
    {
        struct stat now {};
        if (::stat(m_local.c_str(), &now) != 0) return 0;
        return static_cast<LONG>(static_cast<std::uint32_t>(now.st_size));  // its low 32 bits, as events carry
    }
    std::string SendingLine() const
    {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - m_sendingSince).count();
        return "sending " + FormatBytes(m_knownTotal) + ", " + FormatDuration(seconds);
    }

    const bool m_events;
    bool m_drawBar = false;
    bool m_escapes = false;
    bool m_countLocal = false;
    bool m_countSending = false;
    std::uint64_t m_knownTotal = 0;
    std::string m_local;  // the FTP download's file, counted as it grows
    std::unique_ptr<ProgressBar> m_bar;
    std::atomic<LONG> m_reached{0};
    std::chrono::steady_clock::time_point m_sendingSince;
    std::mutex m_barLock;
};

// Calls the method, again after a transient failure while --retry allows.
// False when an interrupt came during a wait, after the outcome was let go.
bool CallWithRetries(MethodRun& run, ProgressView& progress, bool connected, InterruptWatch& interrupts,
                     HeaderTap* headers)
{
    const Options& opt = run.opt;
    CallOutcome& call = run.call;
    for (int attempt = 0;; ++attempt) {
        progress.Begin(connected);
        progress.During([&] { Call(run.object.get(), run.member, run.args, call); });
        if (headers) headers->ForgetName();
        progress.End();
        if (interrupts.signal()) return true;

        std::optional<std::string> reason;
        if (SUCCEEDED(call.hr)) {
            const auto status = IntegerResult(call.result);
            if (status && (RetryableStatus(*status) || (opt.fail && TransientStatus(*status))))
                reason = "HTTP status " + std::to_string(*status);
        } else if (call.description) {
            reason = TransientFailure(Utf8FromUtf16(*call.description));
        }
        if (!reason || attempt >= opt.retries) return true;
        if (run.toStdout && run.relay.handed() > 0) {
            std::fprintf(stderr, "molvane: %s; not retried, as part of the download went to standard output\n",
                         reason->c_str());
            return true;
        }
        std::int64_t delay = RetryDelayMs(opt.retryDelayMs, attempt + 1);
        const char* why = "";
        if (headers && SUCCEEDED(call.hr)) {
            if (const auto after = headers->LastRetryAfter()) {
                if (const auto ms = RetryAfterMs(*after, static_cast<std::int64_t>(std::time(nullptr)))) {
                    delay = *ms;
                    why = " (Retry-After)";
                }
            }
        } else if (headers) {
            headers->LastRetryAfter();  // the failed call's headers are no answer's
        }
        std::fprintf(stderr, "molvane: %s; retry %d of %d in %s%s\n", reason->c_str(), attempt + 1,
                     opt.retries, FormatDelay(delay).c_str(), why);
        std::fflush(stderr);
        ClearOutcome(call);
        if (!interrupts.Sleep(std::chrono::milliseconds(delay))) return false;
    }
}

// A call ended by SIGINT or SIGTERM: its result if it came first, else
// why it ended and what it left behind.
int ReportInterrupted(MethodRun& run, int sig, bool outcomeKept, LONG reached, bool writesLocal,
                      const FileState& localBefore)
{
    const Options& opt = run.opt;
    CallOutcome& call = run.call;
    const char* name = sig == SIGINT ? "SIGINT" : "SIGTERM";
    if (outcomeKept && SUCCEEDED(call.hr)) {
        // Done before the signal: its result stands, and the exit status
        // still says the command was interrupted.
        PrintResult(call.result, run.statusToStderr ? stderr : stdout);
        std::fprintf(stderr, "molvane: %s came after the call had completed\n", name);
    } else {
        // The line after says why the call ended: no hint of the kind.
        if (outcomeKept) ReportCallFailure(opt.method, run.args.size(), call, run.target, false);
        // --atomic: the temporary file goes, the previous copy stays.
        const std::string left =
            run.atomic.active() ? run.target.local + " is as it was"
                                : LeftBehind(opt.method, reached, writesLocal ? opt.args[run.localPath] : "",
                                             localBefore, run.toStdout, run.relay.handed());
        std::fprintf(stderr, "molvane: interrupted by %s%s%s\n", name, left.empty() ? "" : "; ", left.c_str());
    }
    std::fflush(stderr);
    ClearOutcome(call);
    return 128 + sig;
}

// The call's result and the exit status it makes: the value printed, or
// the failure mapped; --fail's status; an --atomic download put in place.
// `reached` is the last progress code the call raised.
int ReportResult(MethodRun& run, int relayError, LONG reached)
{
    const Options& opt = run.opt;
    CallOutcome& call = run.call;
    const std::optional<long> result = SUCCEEDED(call.hr) ? IntegerResult(call.result) : std::nullopt;
    const bool hasStatus = result.has_value();
    const long status = result.value_or(0);
    int code = kExitOk;
    if (relayError != 0) {
        // The object's own text would name the pipe between it and this
        // command, not what failed: standard output.
        Failure(std::string("cannot write to standard output: ") +
                (relayError == EPIPE ? "its reader went away" : std::strerror(relayError)));
        code = kExitWriteError;
    } else if (FAILED(call.hr)) {
        code = ReportCallFailure(opt.method, run.args.size(), call, run.target);
    } else if (!(opt.silent && hasStatus)) {
        code = PrintResult(call.result, run.statusToStderr ? stderr : stdout);
    }
    // A resumed file that was complete already (416, and cnvComplete).
    const bool complete =
        AsciiLower(opt.method) == "resumedownload" && hasStatus && status == 416 && reached == cnvComplete;
    if (code == kExitOk && opt.fail && hasStatus && status >= 400 && !complete) {
        std::fprintf(stderr, "molvane: the server answered with HTTP status %ld (--fail)\n", status);
        code = kExitHttpError;
    }
    // A folder named without its final slash draws a redirect or a conflict
    // from most servers, which a script sees only as a status.
    const std::string m = AsciiLower(opt.method);
    if (hasStatus && (status == 301 || status == 409) && (m == "createfolder" || m == "delete") &&
        !run.target.url.empty() && run.target.url.back() != '/')
        std::fputs("molvane: a folder's URL ends with /: if the URL names a folder, end it with /\n", stderr);
    // Only a status of 200 writes the file; any other keeps the old copy.
    if (code == kExitOk && (!hasStatus || status == 200)) {
        std::string why;
        if (!run.atomic.Commit(why)) {
            std::fprintf(stderr, "molvane: %s\n", why.c_str());
            code = kExitWriteError;
        }
    }
    ClearOutcome(call);
    return code;
}

// Connects the progress listener, makes the call (with its retries, under
// the interrupt watch and --max-time) and reports how it ended.
int CallAndReport(MethodRun& run)
{
    const Options& opt = run.opt;
    ProgressView progress(run);
    const auto listener = Ptr<ProgressListener>::Adopt(
        new ProgressListener([&](LONG code, LONG total, LONG soFar) { progress.OnEvent(code, total, soFar); }));
    molvane::Connection connection;
    bool connected = false;
    const IID events = EventInterfaceOf(run.object.get());
    if (opt.events) {
        const HRESULT hr = connection.Connect(run.object.get(), events, listener.get());
        if (FAILED(hr)) {
            return Failure("cannot connect to the events of " + opt.progid + ": " + DescribeResult(hr));
        }
    } else {
        // An object without events simply gets no bar.
        connected = SUCCEEDED(connection.Connect(run.object.get(), events, listener.get()));
    }

    const bool writesLocal = run.writes && run.hasLocal && !run.toStdout;
    const FileState localBefore = writesLocal ? StateOf(opt.args[run.localPath]) : FileState{};
    InterruptWatch interrupts(run.object.get());
    // A server's Retry-After is honoured; without a trace of the user's own
    // one goes to a file of the command's, where the headers show it.
    HeaderTap headers;
    const char* traced = std::getenv("MOLVANE_TRACE");
    const bool tapped = opt.retries > 0 && (!traced || !*traced || std::string_view(traced) == "0") &&
                        headers.Start();
    Deadline deadline(opt.maxTimeMs);
    const bool outcomeKept = CallWithRetries(run, progress, connected, interrupts, tapped ? &headers : nullptr);
    connection.Disconnect();

    // The download is all out before anything is said of it.
    const int relayError = run.toStdout ? run.relay.Finish() : 0;
    deadline.Disarm();
    if (const int sig = interrupts.signal())
        return ReportInterrupted(run, sig, outcomeKept, progress.reached(), writesLocal, localBefore);
    return ReportResult(run, relayError, progress.reached());
}

// One method call, step by step; each step's exit status other than 0
// ends it there.
int RunMethod(Options& opt)
{
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    MethodRun run(opt);
    if (const int code = CheckArgumentText(opt); code != kExitOk) return code;
    if (const int code = CreateObject(run); code != kExitOk) return code;
    if (const int code = LookUpMethod(run); code != kExitOk) return code;
    if (const int code = FitArguments(run); code != kExitOk) return code;
    // Arguments given as - come from standard input, in order, once.
    const std::size_t data = run.toStdout || run.fromStdin ? run.localPath : std::string::npos;
    if (const int code = ReadDashArguments(opt.args, run.params, data); code != kExitOk) return code;
    if (const int code = ArrangeLocalFile(opt, run.localPath, run.fromStdin,
                                          run.writes && run.hasLocal && !run.toStdout, run.spool, run.atomic);
        code != kExitOk)
        return code;
    if (const int code = StartRelay(run); code != kExitOk) return code;
    if (const int code = MakeCallArguments(run); code != kExitOk) return code;
    if (const int code = FetchStoredPassword(run); code != kExitOk) return code;
    return CallAndReport(run);
}

// The module installed with this command: <prefix>/lib/molvane/Molvane.so
// beside <prefix>/bin/molvane, or lib/Molvane.so of a build tree.
std::optional<std::string> ModuleBesideCommand()
{
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    const std::filesystem::path prefix = self.parent_path().parent_path();
    for (const char* relative : {"lib/molvane/Molvane.so", "lib/Molvane.so"}) {
        const std::filesystem::path candidate = prefix / relative;
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate.string();
    }
    return std::nullopt;
}

int Main(int argc, char** argv)
{
    std::vector<std::string> words(argv + 1, argv + argc);
    if (words.empty()) return UsageError("no method given");
    if (words[0] == "register" || words[0] == "unregister") {
        // An empty path would name the working folder, which no module is.
        if (words.size() > 2 || (words.size() == 2 && words[1].empty())) {
            std::fprintf(stderr, "molvane: %s takes one MODULE%s\nUsage: molvane %s [MODULE]\n",
                         words[0].c_str(), words.size() == 2 ? ", not an empty one" : "",
                         words[0].c_str());
            return kExitUsage;
        }
        if (words.size() == 2) return RunRegistrar(words[0] == "register", words[1]);
        const auto module = ModuleBesideCommand();
        if (!module) {
            return UsageError(words[0] + " needs a MODULE: there is no Molvane.so installed beside " +
                              "this command (../lib/molvane/Molvane.so)");
        }
        return RunRegistrar(words[0] == "register", *module);
    }

    Options opt;
    std::string error;
    switch (ParseCommandLine(words, opt, error)) {
    case Parsed::Help:
        std::fputs(HelpText().c_str(), stdout);
        return std::fflush(stdout) == 0 ? kExitOk : kExitFailed;
    case Parsed::Version:
        std::printf("molvane %s\n", MOLVANE_VERSION);
        return std::fflush(stdout) == 0 ? kExitOk : kExitFailed;
    case Parsed::Usage:
        return UsageError(error);
    case Parsed::Run:
        break;
    }
    for (auto& w : words) Wipe(w);
    int code = ApplyEnvironment(opt);
    if (code == kExitOk) code = RunMethod(opt);
    for (auto& a : opt.args) Wipe(a);
    return code;
}

// Ends the process once all it says is out. Nothing the images would do at
// exit is seen outside (memory given back, a read-only database closed,
// libraries shut down), and doing it costs a short command a good share of
// its time. A sanitizer build ends normally: its checks run at exit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
int EndNow(int code) { return code; }
#else
[[noreturn]] int EndNow(int code)
{
    std::fflush(nullptr);
    ::_exit(code);
}
#endif

}  // namespace

int main(int argc, char** argv)
{
    try {
        return EndNow(Main(argc, argv));
    } catch (const std::bad_alloc&) {
        std::fputs("molvane: out of memory\n", stderr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "molvane: %s\n", e.what());
    }
    return kExitFailed;
}
