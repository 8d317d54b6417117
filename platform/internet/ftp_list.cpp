/*
 * Turns one line of a folder listing into an entry, or into nothing when the line does not hold
 * together. The two public parsers first strip the line end; the MLSD one then walks the facts,
 * while the LIST one picks the DOS or the Unix reader by the line's first character. Both readers
 * split off only the leading columns and cut the name from the line itself by offset, so blanks
 * inside a name survive. No state is kept between lines: a date without a year is resolved from
 * the `today` passed in.
 */
#include "internet/ftp_list.h"
#include "internet/size_text.h"

#include <vector>

namespace molvane::internet {

namespace {

// Lines cut at LF still carry the CR of a CRLF ending, which would otherwise become the last
// character of the name.
std::string_view TrimLineEnd(std::string_view s)
{
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// Changes A to Z only, so matching does not depend on the locale and bytes of UTF-8 names pass
// unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameText(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// The length is checked before the number is read, which keeps the value small enough for the cast
// to int; callers here ask for at most 4 digits.
std::optional<int> Small(std::string_view s, std::size_t maxDigits)
{
    if (s.size() > maxDigits) return std::nullopt;
    const auto n = SizeText(s);
    if (!n) return std::nullopt;
    return static_cast<int>(*n);
}

// Second 60 is let through for a leap second.
bool ValidTime(const FtpTime& t)
{
    return t.year >= 1900 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 &&
           t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 && t.second >= 0 && t.second <= 60;
}

// Gives 1 to 12, or 0 for a word that is no month, which UnixLine uses to move on to the next
// column.
int Month(std::string_view s)
{
    static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                   "jul", "aug", "sep", "oct", "nov", "dec"};
    for (int i = 0; i < 12; ++i)
        if (SameText(s, kMonths[i])) return i + 1;
    return 0;
}

// Blank-separated words, with where each one starts.
struct Word {
    std::string_view text;
    // Offset in the split line, from which the readers find where the name begins.
    std::size_t at;
};

// Stops after `most` words, leaving the rest of the line unsplit. The words are views into `s` and
// must not outlive it.
std::vector<Word> Words(std::string_view s, std::size_t most)
{
    std::vector<Word> words;
    std::size_t i = 0;
    while (i < s.size() && words.size() < most) {
        while (i < s.size() && s[i] == ' ') ++i;
        if (i >= s.size()) break;
        const std::size_t start = i;
        while (i < s.size() && s[i] != ' ') ++i;
        words.push_back({s.substr(start, i - start), start});
    }
    return words;
}

// "10:00" or "2026": the time of day (the year from today), or the year.
bool ReadYearOrTime(std::string_view w, int month, int day, const FtpTime& today, FtpTime& t)
{
    // Ranges are not checked here: "99:99" passes and is left to ValidTime in the caller. `t` may
    // be partly filled when this returns false.
    t.month = month;
    t.day = day;
    if (w.size() == 5 && w[2] == ':') {
        const auto h = Small(w.substr(0, 2), 2), m = Small(w.substr(3, 2), 2);
        if (!h || !m) return false;
        t.hour = *h;
        t.minute = *m;
        // A date without a year is of the last twelve months: one after
        // today (a day of slack for clocks) is of the year before.
        t.year = today.year;
        // With today 2027-01-05, "Jan 6" stays in 2027, while "Jan 7" and "Dec 30" become 2026.
        if (month > today.month || (month == today.month && day > today.day + 1)) --t.year;
        return true;
    }
    const auto y = Small(w, 4);
    if (!y || w.size() != 4) return false;
    t.year = *y;
    return true;
}

bool Skipped(std::string_view name) { return name.empty() || name == "." || name == ".."; }

// "drwxr-xr-x 2 owner group 4096 Jan  4 10:00 name", the group column
// optional: the date is found by its month, the size is the word before it.
std::optional<FtpListEntry> UnixLine(std::string_view line, const FtpTime& today)
{
    // Needs a line that is not empty, which ParseListLine ensures.
    const char kind = line[0];
    if (kind != '-' && kind != 'd' && kind != 'l') return std::nullopt;
    // Nine words are mode, links, owner, group, size, month, day, time and the start of the name;
    // without a group there are eight.
    const std::vector<Word> w = Words(line, 9);
    if (w.size() < 8 || w[0].text.size() < 10) return std::nullopt;
    // A month name alone is not enough: an owner or group called "jan" is passed over unless a
    // size stands before it and a day and a year or time follow.
    for (std::size_t m = 3; m + 2 < w.size(); ++m) {
        const int month = Month(w[m].text);
        if (!month) continue;
        const auto size = SizeText(w[m - 1].text);
        const auto day = Small(w[m + 1].text, 2);
        if (!size || !day) continue;
        FtpListEntry e;
        if (!ReadYearOrTime(w[m + 2].text, month, *day, today, e.time) || !ValidTime(e.time)) continue;
        // The name is all after the blank that follows the year or time.
        const std::size_t end = w[m + 2].at + w[m + 2].text.size();
        // Exactly one blank is taken as the separator; further ones belong to the name.
        if (end + 1 >= line.size()) return std::nullopt;
        std::string_view name = line.substr(end + 1);
        if (kind == 'l') {
            const auto arrow = name.find(" -> ");
            if (arrow != std::string_view::npos) name = name.substr(0, arrow);
        }
        if (Skipped(name)) return std::nullopt;
        e.name = std::string(name);
        e.folder = kind == 'd';
        e.link = kind == 'l';
        e.hasSize = true;
        e.size = *size;
        e.hasTime = true;
        return e;
    }
    return std::nullopt;
}

// "01-04-27  10:00AM       <DIR>          name" or "... 1234 name".
std::optional<FtpListEntry> DosLine(std::string_view line)
{
    // Only date, time and size or <DIR> matter as words; the third must exist before the name can
    // be located.
    const std::vector<Word> w = Words(line, 3);
    if (w.size() < 3) return std::nullopt;
    const std::string_view date = w[0].text, clock = w[1].text;
    if (date.size() != 8 && date.size() != 10) return std::nullopt;
    if (date[2] != '-' || date[5] != '-') return std::nullopt;
    FtpListEntry e;
    const auto month = Small(date.substr(0, 2), 2), day = Small(date.substr(3, 2), 2);
    const auto year = Small(date.substr(6), 4);
    if (!month || !day || !year) return std::nullopt;
    e.time.month = *month;
    e.time.day = *day;
    // Two-digit years turn at 70: "27" is 2027, "70" is 1970. The ten-character date has its year
    // in full.
    e.time.year = date.size() == 8 ? (*year < 70 ? 2000 + *year : 1900 + *year) : *year;
    if (clock.size() != 7 || clock[2] != ':') return std::nullopt;
    const auto h = Small(clock.substr(0, 2), 2), m = Small(clock.substr(3, 2), 2);
    const std::string_view half = clock.substr(5);
    if (!h || !m || *h < 1 || *h > 12 || !(SameText(half, "AM") || SameText(half, "PM"))) return std::nullopt;
    // The remainder maps 12 to 0 before the afternoon is added: 12AM gives 0, 12PM gives 12 and
    // 1PM gives 13.
    e.time.hour = *h % 12 + (SameText(half, "PM") ? 12 : 0);
    e.time.minute = *m;
    if (!ValidTime(e.time)) return std::nullopt;
    e.hasTime = true;
    if (w[2].text == "<DIR>") {
        e.folder = true;
    } else {
        const auto size = SizeText(w[2].text);
        if (!size) return std::nullopt;
        e.hasSize = true;
        e.size = *size;
    }
    // The name: after the blanks that follow the size or <DIR>.
    std::size_t at = w[2].at + w[2].text.size();
    while (at < line.size() && line[at] == ' ') ++at;
    const std::string_view name = line.substr(at);
    if (Skipped(name)) return std::nullopt;
    e.name = std::string(name);
    return e;
}

}  // namespace

std::optional<FtpListEntry> ParseMlsdLine(std::string_view line)
{
    line = TrimLineEnd(line);
    // The facts end at the first blank; the name is all after it.
    const auto blank = line.find(' ');
    // Cutting at the first blank only keeps later blanks in the name.
    if (blank == std::string_view::npos || blank + 1 >= line.size()) return std::nullopt;
    const std::string_view facts = line.substr(0, blank);
    const std::string_view name = line.substr(blank + 1);
    FtpListEntry e;
    bool typed = false;
    for (std::size_t at = 0; at < facts.size();) {
        std::size_t end = facts.find(';', at);
        if (end == std::string_view::npos) end = facts.size();
        const std::string_view fact = facts.substr(at, end - at);
        at = end + 1;
        const auto eq = fact.find('=');
        if (eq == std::string_view::npos) continue;
        // Split at the first equals sign, so "type=OS.unix=slink:/target" has the key "type" and
        // keeps the rest whole as its value.
        const std::string_view key = fact.substr(0, eq), value = fact.substr(eq + 1);
        if (SameText(key, "type")) {
            typed = true;
            if (SameText(value, "cdir") || SameText(value, "pdir")) return std::nullopt;
            e.folder = SameText(value, "dir");
            // "type=OS.unix=slink:/target": the value holds an equals sign.
            e.link = SameText(value.substr(0, 13), "OS.unix=slink") || SameText(value.substr(0, 15), "OS.unix=symlink");
        } else if (SameText(key, "size") || SameText(key, "sizd")) {
            // An unreadable size costs only the size: the entry is still returned, with hasSize
            // false.
            if (const auto n = SizeText(value)) {
                e.hasSize = true;
                e.size = *n;
            }
        } else if (SameText(key, "modify") && value.size() >= 14) {
            const std::string_view v = value;
            const auto y = Small(v.substr(0, 4), 4), mo = Small(v.substr(4, 2), 2), d = Small(v.substr(6, 2), 2),
                       h = Small(v.substr(8, 2), 2), mi = Small(v.substr(10, 2), 2), s = Small(v.substr(12, 2), 2);
            // A fraction must be a dot and a number, as in "20270104100000.123"; it is checked but
            // dropped, as FtpTime stops at seconds.
            const bool fraction = v.size() == 14 || (v[14] == '.' && SizeText(v.substr(15)));
            if (y && mo && d && h && mi && s && fraction) {
                e.time = {*y, *mo, *d, *h, *mi, *s};
                e.hasTime = ValidTime(e.time);
                // Clears the fields so that an out-of-range date is not left behind in an entry
                // marked as having no time.
                if (!e.hasTime) e.time = {};
            }
        }
    }
    // A type fact is required, which turns away text that merely contains a blank.
    if (!typed || Skipped(name)) return std::nullopt;
    e.name = std::string(name);
    return e;
}

// A leading digit can only be a DOS date, since Unix lines open with a kind letter; "total 12"
// goes to UnixLine and fails on its "t".
std::optional<FtpListEntry> ParseListLine(std::string_view line, const FtpTime& today)
{
    line = TrimLineEnd(line);
    if (line.empty()) return std::nullopt;
    if (line[0] >= '0' && line[0] <= '9') return DosLine(line);
    return UnixLine(line, today);
}

}  // namespace molvane::internet
