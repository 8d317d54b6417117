// molvane: a script host for automation objects on the command line. It
// creates an object by ProgID, calls one method by name, late-bound, with
// string arguments, and shows the object's progress events.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <molvane/molvane.h>
#include <new>
#include <optional>
#include <platform/typelib.h>
#include <string>
#include <vector>

#include "listener.h"
#include "progress.h"
#include "result_text.h"
#include "terminal.h"
#include "utf.h"

using namespace molvane_cli;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr char kHelp[] = R"(Usage:
  molvane [--progid PROGID] [--events] [--stored-password] METHOD [ARG ...]
  molvane register MODULE
  molvane unregister MODULE
  molvane --help | --version

Calls one method of an automation object, late-bound: the object is created
by its ProgID (default Molvane.Conveyor) and METHOD is looked up by name, in
any letter case. Each ARG is passed as a string; optional arguments left off
stay omitted, and the object fills in their defaults. An ARG that is exactly
- is read as one line from standard input (without its line end), prompted
for without echo when standard input is a terminal; use it for passwords, so
that they never stand on a command line.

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

Options (before METHOD):
  --progid PROGID     create this class instead of Molvane.Conveyor
  --events            write every OnProgress event to standard error as one
                      line: OnProgress <progressCode> <totalBytes> <bytesSoFar>
                      (decimal, as received). Without it a progress bar is
                      drawn when standard error is a terminal, else nothing.
  --stored-password   for a method with a user name and no password, fetch
                      the password stored for the URL's host and that user
                      (RetrievePassword) and pass it on
  --help              show this text
  --version           show the version

Output: a method that returns a value (an HTTP status, a password) prints it
on standard output with a line end; nothing else goes there. Any HTTP status
is a success.

Exit status:
  0  the call succeeded; standard error holds only event lines or the bar
  1  the call failed: the error's description, exactly as the object
     composed it, is written to standard error followed by a line end (on
     a terminal, control characters in it other than line end and tab are
     shown as \xHH, and U+0080 to U+009F as \u0080 to \u009f)
  2  usage error or unknown method

register and unregister (they must come first) load MODULE and call its
DllRegisterServer or DllUnregisterServer; on failure the result code is
shown in hex with its meaning, and the exit status is 1. Registration data
lives in the machine state under MOLVANE_PLATFORM_ROOT (default
/var/lib/molvane).
)";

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

// One counted reference.
template <class T>
class Ref {
public:
    Ref() = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Reset(); }
    void Reset()
    {
        if (m_p) m_p->Release();
        m_p = nullptr;
    }
    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    T** put()
    {
        Reset();
        return &m_p;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }

private:
    T* m_p = nullptr;
};

// An automation string that is overwritten before it is freed: arguments
// may be passwords.
class Bstr {
public:
    Bstr() = default;
    explicit Bstr(BSTR b) : m_b(b) {}
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    ~Bstr() { Reset(); }
    void Reset()
    {
        if (m_b) {
            ::explicit_bzero(m_b, SysStringByteLen(m_b));
            SysFreeString(m_b);
        }
        m_b = nullptr;
    }
    BSTR get() const { return m_b; }
    BSTR* put()
    {
        Reset();
        return &m_b;
    }
    std::u16string_view view() const
    {
        return m_b ? std::u16string_view(m_b, SysStringLen(m_b)) : std::u16string_view();
    }

private:
    BSTR m_b = nullptr;
};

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

int RunRegistrar(bool registering, const std::string& modulePath)
{
    const char* const entry = registering ? "DllRegisterServer" : "DllUnregisterServer";
    // The module records its own full path at registration: load it by an
    // absolute path, never through the library search path.
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(modulePath, ec);
    if (ec) path = modulePath;
    path = path.lexically_normal();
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
    const HRESULT hr = fn();
    if (FAILED(hr)) return Failure(std::string(entry) + " failed: " + DescribeResult(hr));
    return kExitOk;
}

// ---- calling a method ----

struct Options {
    std::string progid = "Molvane.Conveyor";
    bool events = false;
    bool storedPassword = false;
    std::string method;
    std::vector<std::string> args;
};

// Names of a member's parameters from the object's type information; empty
// when the object has none to give.
std::vector<std::u16string> ParameterNames(IDispatch* object, DISPID member)
{
    std::vector<std::u16string> names;
    UINT count = 0;
    if (FAILED(object->GetTypeInfoCount(&count)) || count == 0) return names;
    Ref<ITypeInfo> info;
    if (FAILED(object->GetTypeInfo(0, LOCALE_USER_DEFAULT, info.put())) || !info) return names;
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
    Ref<IErrorInfo> error;
    if (GetErrorInfo(0, error.put()) == S_OK && error) {
        Bstr description;
        if (SUCCEEDED(error->GetDescription(description.put())) && description.get())
            return std::u16string(description.view());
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
}

int ReportCallFailure(const std::string& method, std::size_t argCount, CallOutcome& call)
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
    if (auto description = FailureDescription(hr, call.excep)) {
        std::string text = TextForStderr(Utf16ToUtf8(*description), ::isatty(STDERR_FILENO) == 1);
        text.push_back('\n');
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
        return kExitFailed;
    }
    HRESULT shown = hr;
    if (hr == DISP_E_EXCEPTION && call.excep.scode != 0) shown = call.excep.scode;
    return Failure(method + " failed: " + DescribeResult(shown));
}

