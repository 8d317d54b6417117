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
//   molvane-bench bare-read --url URL  (internal) the least a reader of an
//                                    http:// URL does: one GET, every byte
//                                    received and dropped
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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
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

// One GET over a plain socket, its answer read in 128 KiB pieces to the
// end and dropped: what receiving costs with nothing done with the bytes.
int BareRead(const Options& o)
{
    const std::string url = o.Need("url");
    const std::string rest = url.substr(url.find("//") + 2);
    const std::string hostPort = rest.substr(0, rest.find('/')), path = rest.substr(rest.find('/'));
    const std::string host = hostPort.substr(0, hostPort.find(':'));
    const int port = std::atoi(hostPort.substr(hostPort.find(':') + 1).c_str());
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || ::inet_pton(AF_INET, host.c_str(), &peer.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0)
        throw std::runtime_error("cannot connect to " + hostPort);
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + hostPort + "\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        throw std::runtime_error("cannot send the request");
    std::vector<char> buffer(128 * 1024);
    long long got = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("recv failed");
        if (n == 0) break;
        got += n;
    }
    ::close(fd);
    std::printf("%lld\n", got);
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
        if (command == "bare-read") return BareRead(o);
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