// molvane-bench: measures the component side by side with curl.
//
// Our side runs in this process, through the public interface: the module is
// loaded with dlopen, the Conveyor object comes from DllGetClassObject and its
// class factory, and the operations are called early-bound through IConveyor
// (and, for the 1 GiB download, late-bound through IDispatch as well). A
// counting listener is connected, so every progress event is delivered.
// Where a figure is about a whole command, our side is the molvane command
// in a process of its own. curl's side runs as child processes (posix_spawn),
// or, for the many small downloads, as a libcurl loop in this process. The
// timed figures alternate the sides run by run, a different side going first
// each run (the first pays for the previous run's writes and unlinks). Every
// timed figure also takes the CPU time (user + system) of the side it times:
// getrusage of this process for the in-process side, wait4 of the child for
// a process. Peak memory is measured in child processes under
// /usr/bin/time, for both sides alike.
//
//   molvane-bench table OPTIONS      measure and print the markdown table
//   molvane-bench mem-child OPTIONS  (internal) one transfer, for peak memory
//
// Options: --module PATH (Molvane.so), --molvane PATH (the molvane command),
// --src DIR (big.bin, mid.bin, small.bin, s64k.bin, s1m.bin, s64m.bin,
// optionally huge.bin), --out DIR (downloads go here), --get URL (serves the
// files of --src), --put URL (a writable WebDAV collection), --put-dir DIR
// (where that collection keeps its files), --https-get URL and --https-put
// URL (the same over TLS), --cacert FILE (the CA that signed their
// certificate; our side is given it through SSL_CERT_FILE), --nginx-get URL
// and --nginx-put URL, --nginx-put-dir DIR (a second server), --nginx-https-get
// URL and --nginx-https-put URL (that server over TLS), --ftp URL (an
// FTP login folder holding big.bin), --ftp-put URL (a writable FTP folder,
// default --ftp), --ftp-put-dir DIR (that folder on disk), --ftp-user NAME,
// --ftp-password-file FILE, --netrc FILE (the same login, for curl), --runs
// N, --figures LIST (e.g. 1,2,6), --curl PATH, --scaling-data FILE (where the
// scaling figure's medians go, for the plot).
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <classlib/unknown.h>
#include <curl/curl.h>
#include <molvane/molvane.h>
#include <platform/com.h>
#include <platform/oleauto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "utf.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// ---------------------------------------------------------------- options

struct Options {
    std::map<std::string, std::string> values;

    std::string Get(const std::string& name, const std::string& fallback = {}) const
    {
        auto it = values.find(name);
        return it == values.end() ? fallback : it->second;
    }
    std::string Need(const std::string& name) const
    {
        auto it = values.find(name);
        if (it == values.end() || it->second.empty())
            throw std::runtime_error("missing option --" + name);
        return it->second;
    }
};

Options ParseOptions(int argc, char** argv, int first)
{
    Options o;
    for (int i = first; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--", 0) != 0 || i + 1 >= argc) throw std::runtime_error("bad argument " + a);
        o.values[a.substr(2)] = argv[++i];
    }
    return o;
}

// ---------------------------------------------------------------- text

// Paths and URLs come from the command line, as UTF-8.
std::u16string Wide(const std::string& s)
{
    std::u16string out;
    if (!molvane_cli::Utf16FromUtf8(s, out)) throw std::runtime_error("not UTF-8 text: " + s);
    return out;
}

std::string Narrow(const OLECHAR* s) { return s ? molvane_cli::Utf8FromUtf16(s) : std::string(); }

struct Bstr {
    BSTR p = nullptr;
    explicit Bstr(const std::string& s) : p(SysAllocString(Wide(s).c_str())) {}
    ~Bstr() { SysFreeString(p); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
};

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

long long FileSize(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// ---------------------------------------------------------------- the component

// Counts the events it is sent; that is all a cheap listener does.
// IUnknown, IDispatch and _IConveyorEvents all answer with the one IDispatch.
class CountingSink final
    : public molvane::classlib::CInterfaceTable<
          molvane::classlib::InterfaceEntry<IDispatch, IID_IDispatch, DIID__IConveyorEvents>> {
public:
    std::atomic<long> events{0};

    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override { return --m_refs; }  // lives as long as the driver
    HRESULT GetTypeInfoCount(UINT* p) override
    {
        if (p) *p = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        events.fetch_add(1, std::memory_order_relaxed);
        return S_OK;
    }

private:
    std::atomic<ULONG> m_refs{0};
};

std::string LastErrorText(HRESULT hr)
{
    std::string text = "HRESULT 0x";
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%08X", static_cast<unsigned>(hr));
    text += buf;
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) == S_OK && info) {
        BSTR d = nullptr;
        if (SUCCEEDED(info->GetDescription(&d))) text += ": " + Narrow(d);
        SysFreeString(d);
        info->Release();
    }
    return text;
}

void Check(HRESULT hr, const char* what)
{
    if (FAILED(hr)) throw std::runtime_error(std::string(what) + " failed: " + LastErrorText(hr));
}

class Module {
public:
    // With `registerFirst`, the module is registered (into the platform root
    // that MOLVANE_PLATFORM_ROOT names) and the class is found by its ProgID,
    // as a client finds it; late binding needs the registered type library.
    Module(const std::string& path, bool registerFirst)
    {
        m_lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!m_lib) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
        if (registerFirst) {
            auto reg = reinterpret_cast<PFN_DllRegisterServer>(::dlsym(m_lib, "DllRegisterServer"));
            CLSID clsid{};
            HRESULT hr = reg ? reg() : E_FAIL;
            if (SUCCEEDED(hr)) hr = CLSIDFromProgID(u"Molvane.Conveyor", &clsid);
            if (SUCCEEDED(hr))
                hr = CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                      reinterpret_cast<void**>(&m_factory));
            if (SUCCEEDED(hr)) {
                how = "created by ProgID after registration";
                return;
            }
            // Early binding needs no registration: carry on without it.
            std::fprintf(stderr, "registration failed (%s): the class comes from DllGetClassObject\n",
                         LastErrorText(hr).c_str());
        }
        auto get = reinterpret_cast<PFN_DllGetClassObject>(::dlsym(m_lib, "DllGetClassObject"));
        if (!get) throw std::runtime_error("the module has no DllGetClassObject");
        HRESULT hr = get(CLSID_Conveyor, IID_IClassFactory, reinterpret_cast<void**>(&m_factory));
        if (FAILED(hr)) throw std::runtime_error("DllGetClassObject: " + LastErrorText(hr));
        how = "created through DllGetClassObject";
    }

    std::string how;
    ~Module()
    {
        if (m_factory) m_factory->Release();
        // The module stays loaded: objects may still be released at exit.
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    IConveyor* Create(CountingSink* sink)
    {
        IConveyor* obj = nullptr;
        HRESULT hr = m_factory->CreateInstance(nullptr, IID_IConveyor, reinterpret_cast<void**>(&obj));
        if (FAILED(hr)) throw std::runtime_error("CreateInstance: " + LastErrorText(hr));
        if (sink) {
            IConnectionPointContainer* cpc = nullptr;
            IConnectionPoint* cp = nullptr;
            DWORD cookie = 0;
            if (FAILED(obj->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc))) ||
                FAILED(cpc->FindConnectionPoint(DIID__IConveyorEvents, &cp)) ||
                FAILED(cp->Advise(sink, &cookie)))
                throw std::runtime_error("cannot connect the listener");
            cp->Release();
            cpc->Release();
        }
        return obj;
    }