int PrintResult(const VARIANT& result)
{
    if (result.vt == VT_EMPTY) return kExitOk;
    VARIANT text;
    VariantInit(&text);
    if (FAILED(VariantChangeType(&text, &result, 0, VT_BSTR))) {
        return Failure("the result (variant type " + std::to_string(result.vt) +
                       ") cannot be shown as text");
    }
    std::string line =
        Utf16ToUtf8(std::u16string_view(text.bstrVal, text.bstrVal ? SysStringLen(text.bstrVal) : 0));
    if (text.bstrVal) ::explicit_bzero(text.bstrVal, SysStringByteLen(text.bstrVal));
    VariantClear(&text);
    line.push_back('\n');
    const bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
                         std::fflush(stdout) == 0;
    const int saved = errno;
    Wipe(line);
    if (!written) return Failure(std::string("cannot write the result: ") + std::strerror(saved));
    return kExitOk;
}

int RunMethod(Options& opt)
{
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);

    // Arguments must be text the object can take before anything starts.
    for (std::size_t i = 0; i < opt.args.size(); ++i) {
        std::u16string probe;
        if (opt.args[i] != "-" && !Utf8ToUtf16(opt.args[i], probe))
            return UsageError("argument " + std::to_string(i + 1) + " is not valid UTF-8");
    }

    std::u16string progid;
    if (!Utf8ToUtf16(opt.progid, progid)) return UsageError("the ProgID is not valid UTF-8");
    CLSID clsid{};
    HRESULT hr = progid.starts_with(u"{") ? CLSIDFromString(progid.c_str(), &clsid)
                                          : CLSIDFromProgID(progid.c_str(), &clsid);
    if (FAILED(hr)) return Failure("no class is registered as " + opt.progid + ": " + DescribeResult(hr));
    Ref<IDispatch> object;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, object.put_void());
    if (FAILED(hr) || !object) {
        return Failure("cannot create " + opt.progid + ": " + DescribeResult(FAILED(hr) ? hr : E_POINTER));
    }

    std::u16string methodName;
    if (!Utf8ToUtf16(opt.method, methodName)) return UsageError("the method name is not valid UTF-8");
    LPOLESTR names[1] = {methodName.data()};
    DISPID member = DISPID_UNKNOWN;
    hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &member);
    if (hr == DISP_E_UNKNOWNNAME || hr == DISP_E_MEMBERNOTFOUND)
        return UsageError(opt.progid + " has no method " + opt.method);
    if (FAILED(hr)) return Failure("cannot look up " + opt.method + ": " + DescribeResult(hr));

    const std::vector<std::u16string> params = ParameterNames(object.get(), member);

    // Arguments given as - come from standard input, in order.
    for (std::size_t i = 0; i < opt.args.size(); ++i) {
        if (opt.args[i] != "-") continue;
        std::string label = i < params.size() && !params[i].empty()
                                ? Utf16ToUtf8(params[i])
                                : "argument " + std::to_string(i + 1);
        std::string line;
        switch (ReadArgumentLine(STDIN_FILENO, label + ": ", line)) {
        case LineResult::Ok:
            break;
        case LineResult::End:
            return UsageError("standard input ended before argument " + std::to_string(i + 1) +
                              " (" + label + ") was read");
        case LineResult::Error:
            return Failure("cannot read argument " + std::to_string(i + 1) +
                           " from standard input: " + std::strerror(errno));
        }
        std::u16string probe;
        if (!Utf8ToUtf16(line, probe)) {
            Wipe(line);
            return UsageError("argument " + std::to_string(i + 1) + " read from standard input is not valid UTF-8");
        }
        Wipe(probe);
        Wipe(opt.args[i]);
        opt.args[i] = std::move(line);
    }

    std::vector<std::unique_ptr<Bstr>> owned;
    std::vector<BSTR> args;
    for (const std::string& a : opt.args) {
        std::u16string w;
        Utf8ToUtf16(a, w);
        owned.push_back(std::make_unique<Bstr>(SysAllocStringLen(w.data(), static_cast<UINT>(w.size()))));
        Wipe(w);
        if (!owned.back()->get()) return Failure("out of memory");
        args.push_back(owned.back()->get());
    }

    if (opt.storedPassword) {
        const auto user = FindName(params, u"userName");
        const auto password = FindName(params, u"password");
        const std::size_t url = FindName(params, u"url").value_or(0);
        if (!user || !password)
            return UsageError("--stored-password: " + opt.method + " takes no user name and password");
        if (*user >= args.size() || SysStringLen(args[*user]) == 0)
            return UsageError("--stored-password needs a user name argument");
        if (*password >= args.size() || SysStringLen(args[*password]) == 0) {
            std::u16string retrieveName = u"RetrievePassword";
            LPOLESTR rnames[1] = {retrieveName.data()};
            DISPID retrieve = DISPID_UNKNOWN;
            hr = object->GetIDsOfNames(IID_NULL, rnames, 1, LOCALE_USER_DEFAULT, &retrieve);
            if (FAILED(hr)) return UsageError("--stored-password: " + opt.progid + " has no RetrievePassword");
            if (url >= args.size()) return UsageError("--stored-password needs a URL argument");
            CallOutcome lookup;
            Call(object.get(), retrieve, {args[url], args[*user]}, lookup);
            if (FAILED(lookup.hr)) {
                const int code = ReportCallFailure("RetrievePassword", 2, lookup);
                ClearExcepInfo(lookup.excep);
                return code;
            }
            VARIANT text;
            VariantInit(&text);
            hr = VariantChangeType(&text, &lookup.result, 0, VT_BSTR);
            if (lookup.result.vt == VT_BSTR && lookup.result.bstrVal)
                ::explicit_bzero(lookup.result.bstrVal, SysStringByteLen(lookup.result.bstrVal));
            VariantClear(&lookup.result);
            ClearExcepInfo(lookup.excep);
            if (FAILED(hr)) return Failure("RetrievePassword gave no text: " + DescribeResult(hr));
            // Omitted arguments between the user name and the password
            // become empty strings, as their defaults are.
            while (owned.size() <= *password) {
                owned.push_back(std::make_unique<Bstr>(SysAllocString(u"")));
                if (!owned.back()->get()) return Failure("out of memory");
                args.push_back(owned.back()->get());
            }
            owned[*password] = std::make_unique<Bstr>(text.bstrVal);  // takes it over
            args[*password] = text.bstrVal;
        }
    }

    std::unique_ptr<ProgressBar> bar;
    auto* listener = new ProgressListener([&](LONG code, LONG total, LONG soFar) {
        if (opt.events) {
            const std::string line = EventLine(code, total, soFar) + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
        } else if (bar) {
            bar->OnProgress(code, total, soFar);
        }
    });
    EventConnection connection;
    if (opt.events) {
        hr = connection.Connect(object.get(), listener);
        if (FAILED(hr)) {
            listener->Release();
            return Failure("cannot connect to the events of " + opt.progid + ": " + DescribeResult(hr));
        }
    } else if (::isatty(STDERR_FILENO) == 1) {
        bar = std::make_unique<ProgressBar>(stderr);
        // An object without events simply gets no bar.
        if (FAILED(connection.Connect(object.get(), listener))) bar.reset();
    }

    CallOutcome call;
    Call(object.get(), member, args, call);
    connection.Disconnect();
    listener->Release();
    if (bar) bar->Finish();

    int code = SUCCEEDED(call.hr) ? PrintResult(call.result) : ReportCallFailure(opt.method, args.size(), call);
    if (call.result.vt == VT_BSTR && call.result.bstrVal)
        ::explicit_bzero(call.result.bstrVal, SysStringByteLen(call.result.bstrVal));
    VariantClear(&call.result);
    ClearExcepInfo(call.excep);
    return code;
}

