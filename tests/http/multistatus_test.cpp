// The multistatus reader on its own: documents as servers write them (any
// prefix for DAV:, properties a server could not give, entities), hostile
// ones, and bytes fed cut anywhere.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internet/multistatus.h"

using molvane::internet::DavEntry;
using molvane::internet::MultistatusReader;
using molvane::internet::StatusOfLine;

namespace {

// Drives MultistatusReader with documents held in strings and checks the entries it hands to its
// callback, its verdict and its fault text. Most tests go through Read, which feeds a document
// whole or in pieces, marks the end and gathers everything into an Outcome. The streaming test
// calls the reader directly, because it has to look between one Feed and the next. StatusOfLine,
// which turns a status line into a number, is tested apart at the end.
struct Outcome {
    std::vector<DavEntry> entries;
    // True only if every Feed accepted its bytes, the closing one included, and the reader then
    // called the document complete.
    bool ok = false;
    std::string fault;
};

// Feeds `doc` in pieces of `piece` bytes (0: at once).
Outcome Read(const std::string& doc, std::size_t piece = 0)
{
    Outcome o;
    // The callback moves each entry into `o`, which is declared before the reader and so outlives
    // it.
    MultistatusReader r([&](DavEntry&& e) { o.entries.push_back(std::move(e)); });
    // One more than the size makes the loop run once for a whole document, and keeps the step
    // above zero even for an empty one.
    if (piece == 0) piece = doc.size() + 1;
    bool ok = true;
    // Stops at the first refused piece, so the fault read below belongs to that piece. substr
    // shortens the last piece: 10 bytes in pieces of 7 go in as 7 and 3.
    for (std::size_t at = 0; ok && at < doc.size(); at += piece) ok = r.Feed(std::string_view(doc).substr(at, piece), false);
    // The end is announced by an empty last piece. An empty document gets no other call, so its
    // "malformed XML: " fault has to come from here.
    if (ok) ok = r.Feed({}, true);
    o.ok = ok && r.Complete();
    o.fault = r.Fault();
    return o;
}

// Apache's answer to PROPFIND Depth 1 on a folder with one file.
const std::string kApache = R"(<?xml version="1.0" encoding="utf-8"?>
<D:multistatus xmlns:D="DAV:" xmlns:ns0="DAV:">
<D:response xmlns:lp1="DAV:" xmlns:lp2="http://apache.org/dav/props/">
<D:href>/dav/folder/</D:href>
<D:propstat>
<D:prop>
<lp1:resourcetype><D:collection/></lp1:resourcetype>
<lp1:getlastmodified>Mon, 04 Jan 2027 10:00:00 GMT</lp1:getlastmodified>
<lp1:getetag>"1000-5e1"</lp1:getetag>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
<D:response xmlns:lp1="DAV:" xmlns:lp2="http://apache.org/dav/props/">
<D:href>/dav/folder/a%20b&amp;c.txt</D:href>
<D:propstat>
<D:prop>
<lp1:resourcetype/>
<lp1:getcontentlength>12345678901</lp1:getcontentlength>
<lp1:getlastmodified>Sun, 03 Jan 2027 09:08:07 GMT</lp1:getlastmodified>
<lp1:getetag>"2dfdc1c35-5e2"</lp1:getetag>
<D:getcontenttype>text/plain</D:getcontenttype>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
</D:multistatus>
)";