private:
    void* m_lib = nullptr;
    IClassFactory* m_factory = nullptr;
};

void CheckStatus(int status, const char* what, std::initializer_list<int> good)
{
    if (std::find(good.begin(), good.end(), status) == good.end())
        throw std::runtime_error(std::string(what) + ": HTTP status " + std::to_string(status));
}

void Download(IConveyor* c, const std::string& url, const std::string& file)
{
    Bstr u(url), f(file);
    int status = 0;
    Check(c->DownloadFile(u.p, f.p, nullptr, nullptr, &status), "DownloadFile");
    CheckStatus(status, "DownloadFile", {200});
}

void Upload(IConveyor* c, const std::string& url, const std::string& file)
{
    Bstr u(url), f(file);
    int status = 0;
    Check(c->UploadFile(u.p, f.p, nullptr, nullptr, &status), "UploadFile");
    // 201 for a new resource, 204 for a replaced one.
    CheckStatus(status, "UploadFile", {200, 201, 204});
}

// Late-bound, as a script host calls it: the member by name, the two
// required arguments in reverse order, the status as the call's value.
void DownloadLate(IDispatch* d, const std::string& url, const std::string& file)
{
    OLECHAR name[] = u"DownloadFile";
    LPOLESTR names[] = {name};
    DISPID id = 0;
    Check(d->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), "GetIDsOfNames");
    Bstr u(url), f(file);
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    args[0].vt = VT_BSTR;
    args[0].bstrVal = f.p;
    args[1].vt = VT_BSTR;
    args[1].bstrVal = u.p;
    DISPPARAMS params{args, nullptr, 2, 0};
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO excep{};
    UINT argErr = 0;
    HRESULT hr = d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, &excep,
                           &argErr);
    std::string description = Narrow(excep.bstrDescription);
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
    if (FAILED(hr)) throw std::runtime_error("Invoke(DownloadFile) failed: " + description);
    VARIANT asInt;
    VariantInit(&asInt);
    Check(VariantChangeType(&asInt, &result, 0, VT_I4), "VariantChangeType");
    VariantClear(&result);
    CheckStatus(asInt.lVal, "Invoke(DownloadFile)", {200});
}

void FtpGet(IConveyor* c, const std::string& url, const std::string& file, const std::string& user,
            const std::string& password)
{
    Bstr u(url), f(file), n(user), p(password);
    Check(c->FTPGetFile(u.p, f.p, n.p, p.p), "FTPGetFile");
}

void FtpPut(IConveyor* c, const std::string& url, const std::string& file, const std::string& user,
            const std::string& password)
{
    Bstr u(url), f(file), n(user), p(password);
    Check(c->FTPPutFile(u.p, f.p, n.p, p.p), "FTPPutFile");
}

// ---------------------------------------------------------------- measuring

// One timed run of one side: wall-clock seconds and the CPU seconds (user +
// system) that side spent.
struct Sample {
    double wall = 0;
    double cpu = 0;
};

Sample Scaled(Sample s, double factor) { return {s.wall * factor, s.cpu * factor}; }

double CpuSeconds(const rusage& r)
{
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return secs(r.ru_utime) + secs(r.ru_stime);
}

// This process, every thread of it: the component's threads are ours too.
double OwnCpu()
{
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    return CpuSeconds(r);
}

Sample Time(const std::function<void()>& fn)
{
    const double c0 = OwnCpu();
    const auto t0 = Clock::now();
    fn();
    const auto t1 = Clock::now();
    return {Seconds(t0, t1), OwnCpu() - c0};
}

// ---------------------------------------------------------------- processes

// Where a child's standard output and error go: files by name, or, for
// standard output, a descriptor of this process (a pipe's write end).
struct Io {
    std::string out = "/dev/null";
    std::string err = "/dev/null";
    int outFd = -1;
};

pid_t Spawn(const std::vector<std::string>& args, const Io& io = {})
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (io.outFd >= 0)
        posix_spawn_file_actions_adddup2(&fa, io.outFd, 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, io.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, io.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
    return pid;
}

// The child's exit status (128 + signal when a signal ended it); its CPU
// time into `cpu` when given.
int Wait(pid_t pid, double* cpu = nullptr)
{
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    if (cpu) *cpu = CpuSeconds(usage);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One child from start to exit. A child that fails is reported with what it
// wrote to standard error (kept in `errFile` when one is named).
Sample RunTimed(const std::vector<std::string>& args, const std::string& what, const std::string& errFile = {})
{
    Io io;
    if (!errFile.empty()) io.err = errFile;
    const auto t0 = Clock::now();
    double cpu = 0;
    const int status = Wait(Spawn(args, io), &cpu);
    const auto t1 = Clock::now();
    if (status != 0) {
        std::string said = errFile.empty() ? std::string() : ReadFile(errFile);
        while (!said.empty() && said.back() == '\n') said.pop_back();
        throw std::runtime_error(what + " exited with " + std::to_string(status) + (said.empty() ? "" : ": " + said));
    }
    return {Seconds(t0, t1), cpu};
}

// One child whose standard output is a pipe that this process drains, as a
// reader such as `tar x` would (128 KiB reads); the bytes are counted and
// must come to `expected`.
Sample RunIntoPipe(const std::vector<std::string>& args, const std::string& what, long long expected)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    Io io;
    io.outFd = fds[1];
    const auto t0 = Clock::now();
    pid_t pid = -1;
    try {
        pid = Spawn(args, io);
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw;
    }
    ::close(fds[1]);
    std::vector<char> buffer(128 * 1024);
    long long got = 0;
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
    }
    ::close(fds[0]);
    double cpu = 0;
    const int status = Wait(pid, &cpu);
    const auto t1 = Clock::now();
    if (status != 0) throw std::runtime_error(what + " exited with " + std::to_string(status));
    if (got != expected)
        throw std::runtime_error(what + " wrote " + std::to_string(got) + " bytes, not " + std::to_string(expected));
    return {Seconds(t0, t1), cpu};
}

