// The folder-listing reader in process: any line, as MLSD and as LIST, must
// give an entry within its rules or none, and the same with a line break
// after it. The first byte picks "today" for LIST's dates without a year.
#include <string>
#include <string_view>

#include "common.h"
#include "internet/ftp_list.h"

namespace {

using molvane::internet::FtpListEntry;
using molvane::internet::FtpTime;

void CheckEntry(const std::optional<FtpListEntry>& e)
{
    if (!e) return;
    fuzz::Check(!e->name.empty() && e->name != "." && e->name != "..", "an entry without a name of its own");
    fuzz::Check(e->hasSize || e->size == 0, "a size without one");
    if (e->hasTime) {
        const FtpTime& t = e->time;
        fuzz::Check(t.year >= 1900 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
                        t.day <= 31 && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 &&
                        t.second >= 0 && t.second <= 60,
                    "a time out of range");
    }
}

bool Same(const std::optional<FtpListEntry>& a, const std::optional<FtpListEntry>& b)
{
    if (!a || !b) return a.has_value() == b.has_value();
    const FtpTime &x = a->time, &y = b->time;
    return a->name == b->name && a->folder == b->folder && a->link == b->link && a->hasSize == b->hasSize &&
           a->size == b->size && a->hasTime == b->hasTime && x.year == y.year && x.month == y.month &&
           x.day == y.day && x.hour == y.hour && x.minute == y.minute && x.second == y.second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const FtpTime today{2000 + data[0] % 50, 1 + data[0] % 12, 1 + data[0] % 28, 12, 0, 0};
    const std::string line(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto mlsd = molvane::internet::ParseMlsdLine(line);
    const auto list = molvane::internet::ParseListLine(line, today);
    CheckEntry(mlsd);
    CheckEntry(list);
    fuzz::Check(Same(mlsd, molvane::internet::ParseMlsdLine(line + "\r\n")), "MLSD: a line break changes the entry");
    fuzz::Check(Same(list, molvane::internet::ParseListLine(line + "\r\n", today)),
                "LIST: a line break changes the entry");
    return 0;
}
