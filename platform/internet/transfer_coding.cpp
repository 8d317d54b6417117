// A body's transfer codings undone layer by layer (see transfer_coding.h).
#include "internet/transfer_coding.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "internet/http_response.h"

namespace molvane::internet {

namespace {

// zlib's window sizes: gzip's reader takes a zlib stream too, as libcurl's
// did; a negative size reads raw deflate.
constexpr int kGzipOrZlib = MAX_WBITS + 32;
constexpr int kZlib = MAX_WBITS;
constexpr int kRawDeflate = -MAX_WBITS;

// Whether two bytes open a zlib stream: deflate's method, a window zlib
// reads, and the check that makes the pair a multiple of 31.
bool ZlibHeader(unsigned char cmf, unsigned char flg)
{
    return (cmf & 0x0f) == Z_DEFLATED && (cmf >> 4) <= MAX_WBITS - 8 && (cmf * 256u + flg) % 31 == 0;
}

// zlib's memory through operator new, like the rest of the platform's.
voidpf Allocate(voidpf, uInt items, uInt size)
{
    return ::operator new(static_cast<std::size_t>(items) * size, std::nothrow);
}

void Free(voidpf, voidpf p) { ::operator delete(p); }

void Prepare(z_stream& z)
{
    z = z_stream{};
    z.zalloc = Allocate;
    z.zfree = Free;
}

}  // namespace

TransferDecoding::TransferDecoding() = default;

TransferDecoding::~TransferDecoding() { EndLayers(); }

void TransferDecoding::EndLayers()
{
    for (std::size_t i = 0; i < m_count; ++i) {
        Layer& l = m_layers[i];
        if (l.zlibReady) inflateEnd(&l.z);
        l.zlibReady = false;
    }
    m_count = 0;
}

void TransferDecoding::Reset()
{
    EndLayers();
    m_active = false;
    m_invalid = false;
    m_input.clear();
    m_inputHead = 0;
    m_received = 0;
}

void TransferDecoding::Start(std::string_view codings)
{
    Reset();
    Kind kinds[kMaxLayers];
    std::size_t count = 0;
    bool known = true;
    while (!codings.empty()) {
        const std::size_t comma = codings.find(',');
        const std::string name = Trim(codings.substr(0, comma));
        codings = comma == std::string_view::npos ? std::string_view() : codings.substr(comma + 1);
        if (name.empty() || SameNameBlind(name, "chunked") || SameNameBlind(name, "identity")) continue;
        if (count == kMaxLayers) {
            known = false;
            break;
        }
        if (SameNameBlind(name, "gzip") || SameNameBlind(name, "x-gzip")) {
            kinds[count++] = Kind::Gzip;
        } else if (SameNameBlind(name, "deflate")) {
            kinds[count++] = Kind::Deflate;
        } else {
            known = false;
            break;
        }
    }
    if (!known) {
        m_active = true;
        m_invalid = true;
        return;
    }
    // The coding applied last is undone first.
    for (std::size_t i = 0; i < count; ++i) AddLayer(kinds[count - 1 - i], i + 1 < count);
    m_active = count > 0;
}

void TransferDecoding::AddLayer(Kind kind, bool feedsAnother)
{
    Layer& l = m_layers[m_count];
    l.kind = kind;
    l.state = kind == Kind::Gzip ? State::Inflating : State::Sniffing;
    Prepare(l.z);
    l.leadSize = l.leadUsed = 0;
    l.trailerAllowed = 0;
    l.produced = 0;
    l.outHead = l.outEnd = 0;
    if (feedsAnother && !l.out) l.out.reset(new unsigned char[kLayerBuffer]);
    if (kind == Kind::Gzip) {
        if (inflateInit2(&l.z, kGzipOrZlib) != Z_OK) throw std::bad_alloc();
        l.zlibReady = true;
    }
    ++m_count;
}

void TransferDecoding::BeginDeflate(Layer& l)
{
    // A zlib header where one stands; raw deflate otherwise, as some servers
    // send it, with room for the checksum they may append.
    const bool zlib = ZlibHeader(l.lead[0], l.lead[1]);
    if (inflateInit2(&l.z, zlib ? kZlib : kRawDeflate) != Z_OK) throw std::bad_alloc();
    l.zlibReady = true;
    l.trailerAllowed = zlib ? 0 : 4;
    l.state = State::Inflating;
}

void TransferDecoding::Feed(const char* data, std::size_t size)
{
    if (m_inputHead == m_input.size()) {
        m_input.clear();
        m_inputHead = 0;
    } else if (m_inputHead > 0) {
        m_input.erase(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(m_inputHead));
        m_inputHead = 0;
    }
    m_input.insert(m_input.end(), data, data + size);
}

TransferDecoding::Span TransferDecoding::Input(std::size_t i) const
{
    const Layer& l = m_layers[i];
    if (l.state == State::Inflating && l.leadUsed < l.leadSize)
        return {l.lead + l.leadUsed, l.leadSize - l.leadUsed};
    if (i == 0) return {reinterpret_cast<const unsigned char*>(m_input.data()) + m_inputHead, held()};
    const Layer& up = m_layers[i - 1];
    return {up.out.get() + up.outHead, up.outEnd - up.outHead};
}

void TransferDecoding::Consume(std::size_t i, std::size_t n)
{
    Layer& l = m_layers[i];
    if (l.state == State::Inflating && l.leadUsed < l.leadSize) {
        l.leadUsed += n;
    } else if (i == 0) {
        m_inputHead += n;
        m_received += n;
    } else {
        m_layers[i - 1].outHead += n;
    }
}

std::size_t TransferDecoding::Pull(std::size_t i, unsigned char* to, std::size_t room)
{
    Layer& l = m_layers[i];
    std::size_t got = 0;
    while (got < room && !m_invalid) {
        Span in = Input(i);
        if (in.size == 0 && i > 0) {
            // Also once this layer has ended: whatever the one before still
            // puts out is bytes after its end.
            Layer& up = m_layers[i - 1];
            up.outHead = 0;
            up.outEnd = Pull(i - 1, up.out.get(), kLayerBuffer);
            if (m_invalid) break;
            in = Input(i);
        }
        if (in.size == 0) break;
        if (l.state == State::Ended) {
            const std::size_t n = std::min(in.size, l.trailerAllowed);
            if (n == 0) {
                m_invalid = true;
                break;
            }
            l.trailerAllowed -= n;
            Consume(i, n);
            continue;
        }
        if (l.state == State::Sniffing) {
            const std::size_t n = std::min(in.size, sizeof l.lead - l.leadSize);
            std::memcpy(l.lead + l.leadSize, in.data, n);
            l.leadSize += n;
            Consume(i, n);
            if (l.leadSize == sizeof l.lead) BeginDeflate(l);
            continue;
        }
        const auto inSize = static_cast<uInt>(std::min<std::size_t>(in.size, UINT_MAX));
        // No more than one byte past the bound is put out, counting what
        // the first layer is about to take in.
        const unsigned long long reach =
            kMaxExpansion * (m_received + (i == 0 ? inSize : 0)) + kExpansionStart;
        const unsigned long long allowed = l.produced < reach ? reach - l.produced + 1 : 1;
        const auto outSize =
            static_cast<uInt>(std::min<unsigned long long>({room - got, allowed, UINT_MAX}));
        l.z.next_in = const_cast<Bytef*>(in.data);
        l.z.avail_in = inSize;
        l.z.next_out = to + got;
        l.z.avail_out = outSize;
        const int rc = inflate(&l.z, Z_NO_FLUSH);
        const std::size_t taken = inSize - l.z.avail_in;
        const std::size_t made = outSize - l.z.avail_out;
        Consume(i, taken);
        got += made;
        l.produced += made;
        if (l.produced > kMaxExpansion * m_received + kExpansionStart) {
            m_invalid = true;
            break;
        }
        if (rc == Z_STREAM_END) {
            l.state = State::Ended;
        } else if (rc == Z_BUF_ERROR || (rc == Z_OK && taken == 0 && made == 0)) {
            break;  // no progress without more input
        } else if (rc == Z_MEM_ERROR) {
            throw std::bad_alloc();  // a window, allocated when first needed
        } else if (rc != Z_OK) {
            m_invalid = true;  // not such a stream, or one that needs a dictionary
        }
    }
    return got;
}

TransferDecoding::Result TransferDecoding::Decode(std::vector<char>& out, std::size_t room)
{
    if (m_invalid) return Result::Invalid;
    const std::size_t start = out.size();
    out.resize(start + room);
    std::size_t got = 0;
    try {
        got = Pull(m_count - 1, reinterpret_cast<unsigned char*>(out.data() + start), room);
    } catch (const std::bad_alloc&) {
        out.resize(start);
        throw;
    }
    out.resize(start + got);
    if (m_invalid) return Result::Invalid;
    if (got == room) return Result::Full;
    for (std::size_t i = 0; i < m_count; ++i)
        if (m_layers[i].state != State::Ended) return Result::Hungry;
    return Result::Ended;
}

bool TransferDecoding::Complete() const
{
    if (m_invalid) return false;
    if (m_received == 0 && held() == 0) return true;
    for (std::size_t i = 0; i < m_count; ++i)
        if (m_layers[i].state != State::Ended) return false;
    return true;
}

}  // namespace molvane::internet