// Peak resident set (KiB) of a child, as GNU time reports it.
// `scratch` names a file for GNU time's report (and the child's errors).
long PeakKiB(std::vector<std::string> args, const std::string& stdoutFile, const std::string& scratch,
             const std::string& what)
{
    const std::string report = scratch + ".time";
    const std::string errors = scratch + ".err";
    args.insert(args.begin(), {"/usr/bin/time", "-f", "%M", "-o", report});
    Io io;
    io.out = stdoutFile;
    io.err = errors;
    const int status = Wait(Spawn(args, io));
    std::string said = ReadFile(errors);
    ::unlink(errors.c_str());
    while (!said.empty() && said.back() == '\n') said.pop_back();
    if (status != 0) throw std::runtime_error(what + " exited with " + std::to_string(status) + ": " + said);
    const long kib = std::strtol(ReadFile(report).c_str(), nullptr, 10);
    ::unlink(report.c_str());
    return kib;
}

long ProcStatusKiB(const char* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    return -1;
}

// ---------------------------------------------------------------- statistics

struct Stats {
    double median = 0, min = 0, max = 0;
};

Stats Summarise(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    Stats s;
    s.min = v.front();
    s.max = v.back();
    const std::size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return s;
}

std::vector<double> Walls(const std::vector<Sample>& v)
{
    std::vector<double> out;
    for (const auto& s : v) out.push_back(s.wall);
    return out;
}

std::vector<double> Cpus(const std::vector<Sample>& v)
{
    std::vector<double> out;
    for (const auto& s : v) out.push_back(s.cpu);
    return out;
}

std::string Fixed(double v, int digits)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.*f", digits, v);
    return buf;
}

// "median (min-max) unit"
std::string Cell(const Stats& s, int digits, const std::string& unit)
{
    return Fixed(s.median, digits) + " (" + Fixed(s.min, digits) + "–" + Fixed(s.max, digits) + ") " + unit;
}

// How CPU time is shown beside a figure's wall time: per GiB moved for the
// bulk figures, per call for the figures of many small calls.
struct CpuUnit {
    double perSample = 0;  // GiB (or calls) per sample; 0: no CPU column
    std::string unit;      // "s/GiB" or "ms/call"
    double factor = 1;     // seconds to the unit's measure
    int digits = 2;
};

CpuUnit PerGiB(double gib) { return {gib, "s/GiB", 1.0, 2}; }
// Samples already taken per call, in ms (figure 4).
CpuUnit PerCallMs() { return {1.0, "ms/call", 1.0, 3}; }

struct Row {
    std::string figure, ours, curl, ratio, target, verdict;
    std::string cpuOurs = "—", cpuCurl = "—", cpuRatio = "—", cpuVerdict = "—";
};

std::string Verdict(bool met) { return met ? "met" : "**not met**"; }

// The CPU columns of a row from both sides' samples.
void AddCpu(Row& row, const std::vector<Sample>& ours, const std::vector<Sample>& curl, const CpuUnit& unit)
{
    if (unit.perSample <= 0) return;
    const double a = Summarise(Cpus(ours)).median * unit.factor / unit.perSample;
    const double b = Summarise(Cpus(curl)).median * unit.factor / unit.perSample;
    row.cpuOurs = Fixed(a, unit.digits) + " " + unit.unit;
    row.cpuCurl = Fixed(b, unit.digits) + " " + unit.unit;
    if (b > 0) {
        row.cpuRatio = Fixed(a / b, 2);
        row.cpuVerdict = Verdict(a <= b);
    }
}

// ---------------------------------------------------------------- the bench

class Bench {
public:
    explicit Bench(const Options& o)
        : m_o(o),
          m_module(o.Need("module"), true),
          m_src(o.Need("src")),
          m_out(o.Need("out")),
          m_runs(std::max(1, std::atoi(o.Get("runs", "5").c_str()))),
          m_curl(o.Get("curl", "/usr/bin/curl"))
    {
        std::stringstream list(o.Get("figures", "1,2,3,4,5,6,7,8,9,10,11"));
        for (std::string f; std::getline(list, f, ',');) m_figures.insert(std::atoi(f.c_str()));
        m_obj = m_module.Create(&m_sink);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    }

    void RunAll()
    {
        Step(1, [&] { Figure1(); });
        Step(2, [&] { Figure2(); });
        Step(3, [&] { Figure3(); });
        Step(4, [&] { Figure4(); });
        Step(5, [&] { Figure5(); });
        Step(6, [&] { Figure6(); });
        Step(7, [&] { Figure7(); });
        Step(8, [&] { Figure8(); });
        Step(9, [&] { Figure9(); });
        Step(10, [&] { Figure10(); });
        Step(11, [&] { Figure11(); });
    }

    void Print() const
    {
        std::printf("| figure | ours | curl | ratio | target | | CPU ours | CPU curl | CPU ratio | CPU ≤ curl |\n"
                    "|---|---|---|---|---|---|---|---|---|---|\n");
        for (const auto& r : m_rows)
            std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", r.figure.c_str(), r.ours.c_str(),
                        r.curl.c_str(), r.ratio.c_str(), r.target.c_str(), r.verdict.c_str(), r.cpuOurs.c_str(),
                        r.cpuCurl.c_str(), r.cpuRatio.c_str(), r.cpuVerdict.c_str());
        std::printf("\nMedian (min–max) of %d runs per side (figure 9: %d; figure 11: more for the small sizes, "
                    "see the plot), the sides alternating run by run, a different side first each run. "
                    "Ours: in-process through IConveyor (early-bound) or IDispatch::Invoke (late-bound), object %s, "
                    "a listener connected; in figures 9, 10 and 11 (command) the molvane command, one process per "
                    "transfer. curl: one curl %s process per transfer (figure 4: a libcurl loop in-process). "
                    "Time ratios are ours / curl (lower is better), throughput ratios ours / curl (higher is "
                    "better). CPU is user + system time of the measured side (this process's getrusage for the "
                    "in-process side, wait4 for a process), the median per GiB moved or per call.\n",
                    m_runs, ProcessRuns(), m_module.how.c_str(), CurlVersion().c_str());
        if (!m_failures.empty()) {
            std::printf("\nFailures:\n");
            for (const auto& f : m_failures) std::printf("- %s\n", f.c_str());
        }
    }

    bool Failed() const { return !m_failures.empty(); }

