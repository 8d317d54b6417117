// One line of an FTP folder listing, as the servers write them: MLSD's
// machine-readable facts, and LIST's text for servers without MLSD (the
// Unix style of vsftpd, ProFTPD, Pure-FTPd and BusyBox, with or without a
// group column, and the DOS style of IIS). Plain text in, plain entries out;
// the client does the I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace molvane::internet {

struct FtpTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

struct FtpListEntry {
    std::string name;   // as the server wrote it; a link's " -> target" taken off
    bool folder = false;
    bool link = false;  // a symbolic link (LIST's "l", MLSD's OS.unix=slink)
    bool hasSize = false;
    unsigned long long size = 0;
    bool hasTime = false;
    FtpTime time;       // MLSD: UTC; LIST: the server's own clock, minutes at best
};

// An MLSD line ("type=file;size=12;modify=20270104100000; name"); nothing for
// the folder itself and its parent (cdir, pdir) and for a line that is none.
std::optional<FtpListEntry> ParseMlsdLine(std::string_view line);

// A LIST line; nothing for "total 12", ".", ".." and a line of no known
// style. A Unix date without a year ("Jan  4 10:00") is of the last twelve
// months as of `today` (its year, month and day).
std::optional<FtpListEntry> ParseListLine(std::string_view line, const FtpTime& today);

}  // namespace molvane::internet