// One listing is checked field by field, then small documents with one response each go through a
// table that isolates one reading rule per row.
TEST(Multistatus, EntriesAsServersWriteThem)
{
    const Outcome apache = Read(kApache);
    ASSERT_TRUE(apache.ok) << apache.fault;
    // An ASSERT, since the lines below index both entries.
    ASSERT_EQ(apache.entries.size(), 2u);
    const DavEntry& folder = apache.entries[0];
    EXPECT_EQ(folder.href, "/dav/folder/");
    EXPECT_EQ(folder.status, 200);
    EXPECT_TRUE(folder.collection);
    // The folder's response carries no getcontentlength, and that must stay distinguishable from a
    // length of 0.
    EXPECT_FALSE(folder.hasLength);
    // The date is handed over as the server's text, not parsed.
    EXPECT_EQ(folder.lastModified, "Mon, 04 Jan 2027 10:00:00 GMT");
    const DavEntry& file = apache.entries[1];
    EXPECT_EQ(file.href, "/dav/folder/a%20b&c.txt") << "entities decoded, escapes kept";
    EXPECT_FALSE(file.collection);
    EXPECT_TRUE(file.hasLength);
    EXPECT_EQ(file.length, 12345678901ull) << "beyond 32 bits";
    EXPECT_EQ(file.etag, "\"2dfdc1c35-5e2\"");
    EXPECT_EQ(file.contentType, "text/plain");

    // Another prefix, or none: the namespace is what counts.
    const struct {
        const char* name;
        std::string doc;
        std::string href;
        bool collection;
        // Taken from a propstat or from the response itself. In the row with two propstats the 404
        // one costs its own property, the length 99, but the entry's status stays 200.
        int status;
        bool hasLength;
        // Expected to be 0 whenever hasLength is false, so a refused value must not leak through.
        // 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold.
        unsigned long long length;
    } cases[] = {
        {"default namespace",
         R"(<multistatus xmlns="DAV:"><response><href>/x</href><propstat><prop><getcontentlength>7</getcontentlength>)"
         R"(</prop><status>HTTP/1.1 200 OK</status></propstat></response></multistatus>)",
         "/x", false, 200, true, 7},
        {"a property the server could not give is none",
         R"(<a:multistatus xmlns:a="DAV:"><a:response><a:href>/y/</a:href>)"
         R"(<a:propstat><a:prop><a:resourcetype><a:collection/></a:resourcetype></a:prop>)"
         R"(<a:status>HTTP/1.1 200 OK</a:status></a:propstat>)"
         R"(<a:propstat><a:prop><a:getcontentlength>99</a:getcontentlength></a:prop>)"
         R"(<a:status>HTTP/1.1 404 Not Found</a:status></a:propstat></a:response></a:multistatus>)",
         "/y/", true, 200, false, 0},
        {"the response's own status",
         R"(<d:multistatus xmlns:d="DAV:"><d:response><d:href>/gone</d:href>)"
         R"(<d:status>HTTP/1.1 404 Not Found</d:status></d:response></d:multistatus>)",
         "/gone", false, 404, false, 0},
        {"elements of another namespace are not DAV's",
         R"(<d:multistatus xmlns:d="DAV:" xmlns:o="urn:other"><d:response><d:href>/z</d:href><o:href>/no</o:href>)"
         R"(<d:propstat><d:prop><o:getcontentlength>5</o:getcontentlength><o:resourcetype><d:collection/>)"
         R"(</o:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>)",
         "/z", false, 200, false, 0},
        {"a length that is no number is none",
         R"(<d:multistatus xmlns:d="DAV:"><d:response><d:href>/n</d:href><d:propstat><d:prop>)"
         R"(<d:getcontentlength>-5</d:getcontentlength></d:prop><d:status>HTTP/1.1 200 OK</d:status>)"
         R"(</d:propstat></d:response></d:multistatus>)",
         "/n", false, 200, false, 0},
        {"a length past a signed 64-bit size is none",
         R"(<d:multistatus xmlns:d="DAV:"><d:response><d:href>/h</d:href><d:propstat><d:prop>)"
         R"(<d:getcontentlength>9223372036854775808</d:getcontentlength></d:prop><d:status>HTTP/1.1 200 OK)"
         R"(</d:status></d:propstat></d:response></d:multistatus>)",
         "/h", false, 200, false, 0},
        {"the first href of a response counts",
         R"(<d:multistatus xmlns:d="DAV:"><d:response><d:href>/first</d:href><d:href>/second</d:href>)"
         R"(<d:status>HTTP/1.1 200 OK</d:status></d:response></d:multistatus>)",
         "/first", false, 200, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = Read(c.doc);
        ASSERT_TRUE(o.ok) << o.fault;
        // Exactly one entry: the checks below read index 0, and a second href in a response must
        // not produce a second entry.
        ASSERT_EQ(o.entries.size(), 1u);
        EXPECT_EQ(o.entries[0].href, c.href);
        EXPECT_EQ(o.entries[0].collection, c.collection);
        EXPECT_EQ(o.entries[0].status, c.status);
        EXPECT_EQ(o.entries[0].hasLength, c.hasLength);
        EXPECT_EQ(o.entries[0].length, c.length);
    }
}

// Joins `n` copies of `s`; zero or less gives an empty string. The nesting case uses it to open
// 100 elements that are never closed.
std::string Repeated(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Each document must fail with its own reason, both in one piece and cut up, so the verdict cannot
// depend on where the bytes were split.
TEST(Multistatus, HostileDocumentsFailWithAReason)
{
    // Entities built on entities: c is 8 times b, b is 10 times a, and a is 10 letters, so the one
    // reference in the href would grow to 800 characters. The expected fault names the DOCTYPE,
    // not the text that would come out of it.
    const std::string laughs = R"(<?xml version="1.0"?><!DOCTYPE m [<!ENTITY a "aaaaaaaaaa">)"
                               R"(<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;">]>)"
                               R"(<d:multistatus xmlns:d="DAV:"><d:response><d:href>&c;</d:href></d:response></d:multistatus>)";
    const struct {
        const char* name;
        std::string doc;
        // Only this much is compared, so whatever follows "malformed XML: " may vary. The cases
        // for overlong text and markup use one character more than the reader's own constants, and
        // so follow those limits if they change.
        std::string fault;  // its beginning
    } cases[] = {
        {"no XML", "<html><body>Method Not Allowed</body></html>", "the answer is not a multistatus"},
        {"another root", R"(<d:error xmlns:d="DAV:"/>)", "the answer is not a multistatus"},
        {"a multistatus outside DAV:", R"(<multistatus><response><href>/x</href></response></multistatus>)",
         "the answer is not a multistatus"},
        {"empty", "", "malformed XML: "},
        {"cut short", kApache.substr(0, kApache.size() / 2), "malformed XML: "},
        {"bad nesting", R"(<d:multistatus xmlns:d="DAV:"><d:response></d:multistatus>)", "malformed XML: "},
        {"entities declared", laughs, "the answer declares a DOCTYPE"},
        {"a response without href", R"(<d:multistatus xmlns:d="DAV:"><d:response/></d:multistatus>)",
         "a response has no href"},
        {"an endless href",
         R"(<d:multistatus xmlns:d="DAV:"><d:response><d:href>)" + std::string(MultistatusReader::kMaxText + 1, 'x') +
             "</d:href></d:response></d:multistatus>",
         "an element's text is too long"},
        {"junk after the root", R"(<d:multistatus xmlns:d="DAV:"/><x/>)", "malformed XML: "},
        // What the parser would hold open: elements in elements, a tag that
        // does not end.
        {"nested without end", R"(<d:multistatus xmlns:d="DAV:"><d:response>)" + Repeated("<x>", 100),
         "the answer nests too deep"},
        {"a tag without end",
         R"(<d:multistatus xmlns:d="DAV:"><d:response a=")" + std::string(MultistatusReader::kMaxToken + 1, 'x'),
         "a piece of markup is too long"},
        {"a comment without end",
         R"(<d:multistatus xmlns:d="DAV:"><!--)" + std::string(MultistatusReader::kMaxToken + 1, 'x'),
         "a piece of markup is too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Long documents in pieces as a network gives them: the parser
        // looks at an unfinished piece of markup again with each.
        const std::size_t small = c.doc.size() > 65536 ? 4096 : 7;
        // Size 0 is Read's sign for feeding the document at once.
        for (std::size_t piece : {std::size_t{0}, small}) {
            const Outcome o = Read(c.doc, piece);
            EXPECT_FALSE(o.ok);
            // If the fault is shorter than expected, substr returns what there is and the
            // comparison fails without throwing. The full text is printed on failure.
            EXPECT_EQ(o.fault.substr(0, c.fault.size()), c.fault) << o.fault;
        }
    }
}

