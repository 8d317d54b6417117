// Local files over POSIX. Share mode 0 is an exclusive flock() taken at open
// and held until the handle is closed (other processes see it too); any other
// share mode takes a shared lock, so it still excludes an exclusive holder.
// Character devices are not locked. A lock that only processes which may not
// write the file hold does not refuse the open, which then goes on without a
// lock of its own: flock() works on any descriptor, so whoever may read a
// file could otherwise hold up every transfer of it, root's included.
// Writes after a file's first one, which goes out at once, are gathered. To
// regular files, only into space reserved with fallocate() first, so a full
// disk fails the WriteFile that hit it and nothing can be lost at
// CloseHandle; to pipes and character devices (terminals aside), a failure
// shows at a later WriteFile, or makes CloseHandle fail with it. The null
// device, which takes every write, is not written to after the first.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/guarded.h"
#include "core/handle_table.h"
#include "core/path_walk.h"
#include "core/sys.h"
#include "core/system_codes.h"
#include "core/unique_fd.h"
#include "core/utf.h"
#include "files/lock_holders.h"
#include "platform/fileapi.h"
#include "platform/kernel.h"

namespace {

namespace sys = molvane::core::sys;

constexpr std::size_t kBlock = 256 * 1024;
// A read at least this large goes straight into the caller's buffer: the
// read-ahead is for small reads, and copying through it costs a large one
// more than the extra system calls save (an FTP upload reads 64 KiB at a time).
constexpr std::size_t kDirectRead = 64 * 1024;
constexpr off_t kMaxReserve = 16 * 1024 * 1024;

// A path that is not valid UTF-16 names no file: made lenient, it would
// name another one.
bool PathToUtf8(LPCWSTR path, std::string* out)
{
    if (molvane::core::Utf8FromUtf16Strict(path, out)) return true;
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return false;
}

DWORD Win32FromErrno(int e)
{
    return molvane::core::ErrnoMeaningOf(e, &molvane::core::ErrnoMeaning::file, DWORD{ERROR_IO_DEVICE});
}

// Where a caller's path leads (core/path_walk.h); false with the last error
// set. A link another user could point anywhere is refused as a file the
// caller may not open is.
bool Walk(const std::string& path, bool followLast, molvane::core::WalkedPath& place)
{
    const int e = molvane::core::WalkPath(path.c_str(), {.followLast = followLast}, place);
    if (e == 0) return true;
    // ENOENT on the way: a folder of the path is missing.
    SetLastError(e == molvane::core::kForeignLink ? DWORD{ERROR_ACCESS_DENIED}
                 : e == ENOENT                    ? DWORD{ERROR_PATH_NOT_FOUND}
                                                  : Win32FromErrno(e));
    return false;
}

// A folder that a user besides its owner may write (/tmp, a drop folder)
// lets that user plant the entry the caller then opens: a FIFO that never
// opens, a file of theirs that the caller's download fills for them to
// read. There the rules that the kernel's fs.protected_fifos and _regular
// keep in sticky folders hold whatever the machine's settings: an entry is
// taken as it stands (a FIFO opened, a file opened to be written) only if
// it is the caller's or the folder owner's. Links on the way, the last one
// included, the walk has decided on already.
struct Folder {
    bool shared = false;
    uid_t owner = 0;
    bool Trusts(uid_t uid) const { return !shared || uid == ::geteuid() || uid == owner; }
    // Whether someone besides the caller and root may put entries here: a
    // folder another user owns is theirs to write, whatever its mode.
    bool OthersMayWrite() const { return shared || (owner != ::geteuid() && owner != 0); }
};

Folder FolderOf(int folder)
{
    struct stat st {};
    if (sys::Fstatat(folder, "", &st, AT_EMPTY_PATH) != 0 || !S_ISDIR(st.st_mode)) return {};
    return {(st.st_mode & (S_IWGRP | S_IWOTH)) != 0, st.st_uid};
}

// A write to a pipe that nobody reads any more fails with EPIPE, and the
// system also sends SIGPIPE, which would end the whole process: the signal is
// held off in this thread while writing, and one that the writing raised is
// taken back before it is let through again.
class PipeSignalHeld {
public:
    PipeSignalHeld()
    {
        ::sigemptyset(&m_pipe);
        ::sigaddset(&m_pipe, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &m_pipe, &m_previous);
        sigset_t pending;
        m_alreadyPending = ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE) == 1;
    }
    ~PipeSignalHeld()
    {
        if (m_raised && !m_alreadyPending) {
            const timespec now{};
            while (::sigtimedwait(&m_pipe, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
    PipeSignalHeld(const PipeSignalHeld&) = delete;
    PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;
    void Raised() { m_raised = true; }

private:
    sigset_t m_pipe;
    sigset_t m_previous;
    bool m_alreadyPending = false;
    bool m_raised = false;
};

// How writes to a file go out.
enum class Kind {
    Regular,  // gathered into reserved space
    Stream,   // pipe or device: gathered after a first write that goes out at once
    Direct,   // each write at once
    Discard,  // the null device: what it would drop is not even copied
};

// A terminal is written at once: somebody is watching it.
Kind KindOf(int fd, const struct stat& st)
{
    if (S_ISREG(st.st_mode)) return Kind::Regular;
    if (S_ISCHR(st.st_mode) && ::major(st.st_rdev) == 1 && ::minor(st.st_rdev) == 3) return Kind::Discard;
    if (S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && !::isatty(fd))) return Kind::Stream;
    return Kind::Direct;
}

// How much a stream gathers. A write that fits in the pipe does not wait for
// the reader, so the transfer goes on receiving while the reader drains.
std::size_t StreamBlock(int fd, bool pipe)
{
    if (!pipe) return kBlock;
    const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
    return capacity > 0 ? std::min<std::size_t>(static_cast<std::size_t>(capacity), kBlock) : 64 * 1024;
}

class File {
public:
    File(int fd, Kind kind, bool pipe)
        : m_fd(fd),
          m_gather(kind == Kind::Regular),
          m_stream(kind == Kind::Stream),
          m_discard(kind == Kind::Discard),
          m_pipe(pipe),
          m_streamBlock(StreamBlock(fd, pipe))
    {
    }
    ~File()
    {
        if (m_fd >= 0) sys::Close(m_fd);
    }

    bool Write(const void* data, DWORD length, DWORD* written);
    bool Read(void* data, DWORD length, DWORD* read);
    bool Flush();
    bool Size(unsigned long long& size);
    bool Seek(off_t offset, int whence, off_t& at);
    bool CutHere();
    int Descriptor() const { return m_fd; }
    bool Close();

private:
    bool Put(const char* data, std::size_t length, std::size_t& taken);
    bool WriteAll(const char* data, std::size_t length, std::size_t& out);
    bool Gather(const char* data, std::size_t length, std::size_t block, std::size_t& taken);
    bool Reserve(std::size_t length);
    bool DropReadAhead();

    int m_fd;
    bool m_gather;                   // regular file with fallocate: writes may be gathered
    bool m_stream;                   // pipe or device: writes are gathered
    bool m_discard;                  // the null device: writes after the first are dropped here
    bool m_pipe;                     // a write may raise SIGPIPE
    bool m_wroteOnce = false;        // the first write went out
    std::size_t m_streamBlock;       // what a stream gathers at most
    std::vector<char> m_out;         // gathered bytes; a regular file's within reserved space
    off_t m_outStart = -1;           // file offset of m_out[0]
    off_t m_reservedEnd = 0;         // end of the space reserved beyond what is written
    off_t m_reservedFrom = -1;       // where our reservation past the old end begins
    off_t m_reserveStep = kBlock;    // the next reservation's size
    std::vector<char> m_in;          // read-ahead
    std::size_t m_inHead = 0;
};

// `out` says how much went out, also when it fails.
bool File::WriteAll(const char* data, std::size_t length, std::size_t& out)
{
    out = 0;
    std::optional<PipeSignalHeld> held;
    if (m_pipe && length > 0) held.emplace();
    while (length > 0) {
        const ssize_t n = sys::Write(m_fd, data, length);
        if (n < 0) {
            if (errno == EPIPE && held) held->Raised();
            SetLastError(Win32FromErrno(errno));
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
        out += static_cast<std::size_t>(n);
    }
    return true;
}

// Adds the bytes to those gathered, writing these out first when the block
// would overflow; `block` bytes or more go out by themselves. `taken` says
// how many of them went out or were gathered.
bool File::Gather(const char* data, std::size_t length, std::size_t block, std::size_t& taken)
{
    taken = 0;
    if (m_out.size() + length > block) {
        if (!Flush()) return false;
        if (m_gather) m_outStart = sys::Lseek(m_fd, 0, SEEK_CUR);
    }
    if (length >= block) return WriteAll(data, length, taken);
    m_out.insert(m_out.end(), data, data + length);
    taken = length;
    return true;
}

bool File::Flush()
{
    if (m_out.empty()) return true;
    std::size_t out = 0;
    const bool ok = WriteAll(m_out.data(), m_out.size(), out);
    // What did not go out stays gathered: its WriteFile was told it was
    // written, so a later write, flush or close puts it out or fails.
    m_out.erase(m_out.begin(), m_out.begin() + static_cast<std::ptrdiff_t>(out));
    if (m_out.empty())
        m_outStart = -1;
    else if (m_outStart >= 0)
        m_outStart += static_cast<off_t>(out);
    return ok;
}

bool File::DropReadAhead()
{
    const std::size_t unread = m_in.size() - m_inHead;
    m_in.clear();
    m_inHead = 0;
    if (unread && sys::Lseek(m_fd, -static_cast<off_t>(unread), SEEK_CUR) < 0) {
        SetLastError(Win32FromErrno(errno));
        return false;
    }
    return true;
}

bool File::Reserve(std::size_t length)
{
    const off_t end = m_outStart + static_cast<off_t>(m_out.size() + length);
    if (end <= m_reservedEnd) return true;
    const off_t from = m_outStart + static_cast<off_t>(m_out.size());
    // A step that doubles up to kMaxReserve, so a long file costs the file
    // system's journal few calls; just these bytes when the disk is nearly full.
    for (const off_t want : {m_reserveStep, static_cast<off_t>(length)}) {
        if (sys::Fallocate(m_fd, FALLOC_FL_KEEP_SIZE, from, want) == 0) {
            if (m_reservedFrom < 0) m_reservedFrom = from;
            m_reservedEnd = from + want;
            if (want == m_reserveStep) m_reserveStep = std::min<off_t>(2 * m_reserveStep, kMaxReserve);
            return true;
        }
        if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) {
            m_gather = false;  // this file system cannot reserve: write through
            return false;
        }
        if (errno != ENOSPC && errno != EDQUOT) break;
    }
    SetLastError(Win32FromErrno(errno));
    return false;
}

bool File::Write(const void* data, DWORD length, DWORD* written)
{
    if (written) *written = 0;
    if (!m_in.empty() && !DropReadAhead()) return false;
    std::size_t taken = 0;
    const bool ok = Put(static_cast<const char*>(data), length, taken);
    // A failed write may have put out its first bytes all the same.
    if (written) *written = static_cast<DWORD>(taken);
    return ok;
}

bool File::Put(const char* bytes, std::size_t length, std::size_t& taken)
{
    // The first write goes out at once: a device that refuses every write,
    // or a pipe that nobody reads, fails the first WriteFile, and a regular
    // file that one write fills (a small download) costs no reservation,
    // nor giving it back at close.
    if (!m_wroteOnce) {
        if (length > 0) m_wroteOnce = true;
        return WriteAll(bytes, length, taken);
    }
    if (m_discard) {
        taken = length;
        return true;
    }
    // Nothing to reserve: gathered bytes are written when the block is full,
    // at a read, at FlushFileBuffers or at CloseHandle.
    if (m_stream) return Gather(bytes, length, m_streamBlock, taken);
    if (m_gather) {
        if (m_out.empty()) {
            m_outStart = sys::Lseek(m_fd, 0, SEEK_CUR);
            if (m_outStart < 0) m_gather = false;
        }
        // A failure while the file can still reserve is real (disk full).
        if (m_gather && length > 0 && !Reserve(length) && m_gather) return false;
        if (m_gather) return Gather(bytes, length, kBlock, taken);
        if (!Flush()) return false;
    }
    return WriteAll(bytes, length, taken);
}

// One read(2); -1 with the last error set when it fails.
ssize_t ReadSome(int fd, char* into, std::size_t size)
{
    const ssize_t n = sys::Read(fd, into, size);
    if (n < 0) SetLastError(Win32FromErrno(errno));
    return n;
}

bool File::Read(void* data, DWORD length, DWORD* read)
{
    *read = 0;
    if (!Flush()) return false;
    char* out = static_cast<char*>(data);
    DWORD done = 0;
    while (done < length) {
        if (m_inHead == m_in.size()) {
            m_inHead = 0;
            if (length - done >= kDirectRead) {
                m_in.clear();
                const ssize_t n = ReadSome(m_fd, out + done, length - done);
                if (n < 0) return false;
                if (n == 0) break;
                done += static_cast<DWORD>(n);
                continue;
            }
            m_in.resize(kBlock);
            const ssize_t n = ReadSome(m_fd, m_in.data(), m_in.size());
            if (n < 0) {
                m_in.clear();
                return false;
            }
            m_in.resize(static_cast<std::size_t>(n));
            if (n == 0) break;
        }
        const std::size_t take = std::min<std::size_t>(length - done, m_in.size() - m_inHead);
        std::memcpy(out + done, m_in.data() + m_inHead, take);
        m_inHead += take;
        done += static_cast<DWORD>(take);
    }
    *read = done;
    return true;
}

bool File::Size(unsigned long long& size)
{
    struct stat st {};
    if (sys::Fstat(m_fd, &st) != 0) {
        SetLastError(Win32FromErrno(errno));
        return false;
    }
    unsigned long long s = static_cast<unsigned long long>(st.st_size);
    if (!m_out.empty() && m_outStart >= 0) {
        const auto end = static_cast<unsigned long long>(m_outStart) + m_out.size();
        if (end > s) s = end;
    }
    size = s;
    return true;
}

// Gathered bytes go out first: they belong where the file stood.
bool File::Seek(off_t offset, int whence, off_t& at)
{
    if (!Flush() || (!m_in.empty() && !DropReadAhead())) return false;
    at = sys::Lseek(m_fd, offset, whence);
    if (at < 0) {
        SetLastError(Win32FromErrno(errno));
        return false;
    }
    return true;
}

bool File::CutHere()
{
    off_t at = 0;
    if (!Seek(0, SEEK_CUR, at)) return false;
    if (sys::Ftruncate(m_fd, at) != 0) {
        SetLastError(Win32FromErrno(errno));
        return false;
    }
    return true;
}

bool File::Close()
{
    const bool ok = Flush();
    DWORD error = ok ? 0 : GetLastError();
    if (m_reservedFrom >= 0) {
        // Give back what was reserved past the data. Punching a hole past
        // the end does nothing on ext4; truncating to the same size does it.
        struct stat st {};
        if (sys::Fstat(m_fd, &st) == 0 && m_reservedEnd > st.st_size) {
            (void)sys::Ftruncate(m_fd, st.st_size);
            sys::Fallocate(m_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, st.st_size,
                        m_reservedEnd - st.st_size);
        }
    }
    const int rc = sys::Close(m_fd);
    m_fd = -1;
    if (!ok) {
        SetLastError(error);
        return false;
    }
    if (rc != 0 && errno != EINTR) {
        SetLastError(Win32FromErrno(errno));
        return false;
    }
    return true;
}

constinit molvane::core::HandleTable<File> g_files;

File* Lookup(HANDLE h) { return g_files.Find(h); }

}  // namespace

using molvane::core::GuardedCall;

MVAPI HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                         LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition, DWORD, HANDLE)
{
    return GuardedCall(INVALID_HANDLE_VALUE, [&]() -> HANDLE {
        if (!lpFileName || !*lpFileName) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        std::string path;
        if (!PathToUtf8(lpFileName, &path)) return INVALID_HANDLE_VALUE;
        const bool wantRead = dwDesiredAccess & GENERIC_READ;
        const bool wantWrite = dwDesiredAccess & GENERIC_WRITE;
        int flags = O_CLOEXEC;
        flags |= (wantRead && wantWrite) ? O_RDWR : wantWrite ? O_WRONLY : O_RDONLY;
        bool truncate = false;
        bool creating = false;
        switch (dwCreationDisposition) {
        case CREATE_NEW: flags |= O_CREAT | O_EXCL; creating = true; break;
        case CREATE_ALWAYS: flags |= O_CREAT; truncate = true; creating = true; break;
        case OPEN_EXISTING: break;
        case OPEN_ALWAYS: flags |= O_CREAT; creating = true; break;
        case TRUNCATE_EXISTING: truncate = true; break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        if (truncate && !wantWrite) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        // A new file is made where the name stands: a dangling link is not
        // followed to make one (as O_EXCL does).
        molvane::core::WalkedPath place;
        if (!Walk(path, dwCreationDisposition != CREATE_NEW, place)) return INVALID_HANDLE_VALUE;
        const char* name = place.name.c_str();
        const int at = place.folder;
        const int lookup = place.systemLink ? 0 : AT_SYMLINK_NOFOLLOW;
        const Folder folder = FolderOf(at);
        struct stat entry = place.entry;
        const bool existed = place.seen || sys::Fstatat(at, name, &entry, lookup) == 0;
        if (existed && folder.shared && !folder.Trusts(entry.st_uid) &&
            (S_ISFIFO(entry.st_mode) || ((creating || wantWrite) && S_ISREG(entry.st_mode)))) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        // An entry that was no link when looked at is not followed if one
        // has taken its place since.
        if (!place.systemLink) flags |= O_NOFOLLOW;
        // Nor is a FIFO that took the place of a file, or of no entry, waited
        // on at the open: another user who made one of the name in between
        // would hold the open for ever. The file is made blocking again once
        // it is known for what it was looked at as.
        const bool noFifoSeen = !existed || S_ISREG(entry.st_mode);
        if (noFifoSeen) flags |= O_NONBLOCK;
        // Closed on every way out until the File takes it over.
        molvane::core::UniqueFd owned(sys::Openat(at, name, flags, 0666));
        const int fd = owned.get();
        if (fd < 0) {
            const int e = errno;
            // ENXIO: a FIFO without a reader, where a file was. EWOULDBLOCK:
            // another process's lease on the file, which it is asked to give
            // up, as a lock is not waited for either.
            SetLastError(e == ELOOP || (noFifoSeen && e == ENXIO) ? DWORD{ERROR_ACCESS_DENIED}
                         : noFifoSeen && e == EWOULDBLOCK       ? DWORD{ERROR_SHARING_VIOLATION}
                         : e == ENOENT ? DWORD{creating ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND}
                                       : Win32FromErrno(e));
            return INVALID_HANDLE_VALUE;
        }
        // A file of more than one name in a folder others may write may be a
        // second name of one kept elsewhere (/etc/shadow), which its planter
        // linked: the rule the kernel's fs.protected_hardlinks keeps,
        // whatever the settings.
        struct stat st {};
        const bool writing = creating || wantWrite;
        if (sys::Fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) ||
            (writing && !S_ISCHR(st.st_mode) && !folder.Trusts(st.st_uid)) ||
            (writing && folder.OthersMayWrite() && S_ISREG(st.st_mode) && st.st_nlink > 1) ||
            (noFifoSeen && S_ISFIFO(st.st_mode))) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        if (noFifoSeen) {
            const int status = ::fcntl(fd, F_GETFL);
            if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
                SetLastError(Win32FromErrno(errno));
                return INVALID_HANDLE_VALUE;
            }
        }
        // Locked before truncating, so a held file's data is never destroyed.
        // A device is not held: one lock on /dev/null would fail every other
        // opener on the machine.
        const int lockMode = dwShareMode == 0 ? LOCK_EX : LOCK_SH;
        if (!S_ISCHR(st.st_mode) && sys::Flock(fd, lockMode | LOCK_NB) != 0) {
            const int error = errno;
            if (error != EWOULDBLOCK) {
                SetLastError(Win32FromErrno(error));
                return INVALID_HANDLE_VALUE;
            }
            if (!molvane::files::HeldOnlyByNonWriters(st)) {
                SetLastError(ERROR_SHARING_VIOLATION);
                return INVALID_HANDLE_VALUE;
            }
        }
        // A file with nothing in it is not cut: on ext4 a cut to nothing
        // makes the close write the whole new contents out at once, which a
        // new file has no need of.
        const bool empty = st.st_size == 0 && st.st_blocks == 0;
        if (truncate && S_ISREG(st.st_mode) && !empty && sys::Ftruncate(fd, 0) != 0) {
            SetLastError(Win32FromErrno(errno));
            return INVALID_HANDLE_VALUE;
        }
        auto file = std::make_unique<File>(fd, KindOf(fd, st), S_ISFIFO(st.st_mode));
        owned.Release();
        HANDLE h = g_files.Add(std::move(file));
        // Windows reports whether an existing file was replaced or opened.
        SetLastError(creating && existed ? ERROR_ALREADY_EXISTS : 0);
        return h;
    });
}

