// 15: listing a folder of 10,000 files as a whole command, beside curl
// fetching the same answer and a reader picking names and sizes out of it:
// xmllint for the WebDAV multistatus, a shell loop for the FTP listing.
#include "bench.h"

namespace molvane_bench {

namespace {

// The properties that `molvane List` asks for, so both sides get one answer.
constexpr char kPropfindBody[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/><D:getcontentlength/>"
    "<D:getlastmodified/><D:getetag/></D:prop></D:propfind>\n";

constexpr int kEntries = 10000;

// The lines a listing printed (its file holds one per entry).
long Lines(const std::string& file)
{
    const std::string text = ReadFile(file);
    return static_cast<long>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

void Bench::ListingBesideCurl()
{
    const std::string molvane = m_o.Need("molvane");
    const std::string body = Out("propfind.xml");
    {
        std::ofstream out(body, std::ios::binary);
        out << kPropfindBody;
    }
    std::string password = ReadFile(m_o.Need("ftp-password-file"));
    while (!password.empty() && password.back() == '\n') password.pop_back();
    struct Side {
        std::string what, curlNote;
        std::vector<std::string> ours, theirs;
    };
    const std::string dav = m_o.Need("list-dav"), ftp = m_o.Need("list-ftp");
    const std::string answer = Out("multistatus.xml");
    const std::vector<Side> sides = {
        // The answer kept in a file and read twice: xmllint takes ten times
        // as long for one union of both paths, two hundred times for a search
        // of every descendant ("//").
        {"WebDAV PROPFIND, Apache", " (curl -X PROPFIND, xmllint --xpath for names, for sizes)",
         {molvane, "List", dav},
         {"/bin/sh", "-c",
          m_curl + " -s -f -X PROPFIND -H 'Depth: 1' -H 'Content-Type: application/xml' --data-binary @" + body +
              " -o '" + answer + "' '" + dav + "' && xmllint --xpath '/*/*/*[local-name()=\"href\"]/text()' '" +
              answer + "' && xmllint --xpath '/*/*/*/*/*[local-name()=\"getcontentlength\"]/text()' '" + answer +
              "'"}},
        {"FTP LIST, vsftpd", " (curl piped into a shell loop)",
         {molvane, "List", ftp, m_o.Need("ftp-user"), password},
         {"/bin/sh", "-c",
          m_curl + " -s -f --netrc-file '" + m_o.Need("netrc") + "' '" + ftp +
              "' | while read -r mode links owner group size month day time name; do "
              "printf '%s\\t%s\\n' \"$name\" \"$size\"; done"}},
    };
    const std::string listed = Out("listed.txt"), scratch = Out("list-mem");
    for (const Side& s : sides) {
        std::vector<Sample> ours, theirs;
        std::vector<double> peakOurs, peakTheirs;
        for (int i = 0; i < m_runs; ++i) {
            InTurn(i, {[&] {
                           ours.push_back(Scaled(RunTimed(s.ours, "molvane List", Out("list.err")), 1e3));
                           peakOurs.push_back(PeakKiB(s.ours, listed, scratch, "molvane List") / 1024.0);
                           // The folder itself is not an entry.
                           if (Lines(listed) != kEntries)
                               throw std::runtime_error("molvane List printed " + std::to_string(Lines(listed)) +
                                                        " lines, not " + std::to_string(kEntries));
                       },
                       [&] {
                           theirs.push_back(Scaled(RunTimed(s.theirs, "curl", Out("list.err")), 1e3));
                           peakTheirs.push_back(PeakKiB(s.theirs, listed, scratch, "curl") / 1024.0);
                       }});
            Progress("run " + std::to_string(i + 1) + ": ours " + Fixed(ours.back().wall, 1) + " ms, " +
                     Fixed(peakOurs.back(), 1) + " MiB; curl " + Fixed(theirs.back().wall, 1) + " ms, " +
                     Fixed(peakTheirs.back(), 1) + " MiB");
        }
        Fresh({listed});
        AddTimeRow("15. molvane List of 10,000 files, " + s.what + ", whole process", ours, theirs, 1.00,
                   PerCallMs(), "ms", s.curlNote);
        const Stats a = Summarise(peakOurs), c = Summarise(peakTheirs);
        m_rows.push_back({"15. peak RSS, molvane List of 10,000 files, " + s.what, Cell(a, 1, "MiB"),
                          Cell(c, 1, "MiB") + " (the largest process of the pipeline)",
                          Fixed(a.median / c.median, 2), "≤ 1.00", Verdict(a.median <= c.median)});
    }
    Fresh({body, answer});
}

}  // namespace molvane_bench
