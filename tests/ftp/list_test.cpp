// The folder-listing reader on its own: MLSD lines and LIST lines as
// several servers write them, and the lines that are no entry.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "internet/ftp_list.h"

using molvane::internet::FtpListEntry;
using molvane::internet::FtpTime;
using molvane::internet::ParseListLine;
using molvane::internet::ParseMlsdLine;

namespace {

struct Expected {
    const char* name;  // nullptr: no entry
    bool folder = false;
    bool link = false;
    long long size = -1;  // -1: none
    FtpTime time{};       // year 0: none
};

void ExpectEntry(const std::optional<FtpListEntry>& got, const Expected& want)
{
    if (!want.name) {
        EXPECT_FALSE(got.has_value()) << got->name;
        return;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->name, want.name);
    EXPECT_EQ(got->folder, want.folder);
    EXPECT_EQ(got->link, want.link);
    EXPECT_EQ(got->hasSize, want.size >= 0);
    if (want.size >= 0) {
        EXPECT_EQ(got->size, static_cast<unsigned long long>(want.size));
    }
    EXPECT_EQ(got->hasTime, want.time.year != 0);
    if (want.time.year != 0) {
        const FtpTime& t = got->time;
        EXPECT_EQ((std::array<int, 6>{t.year, t.month, t.day, t.hour, t.minute, t.second}),
                  (std::array<int, 6>{want.time.year, want.time.month, want.time.day, want.time.hour,
                                      want.time.minute, want.time.second}));
    }
}

TEST(FtpList, MlsdLines)
{
    const struct {
        const char* line;
        Expected want;
    } cases[] = {
        // vsftpd has no MLSD; these are ProFTPD's and Pure-FTPd's forms.
        {"type=file;size=1234;modify=20270104100000;UNIX.mode=0644; a.txt\r\n",
         {"a.txt", false, false, 1234, {2027, 1, 4, 10, 0, 0}}},
        {"modify=20261231235959.123;perm=flcdmpe;type=dir;unique=803U1; sub folder",
         {"sub folder", true, false, -1, {2026, 12, 31, 23, 59, 59}}},
        {"Type=File;Size=5000000000; big.iso", {"big.iso", false, false, 5000000000LL, {}}},
        {"type=OS.unix=slink:/etc/hosts;size=10; hosts", {"hosts", false, true, 10, {}}},
        {"type=file;size=1; name; with; semicolons", {"name; with; semicolons", false, false, 1, {}}},
        {"type=file;size=1;  leading blank", {" leading blank", false, false, 1, {}}},
        {"type=file;modify=20271304100000; bad month", {"bad month", false, false, -1, {}}},
        {"type=file;size=-1; no size", {"no size", false, false, -1, {}}},
        // The largest size an entry can give (signed 64 bits), and one past it.
        {"type=file;size=9223372036854775807; largest", {"largest", false, false, 9223372036854775807LL, {}}},
        {"type=file;size=9223372036854775808; too large", {"too large", false, false, -1, {}}},
        {"type=file;size=9999999999999999999; far too large", {"far too large", false, false, -1, {}}},
        {"type=cdir;modify=20270104100000; /pub", {nullptr}},
        {"type=pdir; ..", {nullptr}},
        {"size=10; untyped", {nullptr}},
        {"type=file;size=10;", {nullptr}},
        {"", {nullptr}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ExpectEntry(ParseMlsdLine(c.line), c.want);
    }
}

TEST(FtpList, ListLinesOfSeveralServers)
{
    const FtpTime today{2027, 1, 4, 12, 0, 0};
    const struct {
        const char* server;
        const char* line;
        Expected want;
    } cases[] = {
        {"vsftpd", "-rw-r--r--    1 1000     1000         4096 Jan 04 10:00 a.txt",
         {"a.txt", false, false, 4096, {2027, 1, 4, 10, 0, 0}}},
        {"vsftpd", "drwxr-xr-x    2 1000     1000         4096 Dec 31  2025 old",
         {"old", true, false, 4096, {2025, 12, 31, 0, 0, 0}}},
        {"vsftpd, a date of last year", "-rw-r--r--    1 1000     1000            1 Nov 30 08:15 autumn",
         {"autumn", false, false, 1, {2026, 11, 30, 8, 15, 0}}},
        {"ProFTPD", "-rw-r--r--   1 ftp      ftp      5000000000 Jan  3 23:59 big file.iso\r\n",
         {"big file.iso", false, false, 5000000000LL, {2027, 1, 3, 23, 59, 0}}},
        {"ProFTPD, a link", "lrwxrwxrwx   1 ftp      ftp            10 Jan  4 09:00 latest -> releases/1.0",
         {"latest", false, true, 10, {2027, 1, 4, 9, 0, 0}}},
        {"Pure-FTPd", "drwxr-xr-x    3 1001       1001             4096 Jan  2 07:07 two  blanks",
         {"two  blanks", true, false, 4096, {2027, 1, 2, 7, 7, 0}}},
        {"BusyBox, no group column", "-rw-r--r--    1 root         321 Jan  1 00:00 nogroup",
         {"nogroup", false, false, 321, {2027, 1, 1, 0, 0, 0}}},
        {"a name that holds a month", "-rw-r--r-- 1 u g 7 Jan  4 10:00 Jan 5 12:00 x",
         {"Jan 5 12:00 x", false, false, 7, {2027, 1, 4, 10, 0, 0}}},
        {"IIS", "01-04-27  10:00AM       <DIR>          Folder One",
         {"Folder One", true, false, -1, {2027, 1, 4, 10, 0, 0}}},
        {"IIS", "12-31-99  11:59PM                 1234 file.txt",
         {"file.txt", false, false, 1234, {1999, 12, 31, 23, 59, 0}}},
        {"IIS, four-digit year", "01-04-2027  12:30PM                   0 noon.txt",
         {"noon.txt", false, false, 0, {2027, 1, 4, 12, 30, 0}}},
        {"IIS, midnight", "01-04-27  12:05AM                   5 early",
         {"early", false, false, 5, {2027, 1, 4, 0, 5, 0}}},
        {"a total", "total 12", {nullptr}},
        {"the folder itself", "drwxr-xr-x    2 1000     1000         4096 Jan 04 10:00 .", {nullptr}},
        {"its parent", "drwxr-xr-x    2 1000     1000         4096 Jan 04 10:00 ..", {nullptr}},
        {"no name", "-rw-r--r--    1 1000     1000         4096 Jan 04 10:00", {nullptr}},
        {"no date", "-rw-r--r--    1 1000     1000         4096 a.txt", {nullptr}},
        {"a bad time", "-rw-r--r--    1 1000     1000         4096 Jan 04 25:00 a", {nullptr}},
        {"a device", "crw-rw-rw-    1 0        0          1,   3 Jan 04 10:00 null", {nullptr}},
        {"IIS, a bad hour", "01-04-27  13:00PM                 1 x", {nullptr}},
        {"prose", "550 Permission denied.", {nullptr}},
        {"empty", "", {nullptr}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.server) + ": " + c.line);
        ExpectEntry(ParseListLine(c.line, today), c.want);
    }
}

}  // namespace