MVAPI BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                    LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped)
{
    return GuardedCall(FALSE, [&] {
        if (lpOverlapped || !lpNumberOfBytesRead || (!lpBuffer && nNumberOfBytesToRead)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        *lpNumberOfBytesRead = 0;
        File* f = Lookup(hFile);
        if (!f) return FALSE;
        return f->Read(lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead) ? TRUE : FALSE;
    });
}

MVAPI BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                     LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped)
{
    return GuardedCall(FALSE, [&] {
        if (lpOverlapped || (!lpBuffer && nNumberOfBytesToWrite)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        File* f = Lookup(hFile);
        if (!f) return FALSE;
        return f->Write(lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten) ? TRUE : FALSE;
    });
}

MVAPI BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize)
{
    return GuardedCall(FALSE, [&] {
        if (!lpFileSize) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        File* f = Lookup(hFile);
        if (!f) return FALSE;
        unsigned long long size = 0;
        if (!f->Size(size)) return FALSE;
        lpFileSize->QuadPart = static_cast<LONGLONG>(size);
        return TRUE;
    });
}

MVAPI DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh)
{
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(hFile, &size)) return INVALID_FILE_SIZE;
    const auto value = static_cast<unsigned long long>(size.QuadPart);
    if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(value >> 32);
    // A low part equal to the failure value is told apart by a cleared error.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(value);
}

