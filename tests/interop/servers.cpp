/*
 * Runs real HTTP, WebDAV, proxy and FTP servers as child processes for interoperability tests.
 * Each Start() makes a scratch directory, writes the server's files there and launches it through
 * ServerGroup, which owns a process group and a watcher process that cleans up if the test dies.
 * HTTP servers and proxies retry on fresh loopback ports, FTP servers keep port 21 and retry on
 * other loopback addresses. Start() returns an empty string on success and otherwise the reason as
 * text. Logs and configuration live in the scratch directory, so request logs can be read after
 * Start() has made it and before Stop() releases it.
 */
#include "servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "file_bytes.h"
#include "lighttpd.h"
#include "loopback.h"
#include "tinyproxy.h"

namespace interop {
namespace {

using molvane_test::ReadAll;
using molvane_test::TempDir;
using molvane_test::WriteAll;
using Clock = std::chrono::steady_clock;

// Servers on a loaded machine with two cores take their time to come up.
constexpr auto kStartTime = std::chrono::seconds(20);

// The effective uid decides whether ownership can be changed and whether a server must be told
// which user to drop to.
bool Root() { return ::geteuid() == 0; }

std::string RandomWord(std::size_t n)
{
    // The set leaves out characters that are easily confused, such as l, I, O, 0 and 1. It has no
    // quotes, colons or blanks either, so a word can go into a configuration or password file
    // unescaped. sizeof counts the terminating NUL, hence the minus one in the modulus below.
    static const char kLetters[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string out;
    while (out.size() < n) out += kLetters[static_cast<unsigned char>(random.get()) % (sizeof kLetters - 1)];
    return out;
}

// Parses "host" as IPv4 or IPv6 into `sa`.
socklen_t Address(const std::string& host, int port, sockaddr_storage* sa)
{
    *sa = {};
    // A colon appears in IPv6 literals and not in IPv4 ones, so it is enough to tell them apart.
    // Names such as "localhost" are not resolved here: hosts must be numeric.
    if (host.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(sa);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
        // The length belongs to the address family, not to sockaddr_storage, and is what bind and
        // connect are given by the callers.
        return sizeof *a;
    }
    auto* a = reinterpret_cast<sockaddr_in*>(sa);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    return sizeof *a;
}

// errno of binding host:port (0 when it could be bound), the socket closed again.
int BindError(const std::string& host, int port, int* boundPort = nullptr)
{
    sockaddr_storage sa;
    const socklen_t len = Address(host, port, &sa);
    const int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    // Without SO_REUSEADDR, old connections of a server that has just stopped, still in TIME_WAIT,
    // would make its port look taken. A socket that is listening there still makes the bind fail.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // errno is saved at once because the calls that follow, close among them, may overwrite it.
    int err = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0 ? 0 : errno;
    if (err == 0 && boundPort) {
        socklen_t got = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &got);
        *boundPort = ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                                                    : reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
    }
    ::close(fd);
    return err;
}

// Connects and hangs up without sending a byte. Some servers log that as a failed request, which
// is why Squid::Requests filters such lines out.
bool Connects(const std::string& host, int port)
{
    sockaddr_storage sa;
    const socklen_t len = Address(host, port, &sa);
    const int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0;
    ::close(fd);
    return ok;
}

// True when host:21 answers with a greeting (220).
bool Greets(const std::string& host)
{
    sockaddr_storage sa;
    const socklen_t len = Address(host, 21, &sa);
    const int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A server that accepts but stays silent would otherwise block recv for good, and WaitUntil
    // could not reach its deadline. The limit is two seconds for one receive.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The fourth byte stays zero and ends the string once three digits are read. MSG_WAITALL asks
    // for the three together, even if the greeting arrives in pieces.
    char code[4] = {};
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0 &&
                    ::recv(fd, code, 3, MSG_WAITALL) == 3 && std::string(code) == "220";
    ::close(fd);
    return ok;
}

// The end of a server's log, for the reason it did not start.
std::string LogTail(const std::string& log)
{
    std::string text = ReadAll(log);
    // A log of 1000 bytes becomes "..." followed by its last 600 bytes, where the reason for a
    // failed start normally stands.
    if (text.size() > 600) text = "..." + text.substr(text.size() - 600);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text.empty() ? "(no output)" : text;
}

// How waiting for a server ended. Exited means the process is already reaped and another attempt
// makes sense; Timeout means it still runs and the caller has to stop it.
enum class Ready { Yes, Exited, Timeout };

// Polls `ready` about every 20 ms until it holds, the server exits or kStartTime is over. The
// deadline is looked at between polls, so a slow `ready` call can run past it by its own duration.
Ready WaitUntil(ServerGroup& server, const std::function<bool()>& ready)
{
    const auto deadline = Clock::now() + kStartTime;
    while (Clock::now() < deadline) {
        if (ready()) return Ready::Yes;
        // Running() also reaps a server that has ended, so after Exited there is no process left
        // to stop, only the watcher.
        if (!server.Running()) return Ready::Exited;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Ready::Timeout;
}

// Runs a shell command line quietly; true when it exits with 0.
bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The first line a command prints (stdout and stderr).
std::string FirstLine(const std::string& command)
{
    std::string line;
    // The shell's own complaint about a missing program arrives here too, since stderr is merged
    // in. After() then finds no marker in it, and the version comes out empty.
    if (FILE* out = ::popen((command + " 2>&1").c_str(), "r")) {
        // One fgets reads at most 511 characters, so a longer first line is cut there.
        char buf[512];
        if (std::fgets(buf, sizeof buf, out)) line = buf;
        ::pclose(out);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// The first word of `text` after `marker` ("nginx/1.22.1" -> "1.22.1"), or
// empty when the marker is not there (the program is missing).
std::string After(const std::string& text, const std::string& marker)
{
    const auto at = text.find(marker);
    if (at == std::string::npos) return {};
    // With marker "nginx/", the text "nginx version: nginx/1.22.1" matches at 15, past the bare
    // word "nginx", and the rest is "1.22.1". When no blank follows, find_first_of gives npos and
    // substr keeps everything up to the end.
    const std::string rest = text.substr(at + marker.size());
    return rest.substr(0, rest.find_first_of(" \t"));
}

// Starts a server on ports picked afresh each time: another process may bind
// a picked port before the server does. `launch` writes the configuration
// for the ports and starts the server; `ready` says when it answers.
std::string StartOnFreePorts(ServerGroup& server, const std::string& name, const std::string& log,
                             std::size_t count, const std::function<bool(const std::vector<int>&)>& launch,
                             const std::function<bool(const std::vector<int>&)>& ready)
{
    // Only an exit leads to another attempt. Missing ports, a failed launch and a timeout end the
    // loop at once, as new ports would not cure them.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::vector<int> ports = molvane_test::FreeLoopbackPorts(count);
        if (ports.size() != count) return "no free loopback ports";
        // `launch` fails when the processes could not be set up. A program that cannot be executed
        // still counts as launched and shows up below as Exited.
        if (!launch(ports)) return name + " could not be started";
        switch (WaitUntil(server, [&] { return ready(ports); })) {
        case Ready::Yes:
            return {};
        case Ready::Exited:
            continue;  // most likely a port taken meanwhile: pick again
        case Ready::Timeout:
            // The server is still running, unlike in the Exited case, and would go on holding its
            // ports.
            server.Stop();
            return name + " does not answer: " + LogTail(log);
        }
    }
    // Reached after five exits in a row. The log is opened for appending, so its tail comes from
    // the latest attempt that wrote something.
    return name + " exited at start: " + LogTail(log);
}

// StartOnFreePorts for a server that listens on 127.0.0.1 alone (or, for
// `ready` given, answers when it says so); where it did not start, the end
// of its own error log follows the reason.
std::string StartListening(ServerGroup& server, const std::string& name, const std::string& log,
                           const std::string& errorLog, std::size_t count,
                           const std::function<bool(const std::vector<int>&)>& launch,
                           std::function<bool(const std::vector<int>&)> ready = nullptr)
{
    // The default looks at the first port alone; a server with several listeners has to pass its
    // own `ready`.
    if (!ready) ready = [](const std::vector<int>& p) { return Connects("127.0.0.1", p[0]); };
    std::string why = StartOnFreePorts(server, name, log, count, launch, ready);
    // The two logs differ: `log` has what the process printed, `errorLog` what the server wrote by
    // its own configuration. Many failures appear in just one of them, so both tails are reported.
    if (!why.empty()) why += " " + LogTail(errorLog);
    return why;
}

// The lines of a log file that `keep` accepts (every one that is not empty).
std::vector<std::string> LogLines(const std::string& file,
                                  const std::function<bool(const std::string&)>& keep = nullptr)
{
    std::vector<std::string> out;
    std::istringstream in(ReadAll(file));
    // getline also yields a last line without a newline. `keep` is not asked about empty lines, so
    // it may rely on having at least one character.
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && (!keep || keep(line))) out.push_back(line);
    return out;
}

// The uid to hand to Folder or PutFile: -1 tells them to leave the owner alone, since without root
// the server runs as the user who already owns the files.
int ServerUid(int uid) { return Root() ? uid : -1; }

}  // namespace

// ---- process group ----

bool ServerGroup::Start(const std::vector<std::string>& argv, const std::string& logFile,
                        const std::string& abandonDir)
{
    // One object owns at most one server. Ending the previous one first also makes Start() usable
    // for retries, where the old watcher may still be waiting although its server has exited.
    Stop();
    std::vector<char*> args;
    // The pointers refer to the strings in `argv`, which outlive the fork. The array is built
    // before forking, so that the child allocates nothing between fork and exec.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Appending keeps the output of earlier attempts. Close-on-exec applies to this descriptor but
    // not to the copies that dup2 makes, so the server inherits just 0, 1 and 2.
    const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // Both ends start at -1 so that the cleanup below can skip whatever was not opened.
    int watch[2] = {-1, -1};
    if (log < 0 || devNull < 0 || ::pipe2(watch, O_CLOEXEC) != 0) {
        for (int fd : {log, devNull, watch[0], watch[1]})
            if (fd >= 0) ::close(fd);
        return false;
    }

    // The child leads a process group of its own, so that a signal to -pid also reaches workers
    // and helpers that stay in the group. The death signal is a first net and covers this child
    // alone, as it is not inherited over fork; the watcher covers the group. Status 127 reports a
    // failed exec, which the caller notices through Running().
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(devNull, 0);
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    if (pid > 0) ::setpgid(pid, pid);  // whichever side runs first, the group exists

    // The watcher waits for this process to end. Only this process holds
    // the pipe's write end (the watcher closes every other descriptor, so
    // that watchers forked later do not keep earlier pipes open): a byte on
    // it means stopped here, its end without one means this process died.
    const pid_t watcher = pid > 0 ? ::fork() : -1;
    // The read end moves to descriptor 3 so that the range from 4 up can be closed in one call.
    // That range includes the watcher's own copy of the write end; while it stayed open, the read
    // below would never see the end of the pipe.
    if (watcher == 0) {
        ::setsid();  // out of reach of signals to the test's process group
        ::dup2(devNull, 0);
        ::dup2(devNull, 1);
        ::dup2(devNull, 2);
        ::dup2(watch[0], 3);
        ::close_range(4, ~0U, 0);
        char c = 0;
        ssize_t n;
        // A read interrupted by a signal says nothing about the test process, so it is repeated.
        // Afterwards 1 means Stop() sent its byte, and 0 means the write end vanished with its
        // owner.
        do {
            n = ::read(3, &c, 1);
        } while (n < 0 && errno == EINTR);
        if (n == 1) ::_exit(0);
        ::kill(-pid, SIGKILL);
        // Removing the directory comes after the kill, as nobody else is left to do it once the
        // test has died. An empty abandonDir means there is nothing to remove. execl returns only
        // on failure.
        if (!abandonDir.empty()) ::execl("/bin/rm", "rm", "-rf", abandonDir.c_str(), nullptr);
        ::_exit(0);
    }
    ::close(log);
    ::close(devNull);
    ::close(watch[0]);
    // A server without a watcher must not go on running, so when the second fork fails the first
    // child is killed and reaped as well.
    if (pid < 0 || watcher < 0) {
        ::close(watch[1]);
        if (pid > 0) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        return false;
    }
    // The members are set only when both processes exist, so Stop() after a failed Start() finds
    // nothing to do. The write end is kept open from here on: its lifetime is what tells the
    // watcher that this process is alive.
    m_pid = pid;
    m_watcher = watcher;
    m_watchPipe = watch[1];
    return true;
}

// Asks without blocking, and reaps the server if it has ended. That makes it more than a query:
// m_pid is gone afterwards, and later calls return false at once.
bool ServerGroup::Running()
{
    if (m_pid <= 0) return false;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the server lives and its pid once it has ended.
    if (::waitpid(m_pid, &status, WNOHANG) != m_pid) return true;
    ::kill(-m_pid, SIGKILL);  // what it left behind
    // The pid is reaped and may be reused by the system, so it must not be signalled again. The
    // watcher stays until Stop().
    m_pid = -1;
    return false;
}

void ServerGroup::Stop()
{
    // The watcher is dismissed before anything else, and also when the server has already exited.
    // The byte has to go out before the close: a pipe that ends without it reads as the death of
    // this process, and the watcher would kill the group and delete the directory.
    if (m_watcher > 0) {
        (void)!::write(m_watchPipe, "x", 1);
        ::close(m_watchPipe);
        ::waitpid(m_watcher, nullptr, 0);
        m_watcher = -1;
        m_watchPipe = -1;
    }
    if (m_pid <= 0) return;
    ::kill(-m_pid, SIGTERM);
    // The server gets ten seconds to end on SIGTERM. Then SIGKILL follows, with a wait that may
    // block because that signal cannot be ignored.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(-m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-m_pid, SIGKILL);  // children the server left behind
    // Clearing the pid makes a second Stop() harmless and keeps a reused pid from being signalled.
    m_pid = -1;
}

// ---- servers ----

std::string VersionOf(const std::string& command, const std::string& marker)
{
    // Runs the program anew on each call. An empty result means that the marker was not in its
    // first line of output, as when the program is missing.
    return After(FirstLine(command), marker);
}

// The server goes first, as it still writes logs and temporary files into the directory. With
// m_dir reset, the methods that read those logs have nothing to read from and must not be called.
void Server::Stop()
{
    m_server.Stop();
    m_dir.reset();
}

// Replaces the directory of an earlier start. False means none could be made, which an empty path
// shows.
bool Server::NewDir(const char* prefix)
{
    m_dir = std::make_unique<TempDir>(prefix, 0755);
    return !m_dir->path().empty();
}

// ---- files ----

std::string Folder(const std::string& dir, int uid, unsigned mode)
{
    ::mkdir(dir.c_str(), mode);
    ::chmod(dir.c_str(), mode);
    // mkdir's mode is cut by the umask (0755 under umask 077 gives 0700), hence the chmod before
    // this, which also corrects a folder that already exists. The uid serves as the gid too. The
    // parent must exist, and the path is returned whether or not these calls succeed.
    if (Root() && uid >= 0) (void)!::chown(dir.c_str(), uid, uid);
    return dir;
}

bool PutFile(const std::string& path, const std::string& data, int uid)
{
    // Errors go into `ec` instead of being thrown. A missing parent shows up below, when the file
    // cannot be given its mode.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    WriteAll(path, data);
    bool ok = ::chmod(path.c_str(), 0644) == 0;
    // chown stands left of the && so that it is carried out even if the chmod failed.
    if (Root() && uid >= 0) ok = ::chown(path.c_str(), uid, uid) == 0 && ok;
    // Reading the file back is how a failed or short write is noticed. The comparison is of sizes,
    // not of contents.
    return ok && ReadAll(path).size() == data.size();
}

std::string MakeCertificates(const std::string& dir, Certificates* out)
{
    ::mkdir(dir.c_str(), 0755);
    // This replaces the system's openssl configuration, whose extension sections could clash with
    // those given by -addext. The dn section can stay empty because -subj supplies the name.
    WriteAll(dir + "/openssl.cnf", "[req]\ndistinguished_name = dn\n[dn]\n");
    // -nodes leaves the keys unencrypted, as neither openssl nor nginx could ask for a passphrase
    // here. Two days of validity are plenty for a test run.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -config openssl.cnf";
    // The file names in the commands are relative to `dir`, which is put in single quotes and so
    // must not contain one itself.
    const std::string cd = "cd '" + dir + "' && ";
    // The CA comes first because the next command signs with ca.key. Clients accept it as an
    // issuer thanks to CA:true and keyCertSign.
    if (!Shell(cd + "openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -subj '/CN=Molvane Interop CA'"
                    " -addext basicConstraints=critical,CA:true -addext keyUsage=keyCertSign,cRLSign"))
        return "openssl could not make the test CA";
    // Clients that connect to an address compare it with the IP entries among the alternative
    // names, so both loopback addresses are listed there besides the name localhost.
    if (!Shell(cd + "openssl req -x509 " + ec + " -CA ca.pem -CAkey ca.key -keyout server.key"
                    " -out server.pem -subj /CN=127.0.0.1 -addext basicConstraints=CA:false"
                    " -addext subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost"
                    " -addext extendedKeyUsage=serverAuth"))
        return "openssl could not make the server certificate";
    ::chmod((dir + "/server.key").c_str(), 0644);  // read by nginx's master (root) only, but harmless
    *out = {dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
    return {};
}

// ---- nginx ----

namespace {

// What every nginx here is told first: in the foreground, as www-data when
// started as root, its pid, logs and temporary files in `d` (the last in
// `temp`), no limit on a body. The http block is left open.
std::string NginxPreamble(const TempDir& d, const std::string& temp)
{
    // "daemon off" matters to ServerGroup: a master that went to the background would leave the
    // forked process, and Running() would report an exit. The caller has to append its server
    // blocks and the brace that closes http.
    std::ostringstream conf;
    conf << "daemon off;\nmaster_process on;\nworker_processes 1;\n"
         << (Root() ? "user www-data www-data;\n" : "")
         << "pid " << (d / "nginx.pid") << ";\n"
         << "error_log " << (d / "error.log") << " warn;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n"
         << "  access_log " << (d / "access.log") << ";\n"
         << "  client_body_temp_path " << temp << "; proxy_temp_path " << temp << ";\n"
         << "  fastcgi_temp_path " << temp << "; uwsgi_temp_path " << temp << "; scgi_temp_path " << temp << ";\n"
         << "  client_max_body_size 0;\n";
    return conf.str();
}

// nginx started on its configuration in `d`.
bool StartNginx(ServerGroup& server, const TempDir& d, const std::string& conf, const std::string& log)
{
    // Rewritten for every attempt, as the ports are part of it. The -e option names the error log
    // for the time before the configuration is read, when nginx would otherwise open its built-in
    // path.
    WriteAll(d / "nginx.conf", conf);
    return server.Start({"/usr/sbin/nginx", "-c", d / "nginx.conf", "-p", d.path(), "-e", d / "error.log"}, log,
                        d.path());
}

}  // namespace

// Certificates, folders and the password file do not depend on the ports and are made once; the
// configuration is written again for each attempt.
std::string Nginx::Start()
{
    if (::access("/usr/sbin/nginx", X_OK) != 0) return "nginx is not installed (Debian package nginx)";
    if (!NewDir("molvane-nginx")) return "no scratch folder";
    const TempDir& d = *m_dir;
    if (std::string why = MakeCertificates(d / "certs", &m_certs); !why.empty()) return why;
    const int uid = ServerUid(kWwwData);
    m_docroot = Folder(d / "www", uid);
    for (const char* sub : {"dav", "basic", "open", "small", "readonly"}) Folder(m_docroot + "/" + sub, uid);
    m_otherRoot = Folder(d / "other", uid);
    for (const char* sub : {"basic", "open"}) Folder(m_otherRoot + "/" + sub, uid);
    Folder(d / "body", uid);
    WriteAll(d / "htpasswd", "alice:{PLAIN}wonderland\n");
    // Port 0 lets the kernel choose, so a failure here tells about the address ::1 and not about a
    // port in use. Without IPv6, the listen lines for it would keep nginx from starting.
    m_ipv6 = BindError("::1", 0) == 0;
    const std::string log = d / "nginx.out";

    auto launch = [&](const std::vector<int>& p) {
        // The members follow each attempt, so after success they hold the ports that nginx really
        // listens on.
        m_port = p[0];
        m_https = p[1];
        m_other = p[2];
        const std::string http = std::to_string(m_port), other = std::to_string(m_other);
        const std::string auth = "auth_basic \"molvane\"; auth_basic_user_file " + (d / "htpasswd") + ";";
        const std::string dav = "dav_methods PUT DELETE MKCOL; create_full_put_path on; dav_access user:rw group:r all:r;";
        std::ostringstream conf;
        // Exact "location =" entries win over the /basic/ and /open/ prefixes. No file is called
        // /-none-, so try_files falls through to the named location, which sends the redirect. For
        // example, /basic/to-other-open?x=1 with the right credentials gives a 302 to
        // /open/f.txt?x=1 on the other port; without them it gives a 401. Under /small/, a body
        // above 65536 bytes is refused with 413.
        conf << NginxPreamble(d, d / "body")
             << "  types { } default_type application/octet-stream;\n"
             << "  log_format authorization '$request_method $request_uri \"$http_authorization\"';\n"
             << "  server {\n"
             << "    listen 127.0.0.1:" << http << ";\n"
             << (m_ipv6 ? "    listen [::1]:" + http + ";\n" : "")
             << "    listen 127.0.0.1:" << m_https << " ssl;\n"
             << (m_ipv6 ? "    listen [::1]:" + std::to_string(m_https) + " ssl;\n" : "")
             << "    ssl_certificate " << m_certs.cert << "; ssl_certificate_key " << m_certs.key << ";\n"
             << "    root " << m_docroot << ";\n"
             << "    location /dav/ { " << dav << " }\n"
             << "    location /small/ { " << dav << " client_max_body_size 64k; }\n"
             << "    location /readonly/ { " << dav << " limit_except GET { deny all; } }\n"
             << "    location /basic/ { " << dav << " " << auth << " }\n"
             << "    location /open/ { }\n"
             // Redirects to the other origin (another port) and to this one,
             // the query kept; those under /basic/ answer only once the
             // challenge is met (try_files runs after the access check,
             // `return` before it).
             << "    location = /open/to-other-basic { return 302 http://127.0.0.1:" << other << "/basic/f.txt?$args; }\n"
             << "    location = /basic/to-other-open { " << auth << " try_files /-none- @to_other_open; }\n"
             << "    location @to_other_open { return 302 http://127.0.0.1:" << other << "/open/f.txt?$args; }\n"
             << "    location = /basic/to-other-basic { " << auth << " try_files /-none- @to_other_basic; }\n"
             << "    location @to_other_basic { return 302 http://127.0.0.1:" << other << "/basic/f.txt?$args; }\n"
             << "    location = /basic/to-same { " << auth << " try_files /-none- @to_same; }\n"
             << "    location @to_same { return 302 http://127.0.0.1:" << http << "/basic/f.txt?$args; }\n"
             << "  }\n"
             << "  server {\n"
             << "    listen 127.0.0.1:" << other << ";\n"
             << "    root " << m_otherRoot << ";\n"
             << "    access_log " << (d / "other.log") << " authorization;\n"
             << "    location /basic/ { auth_basic \"other\"; auth_basic_user_file " << (d / "htpasswd") << "; }\n"
             << "    location /open/ { }\n"
             << "  }\n"
             << "}\n";
        return StartNginx(m_server, d, conf.str(), log);
    };
    // All listeners must accept, up to five with IPv6. The TLS port is tested by a plain TCP
    // connect without a handshake.
    auto ready = [&](const std::vector<int>& p) {
        return Connects("127.0.0.1", p[0]) && Connects("127.0.0.1", p[1]) && Connects("127.0.0.1", p[2]) &&
               (!m_ipv6 || (Connects("::1", p[0]) && Connects("::1", p[1])));
    };
    return StartListening(m_server, "nginx", log, d / "error.log", 3, launch, ready);
}


// One line per request to the second server, with the Authorization header in quotes. A redirect
// followed without credentials reads like: GET /open/f.txt?x=1 "-". This shows whether a client
// carried its credentials over to another origin.
std::vector<std::string> Nginx::OtherOriginRequests() const { return LogLines(*m_dir / "other.log"); }

// nginx prints its version to stderr, which FirstLine captures as well.
std::string Nginx::version() const { return VersionOf("/usr/sbin/nginx -v", "nginx/"); }

// ---- lighttpd ----

std::string Lighttpd::Start()
{
    // The module is loaded and not executed, so its presence is tested with F_OK, while the daemon
    // needs X_OK.
    if (::access("/usr/sbin/lighttpd", X_OK) != 0 || ::access("/usr/lib/lighttpd/mod_webdav.so", F_OK) != 0)
        return "lighttpd with mod_webdav is not installed (Debian packages lighttpd, lighttpd-mod-webdav)";
    if (!NewDir("molvane-lighttpd")) return "no scratch folder";
    const TempDir& d = *m_dir;
    const int uid = ServerUid(kWwwData);
    m_docroot = Folder(d / "www", uid);
    for (const char* sub : {"dav", "basic", "digest", "small", "readonly"}) Folder(m_docroot + "/" + sub, uid);
    // lighttpd opens its logs and uploads after dropping root.
    Folder(d / "logs", uid);
    Folder(d / "uploads", uid);
    WriteAll(d / "htdigest", molvane_test::kLighttpdDigestUser);
    const std::string log = d / "lighttpd.out";
    auto launch = [&](const std::vector<int>& p) {
        m_port = p[0];
        // Root() is passed on with the paths and the port, so the shared configuration can fit the
        // user the server starts as.
        WriteAll(d / "lighttpd.conf", molvane_test::LighttpdConfig({d.path(), m_docroot, m_port, true, Root()}));
        // -D keeps lighttpd in the foreground, where ServerGroup can watch and reap it.
        return m_server.Start({"/usr/sbin/lighttpd", "-D", "-f", d / "lighttpd.conf"}, log, d.path());
    };
    return StartListening(m_server, "lighttpd", log, d / "logs/error.log", 1, launch);
}


std::string Lighttpd::version() const { return VersionOf("/usr/sbin/lighttpd -v", "lighttpd/"); }

// ---- rclone ----

std::string Rclone::Start()
{
    if (::access("/usr/bin/rclone", X_OK) != 0) return "rclone is not installed (Debian package rclone)";
    if (!NewDir("molvane-rclone")) return "no scratch folder";
    const TempDir& d = *m_dir;
    // No change of owner: rclone goes on running as the user who starts it.
    m_docroot = Folder(d / "www", -1);
    // An empty configuration of its own keeps rclone away from the one in the user's home
    // directory.
    WriteAll(d / "rclone.conf", "");
    const std::string log = d / "rclone.out";
    auto launch = [&](const std::vector<int>& p) {
        m_port = p[0];
        return m_server.Start({"/usr/bin/rclone", "serve", "webdav", "--addr", "127.0.0.1:" + std::to_string(m_port),
                               "--config", d / "rclone.conf", "--cache-dir", d / "cache",
                               // Files appear in the folder behind its back: no listing is kept.
                               "--dir-cache-time", "0s", m_docroot},
                              log, d.path());
    };
    auto ready = [&](const std::vector<int>& p) { return Connects("127.0.0.1", p[0]); };
    // There is no separate error log: messages go to the captured output, so StartOnFreePorts
    // alone gives the full reason.
    return StartOnFreePorts(m_server, "rclone", log, 1, launch, ready);
}


std::string Rclone::version() const
{
    return VersionOf("/usr/bin/rclone version --config /dev/null", "rclone v");
}

// ---- Python's http.server ----

std::string GetOnly::Start()
{
    // Python's http.server implements GET and HEAD and answers other methods with 501, which makes
    // it the server that cannot be written to. A missing python3 is not checked for beforehand; it
    // shows as an exit at start.
    if (!NewDir("molvane-getonly")) return "no scratch folder";
    const TempDir& d = *m_dir;
    m_docroot = Folder(d / "www", -1);
    const std::string log = d / "http.out";
    auto launch = [&](const std::vector<int>& p) {
        m_port = p[0];
        return m_server.Start({"/usr/bin/python3", "-m", "http.server", std::to_string(m_port), "--bind",
                               "127.0.0.1", "--directory", m_docroot},
                              log, d.path());
    };
    auto ready = [&](const std::vector<int>& p) { return Connects("127.0.0.1", p[0]); };
    return StartOnFreePorts(m_server, "http.server", log, 1, launch, ready);
}


std::string GetOnly::version() const { return VersionOf("/usr/bin/python3 --version", "Python "); }

// ---- busybox httpd ----

std::string BusyboxHttpd::Start()
{
    if (access("/usr/bin/busybox", X_OK) != 0) return "busybox is not installed (Debian package busybox)";
    if (!NewDir("molvane-busybox")) return "no scratch folder";
    const TempDir& d = *m_dir;
    m_docroot = Folder(d / "www", -1);
    const std::string log = d / "httpd.out";
    auto launch = [&](const std::vector<int>& p) {
        m_port = p[0];
        // -f keeps httpd in the foreground. The address before the port restricts it to loopback.
        return m_server.Start({"/usr/bin/busybox", "httpd", "-f", "-p", "127.0.0.1:" + std::to_string(m_port), "-h",
                               m_docroot},
                              log, d.path());
    };
    auto ready = [&](const std::vector<int>& p) { return Connects("127.0.0.1", p[0]); };
    return StartOnFreePorts(m_server, "busybox httpd", log, 1, launch, ready);
}

// Called without an applet, busybox prints a banner whose first line carries the version.
std::string BusyboxHttpd::version() const { return VersionOf("/usr/bin/busybox", "BusyBox v"); }

// ---- nginx in front of lighttpd ----

std::string NginxReverseProxy::Start()
{
    if (::access("/usr/sbin/nginx", X_OK) != 0) return "nginx is not installed (Debian package nginx)";
    // The backend has to be up first, because the port it ended up on goes into the proxy's
    // configuration.
    if (std::string why = m_backend.Start(); !why.empty()) return "lighttpd behind it: " + why;
    // Files placed in this folder are served by lighttpd, and through it by the proxy; nginx has
    // no document root of its own here.
    m_docroot = m_backend.docroot();
    if (!NewDir("molvane-nginx-proxy")) return "no scratch folder";
    const TempDir& d = *m_dir;
    Folder(d / "temp", ServerUid(kWwwData));
    const std::string log = d / "nginx.out";
    auto launch = [&](const std::vector<int>& p) {
        m_port = p[0];
        std::ostringstream conf;
        // proxy_pass without a path after the port hands the request URI on as the client sent it.
        // Bodies on their way are buffered in the temp folder, which must belong to the user the
        // workers run as.
        conf << NginxPreamble(d, d / "temp")
             << "  server {\n"
             << "    listen 127.0.0.1:" << m_port << ";\n"
             << "    location / { proxy_pass http://127.0.0.1:" << m_backend.port() << "; }\n"
             << "  }\n"
             << "}\n";
        return StartNginx(m_server, d, conf.str(), log);
    };
    return StartListening(m_server, "nginx", log, d / "error.log", 1, launch);
}

// The base method knows nothing of the backend, so it is stopped here as well. The proxy goes
// first, so that it does not forward to a server that is already gone.
void NginxReverseProxy::Stop()
{
    Server::Stop();
    m_backend.Stop();
}

std::string NginxReverseProxy::version() const
{
    // If one of the programs is missing, its part is empty while the text between them remains.
    return VersionOf("/usr/sbin/nginx -v", "nginx/") + " + lighttpd " +
           VersionOf("/usr/sbin/lighttpd -v", "lighttpd/");
}

// ---- squid ----

std::string Squid::Start()
{
    const std::string helpers = "/usr/lib/squid/";
    if (::access("/usr/sbin/squid", X_OK) != 0) return "squid is not installed (Debian package squid)";
    if (!NewDir("molvane-squid")) return "no scratch folder";
    const TempDir& d = *m_dir;
    // Started as root, squid and its helpers run as the user "proxy".
    const passwd* proxyUser = ::getpwnam("proxy");
    // The uid is copied at once, as getpwnam returns storage that later calls reuse. Without root
    // or without such a user, the folders keep their owner.
    const int uid = Root() && proxyUser ? static_cast<int>(proxyUser->pw_uid) : -1;
    Folder(d / "logs", uid);
    Folder(d / "run", uid);
    std::string auth;
    if (m_auth == Auth::Basic) {
        // The values stand in single quotes on a shell command line, so a user name or password
        // must not contain one. The basic helper checks against the hash that htpasswd writes.
        if (!Shell("htpasswd -bc '" + (d / "users") + "' '" + m_user + "' '" + m_password + "'"))
            return "htpasswd (apache2-utils) could not make the user file";
        auth = "auth_param basic program " + helpers + "basic_ncsa_auth " + (d / "users") +
               "\nauth_param basic realm molvane-proxy\n";
    } else if (m_auth == Auth::Digest) {
        // The digest helper gets the password in clear, since a digest is computed from it. The
        // file is made readable below for helpers that run as another user.
        WriteAll(d / "users", m_user + ":" + m_password + "\n");
        auth = "auth_param digest program " + helpers + "digest_file_auth " + (d / "users") +
               "\nauth_param digest realm molvane-proxy\n";
    }
    ::chmod((d / "users").c_str(), 0644);
    const std::string log = d / "squid.out";
    auto launch = [&](const std::vector<int>& p) {
        m_port = p[0];
        std::ostringstream conf;
        conf << "http_port 127.0.0.1:" << m_port << "\n"
             << "pid_filename " << (d / "run/squid.pid") << "\n"
             << "cache_log " << (d / "logs/cache.log") << "\n"
             << "logformat molvane %rm %ru HTTP/%rv\n"
             << "access_log stdio:" << (d / "logs/access.log") << " molvane\n"
             << "coredump_dir " << (d / "run") << "\n"
             << "cache deny all\ncache_mem 8 MB\nvisible_hostname localhost\n"
             << "shutdown_lifetime 0 seconds\ndns_nameservers 127.0.0.1\n"
             << "via off\nforwarded_for delete\n"
             << auth
             << "acl loopback src 127.0.0.1/32\n"
             << (m_auth == Auth::None ? "http_access allow loopback\n"
                                      : "acl guarded proxy_auth REQUIRED\nhttp_access allow loopback guarded\n")
             << "http_access deny all\n";
        WriteAll(d / "squid.conf", conf.str());
        // -N keeps squid from going to the background, so the process that was forked is the
        // server itself.
        return m_server.Start({"/usr/sbin/squid", "-N", "-f", d / "squid.conf"}, log, d.path());
    };
    return StartListening(m_server, "squid", log, d / "logs/cache.log", 1, launch);
}

// squid logs a request once it is over (a tunnel once it is closed): what
// was sent just now may take a moment to appear.
std::vector<std::string> Squid::Requests() const
{
    // A connection that sent no request (the check that squid is up) is
    // logged as an error of its own.
    return LogLines(*m_dir / "logs/access.log", [](const std::string& line) { return line.rfind("- error:", 0) != 0; });
}

// The marker follows the product name on the first line that squid prints.
std::string Squid::version() const { return VersionOf("/usr/sbin/squid -v", "Version "); }

// ---- tinyproxy ----

std::string Tinyproxy::Start()
{
    if (::access("/usr/bin/tinyproxy", X_OK) != 0) return "tinyproxy is not installed (Debian package tinyproxy)";
    if (!NewDir("molvane-tinyproxy")) return "no scratch folder";
    const TempDir& d = *m_dir;
    Folder(d / "logs", ServerUid(kNobody));
    const std::string log = d / "tinyproxy.out";
    auto launch = [&](const std::vector<int>& p) {
        m_port = p[0];
        // The User and Group lines are put in front only for root, since an ordinary user could
        // not switch to another account.
        WriteAll(d / "tinyproxy.conf", (Root() ? "User nobody\nGroup nogroup\n" : "") +
                                           molvane_test::TinyproxyConfig(m_port, d / "logs/tinyproxy.log",
                                                                         m_user, m_password));
        // -d keeps tinyproxy in the foreground for ServerGroup.
        return m_server.Start({"/usr/bin/tinyproxy", "-d", "-c", d / "tinyproxy.conf"}, log, d.path());
    };
    auto ready = [&](const std::vector<int>& p) { return Connects("127.0.0.1", p[0]); };
    return StartOnFreePorts(m_server, "tinyproxy", log, 1, launch, ready);
}


std::vector<std::string> Tinyproxy::Requests() const
{
    return molvane_test::TinyproxyRequestLines(ReadAll(*m_dir / "logs/tinyproxy.log"));
}

std::string Tinyproxy::version() const { return VersionOf("/usr/bin/tinyproxy -v", "tinyproxy "); }

// ---- FTP ----

std::string FtpServer::CanRun()
{
    // Ports below 1024 normally need privileges. An empty result means the start may go ahead.
    if (!Root()) return "FTP servers need root (port 21)";
    return {};
}

std::string FtpServer::StartOnFreeAddress(std::vector<std::string> argv, const std::string& log,
                                          const std::string& name)
{
    std::string lastWhy = "port 21 is taken on every address from 127.0.0.31 to 127.0.0.39";
    for (int last = 31; last <= 39; ++last) {
        const std::string address = "127.0.0." + std::to_string(last);
        const int err = BindError(address, 21);
        // Missing permission concerns the port and would be the same on the other addresses, so
        // the search ends. Other errors, such as an address in use, move on to the next one.
        if (err == EACCES || err == EPERM) return "binding port 21 is not permitted here";
        if (err != 0) continue;
        std::vector<std::string> args = argv;
        for (auto& a : args)
            for (auto at = a.find("{address}"); at != std::string::npos; at = a.find("{address}"))
                a.replace(at, 9, address);
        if (!m_server.Start(args, log, m_dir->path())) return name + " could not be started";
        switch (WaitUntil(m_server, [&] { return Greets(address); })) {
        case Ready::Yes:
            // Set only after the server has greeted, so a failed attempt leaves no address behind.
            m_address = address;
            return {};
        case Ready::Exited:
            lastWhy = name + " exited at start: " + LogTail(log);
            continue;  // the address was taken meanwhile: the next one
        case Ready::Timeout:
            m_server.Stop();
            return name + " does not greet on " + address + ":21: " + LogTail(log);
        }
    }
    // Either each address was taken, or this is the reason of the last server that exited.
    return lastWhy;
}

std::string Pyftpdlib::Start()
{
    if (std::string why = CanRun(); !why.empty()) return why;
    // Importing the module is the check; without it the script would just exit on each address in
    // turn.
    if (!Shell("/usr/bin/python3 -c 'import pyftpdlib'"))
        return "pyftpdlib is not installed (Debian package python3-pyftpdlib)";
    if (!NewDir("molvane-pyftpdlib")) return "no scratch folder";
    const TempDir& d = *m_dir;
    m_docroot = Folder(d / "home", -1);
    Folder(m_docroot + "/ro", -1);
    m_user = "alice";
    m_password = RandomWord(16);
    // The password is handed over in a file with mode 0600, because command lines can be read by
    // other users in the process list.
    WriteAll(d / "password", m_password);
    ::chmod((d / "password").c_str(), 0600);
    // The environment variable takes precedence over the path compiled in through the macro of the
    // same name, so a moved source tree can still be tested.
    const char* source = std::getenv("MOLVANE_SOURCE_DIR");
    const std::string script = std::string(source ? source : MOLVANE_SOURCE_DIR) + "/tests/interop/pyftpd.py";
    // The three FTP servers have separate passive port ranges (505xx, 506xx and 507xx), so they do
    // not compete for data ports when they run side by side.
    return StartOnFreeAddress({"/usr/bin/python3", script, "--address", "{address}", "--home", m_docroot, "--user",
                               m_user, "--password-file", d / "password", "--read-only", m_docroot + "/ro",
                               "--commands", d / "commands.log", "--passive", "50500-50599"},
                              d / "pyftpdlib.out", "pyftpdlib");
}


std::string Pyftpdlib::version() const
{
    // The program prints the marker itself. If the import fails, the first line is that of a
    // traceback, the marker is missing and the version is empty.
    return VersionOf("/usr/bin/python3 -c 'import pyftpdlib; print(\"pyftpdlib\", pyftpdlib.__ver__)'", "pyftpdlib ");
}

int Pyftpdlib::owner() const { return static_cast<int>(::geteuid()); }

std::vector<std::string> Pyftpdlib::Commands() const
{
    std::vector<std::string> out;
    std::istringstream in(ReadAll(*m_dir / "commands.log"));
    // Empty lines are kept here, unlike in LogLines, so the result mirrors the file line by line.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

namespace {

// Where scripts/install-deps unpacks the servers whose packages conflict with
// the installed vsftpd.
std::string PrivatePrefix()
{
    const char* prefix = std::getenv("MOLVANE_TEST_PREFIX");
    // A variable that is set but empty counts as not set; otherwise the paths would start at the
    // file system's root.
    return prefix && *prefix ? prefix : "/opt/molvane-test";
}

// With the default prefix, "bin/pure-pw" becomes /opt/molvane-test/pure-ftpd/usr/bin/pure-pw.
std::string PureFtpdBin(const char* program) { return PrivatePrefix() + "/pure-ftpd/usr/" + program; }

}  // namespace

std::string PureFtpd::Start()
{
    if (std::string why = CanRun(); !why.empty()) return why;
    const std::string daemon = PureFtpdBin("sbin/pure-ftpd");
    const std::string pw = PureFtpdBin("bin/pure-pw");
    if (::access(daemon.c_str(), X_OK) != 0 || ::access(pw.c_str(), X_OK) != 0)
        return "Pure-FTPd is not unpacked at " + PrivatePrefix() + "/pure-ftpd (scripts/install-deps does it)";
    if (!NewDir("molvane-pureftpd")) return "no scratch folder";
    const TempDir& d = *m_dir;
    m_docroot = Folder(d / "home", kNobody);
    // Mode 0555 takes the right to write away from nobody, the user the sessions are mapped to.
    Folder(m_docroot + "/ro", kNobody, 0555);
    m_quotaHome = Folder(d / "quota", kNobody);
    m_user = "alice";
    m_password = RandomWord(16);
    m_quotaPassword = RandomWord(16);

    // Virtual users with SHA-512 crypt hashes (fast to check, unlike the
    // tool's default), mapped to nobody; the quota user may store 1 MiB.
    auto hash = [&](const std::string& secret) {
        // The secret goes to openssl through a file, not the command line, and the file is deleted
        // as soon as the hash is read.
        WriteAll(d / "secret", secret);
        const std::string h = FirstLine("openssl passwd -6 -in '" + (d / "secret") + "'");
        ::unlink((d / "secret").c_str());
        return h;
    };
    const std::string nobody = std::to_string(kNobody);
    std::ostringstream passwd;
    // The "/./" after the home marks where the user is confined. After it, the size quota is the
    // seventh field, hence seven colons before 1048576 (1024 * 1024 bytes); the first user leaves
    // the limits empty.
    passwd << m_user << ":" << hash(m_password) << ":" << nobody << ":" << nobody << "::" << m_docroot
           << "/./::::::::::::\n"
           << kQuotaUser << ":" << hash(m_quotaPassword) << ":" << nobody << ":" << nobody << "::" << m_quotaHome
           << "/./:::::::1048576:::::\n";
    WriteAll(d / "pureftpd.passwd", passwd.str());
    ::chmod((d / "pureftpd.passwd").c_str(), 0600);
    // The daemon looks users up in the indexed .pdb file, so it has to be built from the text file
    // before the start.
    if (!Shell("'" + pw + "' mkdb '" + (d / "pureftpd.pdb") + "' -f '" + (d / "pureftpd.passwd") + "'"))
        return "pure-pw could not build the user database";
    // -S takes the address and port as one argument, in which the placeholder is replaced. -E
    // refuses anonymous logins.
    return StartOnFreeAddress({daemon, "-S", "{address},21", "-l", "puredb:" + (d / "pureftpd.pdb"), "-E", "-H",
                               "-A", "-p", "50600:50699"},
                              d / "pure-ftpd.out", "Pure-FTPd");
}


namespace {

// An unpacked package's version, as install-deps noted it, without the
// Debian revision.
std::string UnpackedVersion(const char* package)
{
    // A stamp of "1.22.1-9" gives "1.22.1". A plus sign ends the version too, and the newline is
    // in the set for stamps without a revision.
    const std::string stamp = ReadAll(PrivatePrefix() + "/" + package + "/.unpacked");
    return stamp.substr(0, stamp.find_first_of("-+\n"));
}

}  // namespace

std::string PureFtpd::version() const { return UnpackedVersion("pure-ftpd"); }

std::string Proftpd::Start()
{
    if (std::string why = CanRun(); !why.empty()) return why;
    const std::string root = PrivatePrefix() + "/proftpd-core";
    const std::string daemon = root + "/usr/sbin/proftpd";
    if (::access(daemon.c_str(), X_OK) != 0)
        return "ProFTPD is not unpacked at " + root + " (scripts/install-deps does it)";
    if (!NewDir("molvane-proftpd")) return "no scratch folder";
    const TempDir& d = *m_dir;
    m_docroot = Folder(d / "home", kNobody);
    Folder(m_docroot + "/ro", kNobody, 0555);
    m_user = "alice";
    m_password = RandomWord(16);
    WriteAll(d / "secret", m_password);
    const std::string hash = FirstLine("openssl passwd -6 -in '" + (d / "secret") + "'");
    ::unlink((d / "secret").c_str());
    const std::string nobody = std::to_string(kNobody);
    // The layout is that of /etc/passwd. The shell /bin/false would normally bar a login;
    // "RequireValidShell off" below lets it through.
    WriteAll(d / "passwd", m_user + ":" + hash + ":" + nobody + ":" + nobody + "::" + m_docroot + ":/bin/false\n");
    WriteAll(d / "group", "nogroup:x:" + nobody + ":\n");
    ::chmod((d / "passwd").c_str(), 0600);
    ::chmod((d / "group").c_str(), 0644);
    // The address goes into the configuration as the server is started on it.
    std::ostringstream conf;
    // ADDRESS is a placeholder for sed, which is case-sensitive and so leaves the directive name
    // DefaultAddress alone. SocketBindTight makes ProFTPD bind that one address instead of the
    // wildcard, which would collide with a server on port 21 of another address. AuthOrder names
    // the file module alone, so system accounts are not consulted.
    conf << "ServerType standalone\nServerName \"molvane\"\nDefaultServer on\nPort 21\n"
         << "DefaultAddress ADDRESS\nSocketBindTight on\nUseIPv6 off\nUser nobody\nGroup nogroup\n"
         << "PidFile " << (d / "proftpd.pid") << "\nScoreboardFile " << (d / "proftpd.scoreboard") << "\n"
         << "SystemLog " << (d / "proftpd.log") << "\nTransferLog none\nWtmpLog off\nDelayEngine off\n"
         << "LangEngine off\nAuthPAM off\nUseReverseDNS off\nAuthOrder mod_auth_file.c\n"
         << "AuthUserFile " << (d / "passwd") << "\nAuthGroupFile " << (d / "group") << "\n"
         << "RequireValidShell off\nDefaultRoot ~\nPassivePorts 50700 50799\nAllowOverwrite on\nUmask 022\n"
         << "<Directory " << m_docroot << "/ro>\n  <Limit WRITE>\n    DenyAll\n  </Limit>\n</Directory>\n";
    WriteAll(d / "proftpd.conf.in", conf.str());
    // StartOnFreeAddress fills in {address} inside the shell command, and sed writes a new
    // proftpd.conf from the template on each attempt. exec then replaces the shell, so that the
    // process ServerGroup waits for is the daemon itself; -n keeps it in the foreground.
    return StartOnFreeAddress({"/bin/sh", "-c",
                               "sed 's/ADDRESS/{address}/' '" + (d / "proftpd.conf.in") + "' > '" +
                                   (d / "proftpd.conf") + "' && exec '" + daemon + "' -n -q -c '" +
                                   (d / "proftpd.conf") + "'"},
                              d / "proftpd.out", "ProFTPD");
}

std::string Proftpd::version() const { return UnpackedVersion("proftpd-core"); }

}  // namespace interop
