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
// scaling figure's medians go, for the plot), --python-calls FILE
// (bench/python_calls.py) and --python-path DIR (where the Python package
// is built).
#include <cstdio>
#include <stdexcept>
#include <string>

#include "bench.h"

using namespace molvane_bench;

namespace {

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