MVAPI BOOL FlushFileBuffers(HANDLE hFile)
{
    return GuardedCall(FALSE, [&] {
        File* f = Lookup(hFile);
        if (!f) return FALSE;
        return f->Flush() ? TRUE : FALSE;
    });
}

MVAPI BOOL CloseHandle(HANDLE hObject)
{
    const std::unique_ptr<File> file = g_files.Take(hObject);
    if (!file) return FALSE;
    return file->Close() ? TRUE : FALSE;
}

MVAPI BOOL DeleteFileW(LPCWSTR lpFileName)
{
    return GuardedCall(FALSE, [&] {
        if (!lpFileName || !*lpFileName) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return FALSE;
        }
        std::string path;
        if (!PathToUtf8(lpFileName, &path)) return FALSE;
        // The name itself goes, a link included, from the folder the walk
        // reached.
        molvane::core::WalkedPath place;
        if (!Walk(path, false, place)) return FALSE;
        const char* name = place.name.c_str();
        // A file held without sharing cannot be deleted from under its holder.
        // Looked at without waiting: a FIFO with no writer would never open.
        const int fd = sys::Openat(place.folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        if (fd >= 0) {
            struct stat st {};
            const bool busy = sys::Flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK &&
                              (sys::Fstat(fd, &st) != 0 || !molvane::files::HeldOnlyByNonWriters(st));
            sys::Close(fd);
            if (busy) {
                SetLastError(ERROR_SHARING_VIOLATION);
                return FALSE;
            }
        }
        if (sys::Unlinkat(place.folder, name, 0) != 0) {
            SetLastError(Win32FromErrno(errno));
            return FALSE;
        }
        return TRUE;
    });
}