int Main(int argc, char** argv)
{
    std::vector<std::string> words(argv + 1, argv + argc);
    if (words.empty()) return UsageError("no method given");
    if (words[0] == "register" || words[0] == "unregister") {
        if (words.size() != 2) return UsageError(words[0] + " takes one MODULE");
        return RunRegistrar(words[0] == "register", words[1]);
    }

    Options opt;
    std::size_t i = 0;
    for (; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "--") {
            ++i;
            break;
        }
        if (w.size() < 2 || w[0] != '-') break;
        if (w == "--help" || w == "-h") {
            std::fputs(kHelp, stdout);
            return std::fflush(stdout) == 0 ? kExitOk : kExitFailed;
        }
        if (w == "--version") {
            std::printf("molvane 1.1.0\n");
            return std::fflush(stdout) == 0 ? kExitOk : kExitFailed;
        }
        if (w == "--events") {
            opt.events = true;
        } else if (w == "--stored-password") {
            opt.storedPassword = true;
        } else if (w == "--progid") {
            if (i + 1 >= words.size() || words[i + 1].empty()) return UsageError("--progid needs a PROGID");
            opt.progid = words[++i];
        } else if (w.starts_with("--progid=")) {
            opt.progid = w.substr(9);
            if (opt.progid.empty()) return UsageError("--progid needs a PROGID");
        } else {
            return UsageError("unknown option " + w);
        }
    }
    if (i >= words.size()) return UsageError("no method given");
    opt.method = words[i++];
    if (opt.method.empty()) return UsageError("no method given");
    opt.args.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
    const int code = RunMethod(opt);
    for (auto& a : opt.args) Wipe(a);
    return code;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        return Main(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("molvane: out of memory\n", stderr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "molvane: %s\n", e.what());
    }
    return kExitFailed;
}
