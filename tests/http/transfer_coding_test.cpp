// The transfer-coding decoder alone, compiled in: bodies fed in pieces of
// every size and read into rooms of every size come out whole, through
// every layer; bodies that are not what they announce fail, a layered bomb
// early.
#include "internet/transfer_coding.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using molvane::internet::TransferDecoding;
using Result = TransferDecoding::Result;

constexpr int kGzip = MAX_WBITS + 16;
constexpr int kZlib = MAX_WBITS;
constexpr int kRaw = -MAX_WBITS;

std::string Compress(const std::string& data, int windowBits)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Text that compresses somewhat, as files do.
std::string Text(std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; s.size() < n; ++i)
        s += "line " + std::to_string(i * i % 977) + " of the file\n";
    s.resize(n);
    return s;
}

struct Outcome {
    bool whole;  // no fault, and every layer ended
    std::string body;
};

// The request's loop: decode into the room; when short of it, give the
// decoder the next piece of the body, until the body is all given.
Outcome Decoded(const char* codings, const std::string& coded, std::size_t piece, std::size_t room)
{
    TransferDecoding d;
    d.Start(codings);
    EXPECT_TRUE(d.active()) << codings;
    std::vector<char> out;
    std::size_t fed = 0;
    while (true) {
        const Result r = d.Decode(out, room);
        if (r == Result::Invalid) return {false, std::string(out.begin(), out.end())};
        if (r == Result::Full) continue;
        EXPECT_EQ(d.held(), 0u) << codings;
        if (fed == coded.size()) return {d.Complete(), std::string(out.begin(), out.end())};
        const std::size_t n = std::min(piece, coded.size() - fed);
        d.Feed(coded.data() + fed, n);
        fed += n;
    }
}

TEST(TransferCoding, LayersAreUndoneWhateverThePiecesAndRooms)
{
    const std::string text = Text(20000);
    const std::string raw = Compress(text, kRaw);
    const struct {
        const char* codings;
        std::string coded;
    } cases[] = {
        {"gzip, chunked", Compress(text, kGzip)},
        {"X-GZIP", Compress(text, kGzip)},
        {"deflate", Compress(text, kZlib)},
        {"deflate", raw},
        // Raw deflate with the checksum some servers append.
        {"deflate", raw + "\x01\x02\x03\x04"},
        {"gzip, deflate", Compress(Compress(text, kGzip), kZlib)},
        {"deflate, identity, gzip, gzip", Compress(Compress(Compress(text, kRaw), kGzip), kGzip)},
    };
    for (const auto& c : cases) {
        for (const std::size_t piece :
             {std::size_t{1}, std::size_t{7}, std::size_t{4096}, c.coded.size()}) {
            for (const std::size_t room : {std::size_t{1}, std::size_t{5}, std::size_t{65536}}) {
                const Outcome o = Decoded(c.codings, c.coded, piece, room);
                EXPECT_TRUE(o.whole) << c.codings << ", pieces of " << piece << ", room " << room;
                EXPECT_TRUE(o.body == text) << c.codings << ", pieces of " << piece << ", room " << room
                                            << ": " << o.body.size() << " bytes";
            }
        }
    }
}

TEST(TransferCoding, BodiesThatAreNotWhatTheyAnnounceFail)
{
    const std::string text = Text(20000);
    const std::string gz = Compress(text, kGzip);
    const struct {
        const char* name;
        const char* codings;
        std::string coded;
    } cases[] = {
        {"no gzip stream", "gzip", text},
        {"cut short", "gzip", gz.substr(0, gz.size() - 1)},
        {"a byte after the end", "gzip", gz + "x"},
        {"a second member", "gzip", gz + gz},
        {"more than a checksum after raw deflate", "deflate", Compress(text, kRaw) + "12345"},
        {"an inner layer cut short", "gzip, gzip", Compress(gz.substr(0, gz.size() - 3), kGzip)},
        {"bytes after an inner layer", "gzip, gzip", Compress(gz + "x", kGzip)},
        {"a coding not known", "gzip, br", gz},
        {"four layers", "gzip, gzip, gzip, gzip", gz},
    };
    for (const auto& c : cases) {
        for (const std::size_t piece : {std::size_t{3}, c.coded.size()}) {
            const Outcome o = Decoded(c.codings, c.coded, piece, 4096);
            EXPECT_FALSE(o.whole) << c.name << ", pieces of " << piece;
        }
    }
}

TEST(TransferCoding, NoBodyIsAnEmptyBody)
{
    const Outcome o = Decoded("gzip", "", 1, 4096);
    EXPECT_TRUE(o.whole);
    EXPECT_EQ(o.body, "");
    TransferDecoding d;
    d.Start("chunked");
    EXPECT_FALSE(d.active()) << "chunked alone is libcurl's to undo";
}

// As compressible as deflate makes it, a body passes; two layers that
// inflate past deflate's own ceiling fail before much is put out.
TEST(TransferCoding, ExpansionPastDeflatesCeilingFails)
{
    const std::string zeros(8 << 20, '\0');
    const std::string one = Compress(zeros, kGzip);
    Outcome o = Decoded("gzip", one, 16384, 65536);
    EXPECT_TRUE(o.whole);
    EXPECT_TRUE(o.body == zeros) << o.body.size() << " bytes";

    const std::string two = Compress(one, kGzip);
    o = Decoded("gzip, gzip", two, 16384, 65536);
    EXPECT_FALSE(o.whole);
    EXPECT_LE(o.body.size(),
              TransferDecoding::kMaxExpansion * two.size() + TransferDecoding::kExpansionStart + 1)
        << two.size() << " bytes in";
}

}  // namespace