MVAPI BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                            DWORD dwMoveMethod)
{
    return GuardedCall(FALSE, [&] {
        const int whence = dwMoveMethod == FILE_BEGIN     ? SEEK_SET
                           : dwMoveMethod == FILE_CURRENT ? SEEK_CUR
                           : dwMoveMethod == FILE_END     ? SEEK_END
                                                          : -1;
        if (whence < 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        File* f = Lookup(hFile);
        if (!f) return FALSE;
        off_t at = 0;
        if (!f->Seek(static_cast<off_t>(liDistanceToMove.QuadPart), whence, at)) return FALSE;
        if (lpNewFilePointer) lpNewFilePointer->QuadPart = static_cast<LONGLONG>(at);
        return TRUE;
    });
}

MVAPI BOOL SetEndOfFile(HANDLE hFile)
{
    return GuardedCall(FALSE, [&] {
        File* f = Lookup(hFile);
        if (!f) return FALSE;
        return f->CutHere() ? TRUE : FALSE;
    });
}

namespace {

// The attribute's name; false for a name that is no text.
bool TagName(LPCWSTR name, std::string* out)
{
    if (!name || !*name || !PathToUtf8(name, out)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    *out = "user.molvane." + *out;
    return true;
}

}  // namespace

MVAPI BOOL MvGetFileTagW(HANDLE hFile, LPCWSTR lpszName, LPWSTR lpszValue, LPDWORD lpcchValue)
{
    return GuardedCall(FALSE, [&] {
        std::string name;
        if (!lpcchValue || !TagName(lpszName, &name)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        File* f = Lookup(hFile);
        if (!f) return FALSE;
        char bytes[4096];
        const ssize_t n = sys::Fgetxattr(f->Descriptor(), name.c_str(), bytes, sizeof(bytes));
        if (n < 0) {
            const int e = errno;
            SetLastError(e == ENODATA || e == ENOTSUP ? ERROR_FILE_NOT_FOUND
                         : e == ERANGE                ? ERROR_INSUFFICIENT_BUFFER
                                                      : Win32FromErrno(e));
            return FALSE;
        }
        const std::u16string text = molvane::core::Utf16FromUtf8(std::string(bytes, static_cast<std::size_t>(n)));
        if (!lpszValue || *lpcchValue < text.size() + 1) {
            *lpcchValue = static_cast<DWORD>(text.size() + 1);
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        std::copy(text.begin(), text.end(), lpszValue);
        lpszValue[text.size()] = 0;
        *lpcchValue = static_cast<DWORD>(text.size());
        return TRUE;
    });
}

MVAPI BOOL MvSetFileTagW(HANDLE hFile, LPCWSTR lpszName, LPCWSTR lpszValue)
{
    return GuardedCall(FALSE, [&] {
        std::string name;
        if (!TagName(lpszName, &name)) return FALSE;
        std::string value;
        if (lpszValue && !PathToUtf8(lpszValue, &value)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        File* f = Lookup(hFile);
        if (!f) return FALSE;
        const int rc = lpszValue ? sys::Fsetxattr(f->Descriptor(), name.c_str(), value.data(), value.size())
                                 : sys::Fremovexattr(f->Descriptor(), name.c_str());
        if (rc != 0) {
            const int e = errno;
            if (!lpszValue && e == ENODATA) return TRUE;
            SetLastError(e == ENOTSUP ? ERROR_NOT_SUPPORTED : Win32FromErrno(e));
            return FALSE;
        }
        return TRUE;
    });
}
