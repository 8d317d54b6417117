// molvane-bench-bare: the least a client does for a transfer, as the floor
// that the servers themselves set. A program of its own, linked against
// nothing but the C++ runtime, so that a whole process costs no more than
// the transfer's system calls.
//
//   molvane-bench-bare read --url URL     one GET of an http:// URL, every
//                                          byte received and dropped
//   molvane-bench-bare write --url URL --file PATH
//                                          one PUT of the file to an http://
//                                          URL, read and sent in 256 KiB pieces
//   molvane-bench-bare ftp-put --url URL --file PATH --user NAME --password-file FILE
//                                          the same for an ftp:// URL: log
//                                          in, TYPE I, EPSV, STOR, QUIT
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "options.h"

using molvane_bench::Options;

namespace {

// A plain socket connected to host:port.
class Connection {
public:
    Connection(const std::string& host, int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(static_cast<uint16_t>(port));
        if (m_fd < 0 || ::inet_pton(AF_INET, host.c_str(), &peer.sin_addr) != 1 ||
            ::connect(m_fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0)
            throw std::runtime_error("cannot connect to " + host + ":" + std::to_string(port));
    }
    ~Connection() { ::close(m_fd); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd() const { return m_fd; }

    void Send(const std::string& bytes) const
    {
        if (::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("cannot send");
    }

    // The whole of a file, read and sent in 256 KiB pieces: one read and
    // one send per piece, nothing more. (sendfile would cost the server more:
    // its receive then copies from the sender's page cache instead of from
    // cache-warm socket buffers, and the servers are the side that is busy.)
    void SendFile(int file) const
    {
        std::vector<char> piece(256 * 1024);
        for (;;) {
            const ssize_t n = ::read(file, piece.data(), piece.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::runtime_error("cannot read the file");
            if (n == 0) return;
            for (ssize_t at = 0; at < n;) {
                const ssize_t sent = ::send(m_fd, piece.data() + at, static_cast<size_t>(n - at), MSG_NOSIGNAL);
                if (sent < 0 && errno == EINTR) continue;
                if (sent <= 0) throw std::runtime_error("cannot send");
                at += sent;
            }
        }
    }

    // Reads to the end into `into` (or only counts, without it); the bytes read.
    long long Drain(std::vector<char>& buffer, std::string* into) const
    {
        long long got = 0;
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::runtime_error("recv failed");
            if (n == 0) return got;
            got += n;
            if (into) into->append(buffer.data(), static_cast<std::size_t>(n));
        }
    }

private:
    int m_fd = -1;
};

// An http:// or ftp:// URL's parts: host (an IPv4 address), port, and the
// path after the host ("/..." for http, without the "/" for ftp).
struct Url {
    std::string host, path;
    int port = 0;
};

Url Split(const std::string& url, int defaultPort)
{
    const std::string rest = url.substr(url.find("//") + 2);
    const std::string hostPort = rest.substr(0, rest.find('/'));
    Url u;
    u.path = rest.substr(std::min(rest.find('/'), rest.size()));
    const std::size_t colon = hostPort.find(':');
    u.host = hostPort.substr(0, colon);
    u.port = colon == std::string::npos ? defaultPort : std::atoi(hostPort.c_str() + colon + 1);
    return u;
}

// A local file open for reading, with its size.
struct Source {
    int fd = -1;
    off_t size = 0;

    explicit Source(const std::string& path)
    {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st{};
        if (fd < 0 || ::fstat(fd, &st) != 0) throw std::runtime_error("cannot open " + path);
        size = st.st_size;
    }
    ~Source() { ::close(fd); }
};

std::string HostHeader(const Url& u) { return "Host: " + u.host + ":" + std::to_string(u.port) + "\r\n"; }

int Read(const Options& o)
{
    const Url u = Split(o.Need("url"), 80);
    const Connection c(u.host, u.port);
    c.Send("GET " + u.path + " HTTP/1.0\r\n" + HostHeader(u) + "\r\n");
    std::vector<char> buffer(128 * 1024);
    std::printf("%lld\n", c.Drain(buffer, nullptr));
    return 0;
}

int Write(const Options& o)
{
    const Url u = Split(o.Need("url"), 80);
    const Source file(o.Need("file"));
    const Connection c(u.host, u.port);
    c.Send("PUT " + u.path + " HTTP/1.0\r\n" + HostHeader(u) +
           "Content-Length: " + std::to_string(file.size) + "\r\n\r\n");
    c.SendFile(file.fd);
    std::vector<char> buffer(4096);
    std::string answer;
    c.Drain(buffer, &answer);
    // "HTTP/1.x 2xx ...": the server took the body.
    if (answer.size() < 12 || answer[9] != '2')
        throw std::runtime_error("the PUT was refused: " + answer.substr(0, answer.find('\r')));
    return 0;
}

// The reply to the last command on an FTP control connection, which must
// have the code `expected`: lines up to the one that starts with the code
// and a space.
std::string FtpReply(const Connection& c, int expected)
{
    std::string text, line;
    for (;;) {
        char ch = 0;
        const ssize_t n = ::recv(c.fd(), &ch, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("the FTP server closed the connection");
        if (ch != '\n') {
            line += ch;
            continue;
        }
        text += line + "\n";
        if (line.size() >= 4 && line[3] == ' ') break;
        line.clear();
    }
    if (std::atoi(line.c_str()) != expected) throw std::runtime_error("FTP: " + line);
    return text;
}

std::string FtpCommand(const Connection& c, const std::string& command, int expected)
{
    c.Send(command + "\r\n");
    return FtpReply(c, expected);
}

int FtpPut(const Options& o)
{
    const Url u = Split(o.Need("url"), 21);
    std::string password;
    {
        std::ifstream in(o.Need("password-file"));
        std::getline(in, password);
    }
    const Source file(o.Need("file"));
    const Connection control(u.host, u.port);
    FtpReply(control, 220);
    FtpCommand(control, "USER " + o.Need("user"), 331);
    FtpCommand(control, "PASS " + password, 230);
    std::fill(password.begin(), password.end(), '\0');
    FtpCommand(control, "TYPE I", 200);
    const std::string passive = FtpCommand(control, "EPSV", 229);
    const std::size_t bars = passive.find("|||");
    if (bars == std::string::npos) throw std::runtime_error("FTP: " + passive);
    {
        const Connection data(u.host, std::atoi(passive.c_str() + bars + 3));
        FtpCommand(control, "STOR " + u.path.substr(1), 150);
        data.SendFile(file.fd);
    }
    FtpReply(control, 226);
    FtpCommand(control, "QUIT", 221);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        const std::string command = argc > 1 ? argv[1] : "";
        const Options o = molvane_bench::ParseOptions(argc, argv, 2);
        if (command == "read") return Read(o);
        if (command == "write") return Write(o);
        if (command == "ftp-put") return FtpPut(o);
        std::fprintf(stderr, "usage: molvane-bench-bare read|write|ftp-put --option value ...\n");
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "molvane-bench-bare: %s\n", e.what());
        return 1;
    }
}