// Bytes cut anywhere give the same entries, and each entry comes out as soon
// as its response has ended: a long listing is never held whole.
TEST(Multistatus, StreamedEntryByEntry)
{
    // The uncut reading is the reference; its own values are checked in EntriesAsServersWriteThem.
    const Outcome whole = Read(kApache);
    // Pieces of one byte put a cut inside every tag name, entity and value; 64 leaves some of them
    // whole.
    for (std::size_t piece : {1, 2, 3, 64}) {
        const Outcome cut = Read(kApache, piece);
        ASSERT_TRUE(cut.ok) << piece;
        // Must hold before the loop, which uses one index for both lists.
        ASSERT_EQ(cut.entries.size(), whole.entries.size());
        for (std::size_t i = 0; i < cut.entries.size(); ++i) {
            EXPECT_EQ(cut.entries[i].href, whole.entries[i].href);
            EXPECT_EQ(cut.entries[i].etag, whole.entries[i].etag);
            EXPECT_EQ(cut.entries[i].lastModified, whole.entries[i].lastModified);
        }
    }

    // Both the count of entries so far and the number the next href must carry, so a lost,
    // repeated or reordered entry shows up at once.
    std::size_t seen = 0;
    MultistatusReader r([&](DavEntry&& e) {
        EXPECT_EQ(e.href, "/big/" + std::to_string(seen));
        ++seen;
    });
    // The root stays open across all the calls below; `false` says that more bytes will come.
    ASSERT_TRUE(r.Feed(R"(<d:multistatus xmlns:d="DAV:">)", false));
    for (int i = 0; i < 10000; ++i) {
        const std::string response = "<d:response><d:href>/big/" + std::to_string(i) +
                                     "</d:href><d:status>HTTP/1.1 200 OK</d:status></d:response>";
        ASSERT_TRUE(r.Feed(response, false));
        // After response 0 is fed, `seen` must already be 1. A reader that held an entry back
        // until the next response began would fail in the first round.
        ASSERT_EQ(seen, static_cast<std::size_t>(i + 1)) << "handed over at its end tag";
    }
    // Here the last bytes and the end mark arrive in one call, while Read sends the mark alone.
    ASSERT_TRUE(r.Feed("</d:multistatus>", true));
    EXPECT_TRUE(r.Complete());
    // Comes after the Complete check, so the refused call cannot affect that result.
    EXPECT_FALSE(r.Feed("more", false)) << "nothing follows the document";
}

// A status counts only as exactly three digits after the protocol and a space: 20 and 2000 both
// give 0, and so does 099, which has three digits but starts with a zero. Extra spaces before the
// number and a missing reason phrase are accepted.
TEST(Multistatus, StatusLines)
{
    const struct {
        const char* line;
        // 0 stands for a line without a usable status.
        int status;
    } cases[] = {
        {"HTTP/1.1 200 OK", 200},  {"HTTP/1.1 404 Not Found", 404}, {"HTTP/1.1 507", 507},
        {"HTTP/1.1  423 Locked", 423}, {"HTTP/1.1 20", 0},          {"HTTP/1.1 2000 OK", 0},
        {"HTTP/1.1 abc", 0},       {"200 OK", 0},                   {"", 0},
        {"HTTP/1.1 099 x", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(StatusOfLine(c.line), c.status) << c.line;
}

}  // namespace
