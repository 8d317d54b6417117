// The platform's FTP client against any sequence of server replies, over a
// loopback server: the slower second layer behind fuzz_ftp_reply_log, which
// feeds the reply log alone. The input's lines are the control connection's
// reply lines: the server sends lines up to the next final one ("ddd text",
// as libcurl reads it), then waits for the next command. "{EPSV}" and "{PASV}" become the address of a real data listener
// on loopback. The first byte picks get, put or delete. Afterwards the last
// reply is read back through the size query and copy the operations use.
#include <platform/kernel.h>
#include <platform/wininet.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "loopback.h"

namespace {

std::mutex g_lock;
std::vector<std::string> g_lines;
std::atomic<bool> g_storing{false};
fuzz::LoopbackServer* g_data = nullptr;
fuzz::LoopbackServer* g_control = nullptr;
std::string g_dir;

bool IsFinal(const std::string& line)
{
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return line.size() > 3 && digit(line[0]) && digit(line[1]) && digit(line[2]) && line[3] == ' ';
}

std::string Substitute(std::string line)
{
    const int port = g_data->port();
    const std::string epsv = "(|||" + std::to_string(port) + "|)";
    const std::string pasv = "(127,0,0,1," + std::to_string(port / 256) + "," + std::to_string(port % 256) + ")";
    for (const auto& [token, value] : {std::pair<std::string, std::string>{"{EPSV}", epsv}, {"{PASV}", pasv}}) {
        for (auto at = line.find(token); at != std::string::npos; at = line.find(token, at + value.size()))
            line.replace(at, token.size(), value);
    }
    return line;
}

void PlayControl(int fd)
{
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> g(g_lock);
        lines = g_lines;
    }
    std::size_t next = 0;
    while (next < lines.size()) {
        // One reply: lines up to and including the next final one.
        std::string reply;
        while (next < lines.size()) {
            reply += Substitute(lines[next++]) + "\r\n";
            if (IsFinal(lines[next - 1])) break;
        }
        fuzz::SendAll(fd, reply.data(), reply.size());
        const std::string command = fuzz::ReadLine(fd, 10);
        if (command.rfind("STOR", 0) == 0) g_storing = true;
        if (command.rfind("RETR", 0) == 0) g_storing = false;
    }
    ::shutdown(fd, SHUT_WR);
    char buf[256];
    while (fuzz::Readable(fd, 50) && ::recv(fd, buf, sizeof buf, 0) > 0) {
    }
}

void PlayData(int fd)
{
    char buf[4096];
    if (!g_storing) {
        std::string payload(3000, 'x');
        fuzz::SendAll(fd, payload.data(), payload.size());
        ::shutdown(fd, SHUT_WR);
    }
    while (fuzz::Readable(fd, 200) && ::recv(fd, buf, sizeof buf, 0) > 0) {
    }
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ::setenv("MOLVANE_INTERNET_RECEIVE_TIMEOUT_MS", "1000", 1);
    char shm[] = "/dev/shm/molvane-fuzz-ftp-XXXXXX";
    char tmp[] = "/tmp/molvane-fuzz-ftp-XXXXXX";
    const char* dir = ::mkdtemp(shm);
    if (!dir) dir = ::mkdtemp(tmp);
    fuzz::Check(dir != nullptr, "no folder");
    g_dir = dir;
    if (FILE* f = std::fopen((g_dir + "/upload").c_str(), "wb")) {
        std::fputs("upload body\n", f);
        std::fclose(f);
    }
    g_data = new fuzz::LoopbackServer(PlayData);
    g_control = new fuzz::LoopbackServer(PlayControl);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 64 * 1024) return 0;
    std::vector<std::string> lines;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    for (std::size_t start = 0; start <= text.size();) {
        const auto nl = text.find('\n', start);
        const auto end = nl == std::string::npos ? text.size() : nl;
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find('\r') != std::string::npos) return 0;  // one line is one line
        lines.push_back(line);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    if (lines.size() > 64) return 0;
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_lines = lines;
    }

    HINTERNET session = InternetOpenW(u"Molvane", 0, nullptr, nullptr, 0);
    fuzz::Check(session != nullptr, "no session");
    HINTERNET connection = InternetConnectW(session, u"127.0.0.1", static_cast<INTERNET_PORT>(g_control->port()),
                                            u"user", u"secret", INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 0);
    DWORD code = connection ? ERROR_SUCCESS : GetLastError();
    if (connection) {
        const std::u16string local = Wide(g_dir + (data[0] % 3 == 1 ? "/upload" : "/download"));
        BOOL ok = FALSE;
        switch (data[0] % 3) {
        case 0: ok = FtpGetFileW(connection, u"remote.bin", local.c_str(), FALSE, 0x80, 0x12, 0); break;
        case 1: ok = FtpPutFileW(connection, local.c_str(), u"remote.bin", 0x12, 0); break;
        default: ok = FtpDeleteFileW(connection, u"remote.bin"); break;
        }
        code = ok ? ERROR_SUCCESS : GetLastError();
    }
    if (code == ERROR_INTERNET_EXTENDED_ERROR) {
        DWORD error = 0, length = 0;
        // The size query counts the terminating NUL; the copy does not.
        InternetGetLastResponseInfoW(&error, nullptr, &length);
        if (length > 0) {
            std::vector<char16_t> buffer(length, 0xAAAA);
            DWORD room = length;
            fuzz::Check(InternetGetLastResponseInfoW(&error, buffer.data(), &room) && room == length - 1 &&
                            buffer[room] == 0,
                        "reply copy length");
            for (DWORD i = 0; i < room; ++i) fuzz::Check(buffer[i] != 0, "NUL inside the reply");
        }
    }
    InternetCloseHandle(connection);
    InternetCloseHandle(session);
    return 0;
}
