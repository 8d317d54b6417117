// The multistatus reader in process: any body, fed whole and in pieces of
// changing sizes, must give the same entries and the same verdict, each
// entry within the reader's bounds. The first byte sets the size of the
// pieces.
#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "internet/multistatus.h"

namespace {

using molvane::internet::DavEntry;
using molvane::internet::MultistatusReader;

struct Run {
    std::vector<DavEntry> entries;
    bool ok = false;
};

// Seed 0 hands the body over in one call already marked as the last. Other seeds cut it up and
// mark the end separately. The callback checks each entry's bounds as it arrives, so entries of a
// document that fails later are checked too.
Run Read(std::string_view body, unsigned seed)
{
    Run run;
    MultistatusReader r([&](DavEntry&& e) {
        const std::size_t cap = MultistatusReader::kMaxText;
        fuzz::Check(e.href.size() <= cap && e.etag.size() <= cap && e.lastModified.size() <= cap &&
                        e.contentType.size() <= cap,
                    "an entry's text over the cap");
        fuzz::Check(e.status == 0 || (e.status >= 100 && e.status <= 999), "status out of range");
        fuzz::Check(e.hasLength || e.length == 0, "a length without one");
        // Moved only after the checks, which read e's strings.
        run.entries.push_back(std::move(e));
    });
    bool ok = true;
    if (seed == 0) {
        ok = r.Feed(body, true);
    } else {
        for (std::size_t at = 0, i = 0; ok && at < body.size(); ++i) {
            // Seed 5 gives 32, 33, 34, then 32 bytes again. The last piece may reach past the end,
            // where substr shortens it.
            const std::size_t piece = (std::size_t{1} << (seed % 12)) + i % 3;
            ok = r.Feed(body.substr(at, piece), false);
            at += piece;
        }
        // An empty last piece marks the end; a reader that has already failed is fed no more.
        if (ok) ok = r.Feed({}, true);
    }
    fuzz::Check(ok == r.Complete(), "a document that failed is complete, or one that passed is not");
    fuzz::Check(ok == r.Fault().empty(), "a verdict without its reason");
    run.ok = ok;
    return run;
}

bool Same(const DavEntry& a, const DavEntry& b)
{
    return a.href == b.href && a.status == b.status && a.collection == b.collection &&
           a.hasLength == b.hasLength && a.length == b.length && a.lastModified == b.lastModified &&
           a.etag == b.etag && a.contentType == b.contentType;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    // Setting the low bit keeps the seed off 0, which would feed the body whole: a first byte of 4
    // becomes 5.
    const unsigned seed = data[0] | 1u;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Run whole = Read(body, 0);
    const Run cut = Read(body, seed);
    fuzz::Check(whole.ok == cut.ok, "whole and cut disagree on the verdict");
    // After a failure only the verdicts are compared, not the entries delivered before it.
    if (whole.ok) {
        fuzz::Check(whole.entries.size() == cut.entries.size(), "whole and cut disagree on the entries");
        for (std::size_t i = 0; i < whole.entries.size(); ++i)
            fuzz::Check(Same(whole.entries[i], cut.entries[i]), "whole and cut disagree on an entry");
    }
    return 0;
}