private:
    static constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

    int ProcessRuns() const { return std::max(50, m_runs * 10); }

    void Step(int figure, const std::function<void()>& fn)
    {
        if (!m_figures.count(figure)) return;
        try {
            fn();
        } catch (const std::exception& e) {
            m_failures.push_back("figure " + std::to_string(figure) + ": " + e.what());
            std::fprintf(stderr, "figure %d failed: %s\n", figure, e.what());
        }
    }

    static std::string CurlVersion()
    {
        return curl_version_info(CURLVERSION_NOW)->version;
    }

    std::string Src(const std::string& name) const { return m_src + "/" + name; }
    std::string Out(const std::string& name) const { return m_out + "/" + name; }
    double GiBOf(const std::string& name) const { return static_cast<double>(FileSize(Src(name))) / kGiB; }

    // Untimed, before and after each run: the output gone (before it is ever
    // written back) and the file system settled, so that no run pays for
    // another's writes.
    static void Fresh(const std::vector<std::string>& files, bool settle = true)
    {
        for (const auto& f : files) ::unlink(f.c_str());
        if (settle) ::sync();
    }

    // One round of a figure: each side once, starting with a different side
    // each round, so that no side always runs first (right after the other
    // side's writes and unlinks) or last.
    static void InTurn(int round, const std::vector<std::function<void()>>& sides)
    {
        for (std::size_t k = 0; k < sides.size(); ++k) sides[(round + k) % sides.size()]();
    }

    static void SameBytes(const std::string& a, const std::string& b, const std::string& what)
    {
        if (Wait(Spawn({"/usr/bin/cmp", "-s", a, b})) != 0)
            throw std::runtime_error(what + ": " + b + " differs from " + a);
    }

    // One side's turn in a run of a download figure: its outputs gone, the
    // measured transfer, on the first run each output compared with
    // `source`, and the outputs gone again.
    static void Fetch(int run, std::vector<Sample>& into, const std::vector<std::string>& outputs,
                      const std::string& source, const std::string& what, const std::function<Sample()>& measure,
                      bool settle = true)
    {
        Fresh(outputs, settle);
        into.push_back(measure());
        if (run == 0)
            for (const auto& f : outputs) SameBytes(source, f, what);
        Fresh(outputs, settle);
    }

    void Progress(const std::string& text) const { std::fprintf(stderr, "  %s\n", text.c_str()); }

    static std::string RunNote(int i, const std::vector<std::pair<std::string, const std::vector<Sample>*>>& sides,
                               int digits = 3, const std::string& unit = "s")
    {
        std::string text = "run " + std::to_string(i + 1) + ":";
        for (const auto& [name, v] : sides)
            text += " " + name + " " + (v->size() > static_cast<std::size_t>(i) ? Fixed((*v)[i].wall, digits) + " " + unit
                                                                                 : std::string("-")) +
                    ",";
        text.pop_back();
        return text;
    }

    // `curlNote` follows curl's cell: how curl's side ran, where that differs.
    void AddTimeRow(const std::string& figure, const std::vector<Sample>& ours, const std::vector<Sample>& curl,
                    double target, const CpuUnit& cpu, const std::string& unit = "s",
                    const std::string& curlNote = {})
    {
        const Stats a = Summarise(Walls(ours)), b = Summarise(Walls(curl));
        const double ratio = a.median / b.median;
        Row row{figure, Cell(a, 3, unit), Cell(b, 3, unit) + curlNote, Fixed(ratio, 2), "≤ " + Fixed(target, 2),
                Verdict(ratio <= target)};
        AddCpu(row, ours, curl, cpu);
        m_rows.push_back(row);
    }

    void AddFailedRow(const std::string& figure, const std::string& target, const std::string& why)
    {
        m_rows.push_back({figure, "failed", "", "", target, Verdict(false)});
        m_failures.push_back(figure + ": " + why);
    }

    std::vector<std::string> CurlGet(const std::string& url, const std::string& file) const
    {
        return {m_curl, "--http1.0", "-s", "-o", file, url};
    }

    // A download figure of one file: our object early-bound against one curl
    // process per run.
    void DownloadFigure(const std::string& figure, const std::string& url, const std::string& name,
                        double target, const std::vector<std::string>& curlExtra = {})
    {
        const std::string ours = Out("dl-ours.bin"), curl = Out("dl-curl.bin");
        std::vector<Sample> a, b;
        for (int i = 0; i < m_runs; ++i) {
            InTurn(i, {[&] {
                           Fetch(i, a, {ours}, Src(name), "DownloadFile",
                                 [&] { return Time([&] { Download(m_obj, url, ours); }); });
                       },
                       [&] {
                           auto args = CurlGet(url, curl);
                           args.insert(args.end() - 1, curlExtra.begin(), curlExtra.end());
                           Fetch(i, b, {curl}, Src(name), "curl", [&] { return RunTimed(args, "curl", Out("curl.err")); });
                       }});
            Progress(RunNote(i, {{"ours", &a}, {"curl", &b}}));
        }
        AddTimeRow(figure, a, b, target, PerGiB(GiBOf(name)));
    }

    // An upload figure of one file: both targets exist before every run (see
    // Figure2), so that each side's body replaces a resource.
    void UploadFigure(const std::string& figure, const std::string& base, const std::string& dir, double target,
                      const std::vector<std::string>& curlExtra = {})
    {
        const std::string src = Src("big.bin");
        auto putWithCurl = [&](const std::string& name) {
            std::vector<std::string> args = {m_curl, "--http1.0", "-s", "-f"};
            args.insert(args.end(), curlExtra.begin(), curlExtra.end());
            args.insert(args.end(), {"-T", src, base + "/" + name});
            return RunTimed(args, "curl -T", Out("curl.err"));
        };
        putWithCurl("up-ours.bin");
        putWithCurl("up-curl.bin");
        std::vector<Sample> ours, theirs;
        for (int i = 0; i < m_runs; ++i) {
            auto oursSide = [&] {
                Fresh({});
                ours.push_back(Time([&] { Upload(m_obj, base + "/up-ours.bin", src); }));
                if (i == 0 && !dir.empty()) SameBytes(src, dir + "/up-ours.bin", "UploadFile");
            };
            auto curlSide = [&] {
                Fresh({});
                theirs.push_back(putWithCurl("up-curl.bin"));
                if (i == 0 && !dir.empty()) SameBytes(src, dir + "/up-curl.bin", "curl -T");
            };
            InTurn(i, {oursSide, curlSide});
            Progress(RunNote(i, {{"ours", &ours}, {"curl", &theirs}}));
        }
        RemoveRemote(dir, {"up-ours.bin", "up-curl.bin"});
        AddTimeRow(figure, ours, theirs, target, PerGiB(GiBOf("big.bin")));
    }

    // 1: DownloadFile of 1 GiB over http, early- and late-bound.
    void Figure1()
    {
        std::fprintf(stderr, "figure 1: DownloadFile 1 GiB\n");
        const std::string url = m_o.Need("get") + "/big.bin";
        const std::string ours = Out("dl-ours.bin"), curl = Out("dl-curl.bin");
        IDispatch* disp = nullptr;
        Check(m_obj->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp)), "QueryInterface");
        std::vector<Sample> early, late, theirs;
        std::string lateError;
        for (int i = 0; i < m_runs; ++i) {
            auto earlySide = [&] {
                Fetch(i, early, {ours}, Src("big.bin"), "DownloadFile",
                      [&] { return Time([&] { Download(m_obj, url, ours); }); });
            };
            auto lateSide = [&] {
                if (!lateError.empty()) return;
                try {
                    Fetch(i, late, {ours}, Src("big.bin"), "DownloadFile (late-bound)",
                          [&] { return Time([&] { DownloadLate(disp, url, ours); }); });
                } catch (const std::exception& e) {
                    lateError = e.what();  // the early-bound figure still stands
                }
            };
            auto curlSide = [&] {
                Fetch(i, theirs, {curl}, Src("big.bin"), "curl", [&] { return RunTimed(CurlGet(url, curl), "curl"); });
            };
            InTurn(i, {earlySide, lateSide, curlSide});
            Progress(RunNote(i, {{"early", &early}, {"late", &late}, {"curl", &theirs}}));
        }
        disp->Release();
        Fresh({ours, curl});
        const CpuUnit cpu = PerGiB(GiBOf("big.bin"));
        AddTimeRow("1. DownloadFile 1 GiB, http (early-bound)", early, theirs, 1.00, cpu);
        if (lateError.empty())
            AddTimeRow("1. DownloadFile 1 GiB, http (late-bound)", late, theirs, 1.00, cpu);
        else
            AddFailedRow("1. DownloadFile 1 GiB, http (late-bound)", "≤ 1.00", lateError);
    }

    // 2: UploadFile of 1 GiB (PUT to the WebDAV collection). Both targets
    // exist before every run, so that each side's body replaces one:
    // replacing a resource costs the server more (on ext4, the rename over
    // an existing file forces the new data to disk) than creating it.
    void Figure2()
    {
        std::fprintf(stderr, "figure 2: UploadFile 1 GiB\n");
        UploadFigure("2. UploadFile 1 GiB, http PUT (replacing)", m_o.Need("put"), m_o.Get("put-dir"), 1.00);
    }

    static void RemoveRemote(const std::string& dir, const std::vector<std::string>& names)
    {
        std::vector<std::string> paths;
        if (!dir.empty())
            for (const auto& n : names) paths.push_back(dir + "/" + n);
        Fresh(paths);
    }

    // 3: FTPGetFile and FTPPutFile of 1 GiB.
    void Figure3()
    {
        std::fprintf(stderr, "figure 3: FTPGetFile / FTPPutFile 1 GiB\n");
        const std::string base = m_o.Need("ftp");
        const std::string putBase = m_o.Get("ftp-put", base);
        const std::string dir = m_o.Get("ftp-put-dir");
        const std::string user = m_o.Need("ftp-user");
        std::string password = ReadFile(m_o.Need("ftp-password-file"));
        const std::string netrc = m_o.Need("netrc");
        const std::string src = Src("big.bin");
        const std::string ours = Out("ftp-ours.bin"), curl = Out("ftp-curl.bin");
        std::vector<Sample> getOurs, getCurl, putOurs, putCurl;
        for (int i = 0; i < m_runs; ++i) {
            InTurn(i, {[&] {
                           Fetch(i, getOurs, {ours}, src, "FTPGetFile", [&] {
                               return Time([&] { FtpGet(m_obj, base + "/big.bin", ours, user, password); });
                           });
                       },
                       [&] {
                           Fetch(i, getCurl, {curl}, src, "curl ftp get", [&] {
                               return RunTimed({m_curl, "-s", "--netrc-file", netrc, "-o", curl, base + "/big.bin"},
                                               "curl ftp get");
                           });
                       }});
            RemoveRemote(dir, {"up-ours.bin", "up-curl.bin"});
            InTurn(i, {[&] {
                           putOurs.push_back(
                               Time([&] { FtpPut(m_obj, putBase + "/up-ours.bin", src, user, password); }));
                           if (i == 0 && !dir.empty()) SameBytes(src, dir + "/up-ours.bin", "FTPPutFile");
                           RemoveRemote(dir, {"up-ours.bin"});
                       },
                       [&] {
                           putCurl.push_back(RunTimed(
                               {m_curl, "-s", "--netrc-file", netrc, "-T", src, putBase + "/up-curl.bin"},
                               "curl ftp put"));
                           if (i == 0 && !dir.empty()) SameBytes(src, dir + "/up-curl.bin", "curl ftp put");
                           RemoveRemote(dir, {"up-curl.bin"});
                       }});
            Progress(RunNote(i, {{"get ours", &getOurs}, {"curl", &getCurl}, {"put ours", &putOurs}, {"curl", &putCurl}}));
        }
        std::fill(password.begin(), password.end(), '\0');
        const CpuUnit cpu = PerGiB(GiBOf("big.bin"));
        AddTimeRow("3. FTPGetFile 1 GiB", getOurs, getCurl, 1.00, cpu);
        AddTimeRow("3. FTPPutFile 1 GiB", putOurs, putCurl, 0.85, cpu);
    }

    // The same requests as 1,000 DownloadFile calls: a fresh easy handle and
    // a fresh connection for each, the body written to a freshly opened file.
    static void LibcurlLoop(const std::string& url, const std::string& file, int calls)
    {
        for (int i = 0; i < calls; ++i) {
            FILE* out = std::fopen(file.c_str(), "wb");
            if (!out) throw std::runtime_error("cannot open " + file);
            CURL* e = curl_easy_init();
            if (!e) throw std::runtime_error("curl_easy_init failed");
            curl_easy_setopt(e, CURLOPT_URL, url.c_str());
            curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
            curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
            curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &std::fwrite);
            curl_easy_setopt(e, CURLOPT_WRITEDATA, out);
            const CURLcode rc = curl_easy_perform(e);
            long status = 0;
            curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
            curl_easy_cleanup(e);
            if (std::fclose(out) != 0 || rc != CURLE_OK || status != 200)
                throw std::runtime_error("libcurl loop: " + std::string(curl_easy_strerror(rc)) + ", status " +
                                         std::to_string(status));
        }
    }

    // 4: 1,000 DownloadFile calls of 1 KiB on one object.
    void Figure4()
    {
        std::fprintf(stderr, "figure 4: 1,000 DownloadFile calls of 1 KiB\n");
        constexpr int kCalls = 1000;
        const std::string url = m_o.Need("get") + "/small.bin";
        const std::string ours = Out("small-ours.bin"), curl = Out("small-curl.bin");
        std::vector<Sample> a, b;
        for (int i = 0; i < m_runs; ++i) {
            InTurn(i, {[&] {
                           Fresh({ours});
                           a.push_back(Scaled(Time([&] {
                                                  for (int k = 0; k < kCalls; ++k) Download(m_obj, url, ours);
                                              }),
                                              1000.0 / kCalls));
                           if (i == 0) SameBytes(Src("small.bin"), ours, "DownloadFile");
                       },
                       [&] {
                           Fresh({curl});
                           b.push_back(Scaled(Time([&] { LibcurlLoop(url, curl, kCalls); }), 1000.0 / kCalls));
                           if (i == 0) SameBytes(Src("small.bin"), curl, "libcurl loop");
                       }});
            Progress(RunNote(i, {{"ours", &a}, {"libcurl", &b}}, 3, "ms/call"));
        }
        Fresh({ours, curl});
        AddTimeRow("4. 1,000 × DownloadFile 1 KiB, one object (per call)", a, b, 1.00, PerCallMs(), "ms",
                   " (libcurl loop)");
    }

    // 5: 8 threads × 128 MiB at once, one shared object or eight objects.
    void Figure5()
    {
        std::fprintf(stderr, "figure 5: 8 × 128 MiB at once\n");
        constexpr int kThreads = 8;
        const std::string url = m_o.Need("get") + "/mid.bin";
        const double mib = static_cast<double>(FileSize(Src("mid.bin"))) * kThreads / (1024.0 * 1024.0);
        // Eight independent objects, each with a listener of its own.
        std::vector<std::unique_ptr<CountingSink>> sinks;
        std::vector<IConveyor*> eight;
        for (int t = 0; t < kThreads; ++t) {
            sinks.push_back(std::make_unique<CountingSink>());
            eight.push_back(m_module.Create(sinks.back().get()));
        }
        auto outputs = [&](const std::string& tag) {
            std::vector<std::string> v;
            for (int t = 0; t < kThreads; ++t) v.push_back(Out("par-" + tag + "-" + std::to_string(t) + ".bin"));
            return v;
        };
        const auto oneOut = outputs("one"), eightOut = outputs("eight"), curlOut = outputs("curl");

        // Samples hold MiB/s as their wall figure and CPU seconds as theirs.
        auto ours = [&](bool shared, const std::vector<std::string>& files) {
            std::latch start(kThreads + 1);
            std::vector<std::string> errors(kThreads);
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    start.arrive_and_wait();
                    try {
                        Download(shared ? m_obj : eight[t], url, files[t]);
                    } catch (const std::exception& e) {
                        errors[t] = e.what();
                    }
                });
            const double c0 = OwnCpu();
            const auto t0 = Clock::now();
            start.arrive_and_wait();
            for (auto& th : threads) th.join();
            const double s = Seconds(t0, Clock::now());
            const double cpu = OwnCpu() - c0;
            for (const auto& e : errors)
                if (!e.empty()) throw std::runtime_error(e);
            return Sample{mib / s, cpu};
        };
        auto curls = [&]() {
            const auto t0 = Clock::now();
            std::vector<pid_t> pids;
            for (int t = 0; t < kThreads; ++t) pids.push_back(Spawn(CurlGet(url, curlOut[t])));
            int bad = 0;
            double cpu = 0;
            for (pid_t p : pids) {
                double one = 0;
                bad += Wait(p, &one) != 0;
                cpu += one;
            }
            const double s = Seconds(t0, Clock::now());
            if (bad) throw std::runtime_error("a curl process failed");
            return Sample{mib / s, cpu};
        };

        std::vector<Sample> one, many, theirs;
        for (int i = 0; i < m_runs; ++i) {
            const std::string src = Src("mid.bin");
            InTurn(i, {[&] {
                           Fetch(i, one, oneOut, src, "DownloadFile (shared object)",
                                 [&] { return ours(true, oneOut); });
                       },
                       [&] {
                           Fetch(i, many, eightOut, src, "DownloadFile (eight objects)",
                                 [&] { return ours(false, eightOut); });
                       },
                       [&] { Fetch(i, theirs, curlOut, src, "curl", curls); }});
            Progress(RunNote(i, {{"one object", &one}, {"eight objects", &many}, {"8 curls", &theirs}}, 0, "MiB/s"));
        }
        for (auto* o : eight) o->Release();
        const Stats c = Summarise(Walls(theirs));
        for (const auto& [label, v] : {std::pair{"one shared object", &one}, std::pair{"eight objects", &many}}) {
            const Stats s = Summarise(Walls(*v));
            const double ratio = s.median / c.median;
            Row row{std::string("5. 8 threads × 128 MiB, ") + label + " (aggregate)", Cell(s, 0, "MiB/s"),
                    Cell(c, 0, "MiB/s") + " (8 processes)", Fixed(ratio, 2), "≥ 0.90", Verdict(ratio >= 0.90)};
            AddCpu(row, *v, theirs, PerGiB(mib / 1024.0));
            m_rows.push_back(row);
        }
    }

    // One child process per transfer, ours (this program's mem-child) and
    // curl's, both under /usr/bin/time.
    void MemoryFigure(const std::string& label, const std::string& op, const std::string& file,
                      const std::string& url, const std::string& remoteDir, const std::string& remoteName)
    {
        const std::string self = SelfPath();
        const std::string report = Out("mem-child.txt");
        const std::string ours = Out("mem-ours.bin"), curl = Out("mem-curl.bin");
        std::vector<double> peakOurs, growth, peakCurl;
        for (int i = 0; i < m_runs; ++i) {
            Fresh({ours, report});
            RemoveRemote(remoteDir, {remoteName});
            const std::string local = op == "download" ? ours : file;
            const long peak = PeakKiB({self, "mem-child", "--module", m_o.Need("module"), "--op", op, "--url",
                                       url, "--file", local},
                                      report, report, "molvane-bench mem-child");
            const long idle = std::strtol(ReadFile(report).c_str(), nullptr, 10);
            if (op == "download" && FileSize(ours) != FileSize(file))
                throw std::runtime_error("mem-child download is short");
            Fresh({curl});
            RemoveRemote(remoteDir, {remoteName});
            const long cpeak =
                op == "download"
                    ? PeakKiB(CurlGet(url, curl), "/dev/null", report, "curl")
                    : PeakKiB({m_curl, "--http1.0", "-s", "-f", "-T", file, url}, "/dev/null", report, "curl -T");
            peakOurs.push_back(peak / 1024.0);
            growth.push_back((peak - idle) / 1024.0);
            peakCurl.push_back(cpeak / 1024.0);
            Progress("run " + std::to_string(i + 1) + ": ours peak " + Fixed(peakOurs.back(), 1) + " MiB (idle " +
                     Fixed(idle / 1024.0, 1) + "), curl peak " + Fixed(peakCurl.back(), 1) + " MiB");
        }
        Fresh({ours, curl, report});
        RemoveRemote(remoteDir, {remoteName});
        const Stats a = Summarise(peakOurs), g = Summarise(growth), c = Summarise(peakCurl);
        m_rows.push_back({"6. peak RSS, " + label, Cell(a, 1, "MiB") + ", +" + Fixed(g.max, 1) + " MiB over idle",
                          Cell(c, 1, "MiB"), Fixed(a.median / c.median, 2), "< 32 MiB over idle",
                          Verdict(g.max < 32.0)});
    }

    void Figure6()
    {
        std::fprintf(stderr, "figure 6: peak resident memory\n");
        const std::string get = m_o.Need("get"), put = m_o.Need("put"), dir = m_o.Get("put-dir");
        MemoryFigure("DownloadFile 1 GiB", "download", Src("big.bin"), get + "/big.bin", {}, {});
        MemoryFigure("UploadFile 1 GiB", "upload", Src("big.bin"), put + "/up-mem.bin", dir, "up-mem.bin");
        if (FileSize(Src("huge.bin")) > 0) {
            const std::string size = HumanSize(FileSize(Src("huge.bin")));
            MemoryFigure("DownloadFile " + size, "download", Src("huge.bin"), get + "/huge.bin", {}, {});
            MemoryFigure("UploadFile " + size, "upload", Src("huge.bin"), put + "/up-mem.bin", dir, "up-mem.bin");
        }
    }

    // 7: DownloadFile and UploadFile of 1 GiB over https (the same server,
    // its certificate from a CA of the run's own).
    void Figure7()
    {
        std::fprintf(stderr, "figure 7: https DownloadFile / UploadFile 1 GiB\n");
        // HTTP/1.1 for curl here: with --http1.0 it offers ALPN "http/1.0",
        // which Apache's TLS answers in a way curl refuses ("bad extension").
        const std::vector<std::string> ca = {"--cacert", m_o.Need("cacert"), "--http1.1"};
        DownloadFigure("7. DownloadFile 1 GiB, https", m_o.Need("https-get") + "/big.bin", "big.bin", 0.85, ca);
        UploadFigure("7. UploadFile 1 GiB, https PUT (replacing)", m_o.Need("https-put"), m_o.Get("put-dir"), 0.85,
                     ca);
    }

    // 8: the same 1 GiB downloads and uploads against nginx, over http and
    // https.
    void Figure8()
    {
        std::fprintf(stderr, "figure 8: nginx DownloadFile / UploadFile 1 GiB\n");
        const std::vector<std::string> ca = {"--cacert", m_o.Need("cacert")};
        const std::string dir = m_o.Get("nginx-put-dir");
        DownloadFigure("8. DownloadFile 1 GiB, http, nginx", m_o.Need("nginx-get") + "/big.bin", "big.bin", 1.00);
        DownloadFigure("8. DownloadFile 1 GiB, https, nginx", m_o.Need("nginx-https-get") + "/big.bin", "big.bin",
                       0.85, ca);
        for (const auto& [label, url, target, extra] :
             {std::tuple{"8. UploadFile 1 GiB, http PUT (replacing), nginx", m_o.Need("nginx-put"), 1.00,
                         std::vector<std::string>{}},
              std::tuple{"8. UploadFile 1 GiB, https PUT (replacing), nginx", m_o.Need("nginx-https-put"), 0.85, ca}}) {
            try {
                UploadFigure(label, url, dir, target, extra);
            } catch (const std::exception& e) {
                AddFailedRow(label, "≤ " + Fixed(target, 2), e.what());
            }
        }
    }

    std::vector<std::string> MolvaneGet(const std::string& url, const std::string& file) const
    {
        return {m_o.Need("molvane"), "DownloadFile", url, file};
    }

    std::vector<std::string> CurlCommand(const std::string& url, const std::string& file) const
    {
        return {m_curl, "-s", "-o", file, url};
    }

    // 9: one small download as a whole command: the molvane command against
    // a curl process, each started, run and ended, many times.
    void Figure9()
    {
        std::fprintf(stderr, "figure 9: one DownloadFile 1 KiB, whole process\n");
        const std::string url = m_o.Need("nginx-get") + "/small.bin";
        const std::string ours = Out("cmd-ours.bin"), curl = Out("cmd-curl.bin");
        std::vector<Sample> a, b;
        const int runs = ProcessRuns();
        for (int i = 0; i < runs; ++i) {
            InTurn(i, {[&] {
                           Fetch(i, a, {ours}, Src("small.bin"), "molvane DownloadFile",
                                 [&] { return Scaled(RunTimed(MolvaneGet(url, ours), "molvane", Out("cmd.err")), 1e3); },
                                 false);
                       },
                       [&] {
                           Fetch(i, b, {curl}, Src("small.bin"), "curl",
                                 [&] { return Scaled(RunTimed(CurlCommand(url, curl), "curl", Out("cmd.err")), 1e3); },
                                 false);
                       }});
        }
        Progress("ours " + Fixed(Summarise(Walls(a)).median, 2) + " ms, curl " + Fixed(Summarise(Walls(b)).median, 2) +
                 " ms (medians of " + std::to_string(runs) + ")");
        AddTimeRow("9. molvane DownloadFile 1 KiB, whole process, nginx", a, b, 1.00, PerCallMs(), "ms",
                   " (curl -s -o)");
    }

    // 10: 1 GiB through the command to /dev/null and into a pipe.
    void Figure10()
    {
        std::fprintf(stderr, "figure 10: DownloadFile 1 GiB to /dev/null and into a pipe\n");
        const std::string url = m_o.Need("nginx-get") + "/big.bin";
        const long long size = FileSize(Src("big.bin"));
        const CpuUnit cpu = PerGiB(GiBOf("big.bin"));
        const std::string& molvane = m_o.Need("molvane");
        std::vector<Sample> nullOurs, nullCurl, pipeOurs, stdoutOurs, pipeCurl;
        for (int i = 0; i < m_runs; ++i) {
            InTurn(i, {[&] { nullOurs.push_back(RunTimed(MolvaneGet(url, "/dev/null"), "molvane", Out("cmd.err"))); },
                       [&] { nullCurl.push_back(RunTimed(CurlCommand(url, "/dev/null"), "curl", Out("cmd.err"))); }});
            InTurn(i, {[&] { pipeOurs.push_back(RunIntoPipe({molvane, "DownloadFile", url, "-"}, "molvane", size)); },
                       [&] {
                           // The status line follows the body on standard output
                           // here (only a path of - sends it to standard error).
                           stdoutOurs.push_back(RunIntoPipe({molvane, "DownloadFile", url, "/dev/stdout"}, "molvane",
                                                            size + 4));
                       },
                       [&] { pipeCurl.push_back(RunIntoPipe({m_curl, "-s", url}, "curl", size)); }});
            Progress(RunNote(i, {{"/dev/null ours", &nullOurs},
                                 {"curl", &nullCurl},
                                 {"pipe ours (-)", &pipeOurs},
                                 {"ours (/dev/stdout)", &stdoutOurs},
                                 {"curl", &pipeCurl}}));
        }
        AddTimeRow("10. molvane DownloadFile 1 GiB to /dev/null, nginx", nullOurs, nullCurl, 1.00, cpu, "s",
                   " (curl -s -o /dev/null)");
        AddTimeRow("10. molvane DownloadFile 1 GiB - into a pipe, nginx", pipeOurs, pipeCurl, 1.00, cpu, "s",
                   " (curl -s into a pipe)");
        AddTimeRow("10. molvane DownloadFile 1 GiB /dev/stdout into a pipe, nginx", stdoutOurs, pipeCurl, 1.00, cpu,
                   "s", " (curl -s into a pipe)");
    }

    // 11: time per call against size, from 1 KiB to 4 GiB, to a file: the
    // molvane command and a curl process side by side, and our object in
    // this process beside them. The medians go to --scaling-data for the plot.
    void Figure11()
    {
        std::fprintf(stderr, "figure 11: time per call against size\n");
        const std::string base = m_o.Need("nginx-get");
        std::vector<std::string> names = {"small.bin", "s64k.bin", "s1m.bin", "s64m.bin", "big.bin"};
        if (FileSize(Src("huge.bin")) > 0) names.push_back("huge.bin");
        const std::string ours = Out("scale-ours.bin"), curl = Out("scale-curl.bin"), inproc = Out("scale-in.bin");
        std::ofstream data;
        if (!m_o.Get("scaling-data").empty()) {
            data.open(m_o.Get("scaling-data"));
            data << "series\tbytes\tmedian_s\tmin_s\tmax_s\tcpu_s\truns\n";
        }
        for (const auto& name : names) {
            const long long size = FileSize(Src(name));
            if (size <= 0) throw std::runtime_error("missing " + Src(name));
            const std::string url = base + "/" + name;
            // Small calls vary more from run to run and cost little: more runs.
            const int runs = size <= (1 << 20) ? ProcessRuns() : size <= (64 << 20) ? m_runs * 2 : m_runs;
            const bool settle = size > (1 << 20);
            std::vector<Sample> a, b, c;
            for (int i = 0; i < runs; ++i) {
                InTurn(i, {[&] {
                               Fetch(i, a, {ours}, Src(name), "molvane DownloadFile",
                                     [&] { return RunTimed(MolvaneGet(url, ours), "molvane", Out("cmd.err")); },
                                     settle);
                           },
                           [&] {
                               Fetch(i, b, {curl}, Src(name), "curl",
                                     [&] { return RunTimed(CurlCommand(url, curl), "curl", Out("cmd.err")); }, settle);
                           },
                           [&] {
                               Fetch(i, c, {inproc}, Src(name), "DownloadFile",
                                     [&] { return Time([&] { Download(m_obj, url, inproc); }); }, settle);
                           }});
            }
            const std::string size_text = HumanSize(size);
            const bool small = size < (64 << 20);
            const double scale = small ? 1e3 : 1.0;
            const std::string unit = small ? "ms" : "s";
            std::vector<Sample> as, bs;
            for (const auto& s : a) as.push_back(Scaled(s, scale));
            for (const auto& s : b) bs.push_back(Scaled(s, scale));
            const CpuUnit cpu = small ? CpuUnit{1.0, "ms/call", 1.0, 2} : PerGiB(static_cast<double>(size) / kGiB);
            AddTimeRow("11. molvane DownloadFile " + size_text + " (command), nginx", as, bs, 1.00, cpu, unit,
                       " (curl -s -o)");
            Progress(size_text + ": command " + Fixed(Summarise(Walls(a)).median * 1e3, 2) + " ms, curl " +
                     Fixed(Summarise(Walls(b)).median * 1e3, 2) + " ms, in-process " +
                     Fixed(Summarise(Walls(c)).median * 1e3, 2) + " ms (" + std::to_string(runs) + " runs)");
            if (data)
                for (const auto& [series, v] : {std::pair{"molvane command", &a}, std::pair{"curl command", &b},
                                                std::pair{"DownloadFile in-process", &c}}) {
                    const Stats s = Summarise(Walls(*v));
                    data << series << '\t' << size << '\t' << s.median << '\t' << s.min << '\t' << s.max << '\t'
                         << Summarise(Cpus(*v)).median << '\t' << v->size() << '\n';
                }
        }
        Fresh({ours, curl, inproc});
    }

    static std::string HumanSize(long long bytes)
    {
        struct Unit {
            long long size;
            const char* name;
        };
        for (const Unit u : {Unit{1LL << 30, " GiB"}, Unit{1LL << 20, " MiB"}, Unit{1LL << 10, " KiB"}})
            if (bytes >= u.size && bytes % u.size == 0) return std::to_string(bytes / u.size) + u.name;
        return std::to_string(bytes) + " B";
    }

    static std::string SelfPath()
    {
        char buf[4096];
        const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
        if (n <= 0) throw std::runtime_error("cannot find this program");
        return std::string(buf, static_cast<std::size_t>(n));
    }

    const Options& m_o;
    Module m_module;
    std::string m_src, m_out;
    int m_runs;
    std::string m_curl;
    std::set<int> m_figures;
    CountingSink m_sink;
    IConveyor* m_obj = nullptr;
    std::vector<Row> m_rows;
    std::vector<std::string> m_failures;
};

// One transfer in a process of its own: prints the resident set once the
// object is ready (the idle process), then does the transfer.
int MemChild(const Options& o)
{
    Module module(o.Need("module"), false);
    CountingSink sink;
    IConveyor* obj = module.Create(&sink);
    std::printf("%ld\n", ProcStatusKiB("VmRSS"));
    std::fflush(stdout);
    const std::string op = o.Need("op");
    if (op == "download")
        Download(obj, o.Need("url"), o.Need("file"));
    else if (op == "upload")
        Upload(obj, o.Need("url"), o.Need("file"));
    else
        throw std::runtime_error("unknown --op " + op);
    obj->Release();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: molvane-bench table|mem-child --option value ...\n");
        return 2;
    }
    try {
        const std::string command = argv[1];
        const Options o = ParseOptions(argc, argv, 2);
        if (command == "mem-child") return MemChild(o);
        if (command != "table") throw std::runtime_error("unknown command " + command);
        Bench bench(o);
        bench.RunAll();
        bench.Print();
        return bench.Failed() ? 1 : 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "molvane-bench: %s\n", e.what());
        return 1;
    }
}
