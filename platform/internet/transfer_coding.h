// A body's transfer codings (gzip, deflate) undone as the body is read.
// libcurl takes the chunked framing off and hands the coded bytes over as
// they come; each coding is inflated here in turn, the outermost first, each
// through a buffer of fixed size, and the reader's buffer is filled only as
// far as it asks. What a body inflates to never changes what is held: a
// few buffers and each layer's window.
//
// A body that cannot be what it announces fails: a coding other than gzip
// and deflate, more than kMaxLayers of them, bytes that are no such stream,
// a stream cut short, bytes after its end, or a layer that puts out more
// than kMaxExpansion bytes for each byte received (deflate itself cannot:
// only a layered bomb does).
#pragma once

#include <zlib.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace molvane::internet {

class TransferDecoding {
public:
    static constexpr std::size_t kMaxLayers = 3;
    // A deflate stream puts out at most 258 bytes for every two bits: 1032
    // for each byte taken in. A little more is allowed at the start, where
    // headers and the first blocks are counted with few bytes in.
    static constexpr unsigned long long kMaxExpansion = 1032;
    static constexpr unsigned long long kExpansionStart = 64 * 1024;
    // The buffer between two layers.
    static constexpr std::size_t kLayerBuffer = 32 * 1024;

    enum class Result {
        Full,     // the room asked for is filled; more may follow
        Hungry,   // more coded bytes are needed
        Ended,    // every layer has ended
        Invalid,  // the body is not in the codings it announces
    };

    TransferDecoding();
    ~TransferDecoding();
    TransferDecoding(const TransferDecoding&) = delete;
    TransferDecoding& operator=(const TransferDecoding&) = delete;

    // No codings: the body is passed as it comes.
    void Reset();
    // The codings of a Transfer-Encoding value, in the order they were
    // applied ("gzip, chunked"); chunked, which libcurl undoes, and identity
    // are left out. A value naming no other coding leaves the body as it is.
    void Start(std::string_view codings);
    bool active() const { return m_active; }

    // Coded bytes, after those held; may throw std::bad_alloc.
    void Feed(const char* data, std::size_t size);
    // Coded bytes received and not yet inflated.
    std::size_t held() const { return m_input.size() - m_inputHead; }
    // Appends up to `room` decoded bytes to `out`; may throw
    // std::bad_alloc, and then appends nothing (the body cannot go on).
    Result Decode(std::vector<char>& out, std::size_t room);
    // Once the last coded byte is in: the body was whole (every layer
    // ended, or no byte came at all).
    bool Complete() const;

private:
    enum class Kind { Gzip, Deflate };
    enum class State { Sniffing, Inflating, Ended };
    struct Layer {
        Kind kind = Kind::Gzip;
        State state = State::Inflating;
        z_stream z{};
        bool zlibReady = false;
        // deflate: the two bytes that say whether a zlib header leads.
        unsigned char lead[2] = {};
        std::size_t leadSize = 0;
        std::size_t leadUsed = 0;
        // Raw deflate may be followed by a checksum no header announced.
        std::size_t trailerAllowed = 0;
        unsigned long long produced = 0;
        // What this layer put out, for the next one (all but the last).
        std::unique_ptr<unsigned char[]> out;
        std::size_t outHead = 0;
        std::size_t outEnd = 0;
    };
    struct Span {
        const unsigned char* data;
        std::size_t size;
    };

    void EndLayers();
    // May throw std::bad_alloc, as may BeginDeflate.
    void AddLayer(Kind kind, bool feedsAnother);
    void BeginDeflate(Layer& layer);
    // Layer i's input: a deflate layer's lead bytes first, then the
    // received bytes (the first layer) or the layer before's output.
    Span Input(std::size_t i) const;
    void Consume(std::size_t i, std::size_t n);
    // Up to `room` bytes of layer i's output into `to`.
    std::size_t Pull(std::size_t i, unsigned char* to, std::size_t room);

    bool m_active = false;
    bool m_invalid = false;
    // The outermost (last applied) first. In place: a z_stream may not move.
    std::array<Layer, kMaxLayers> m_layers;
    std::size_t m_count = 0;
    std::vector<char> m_input;
    std::size_t m_inputHead = 0;
    unsigned long long m_received = 0;  // coded bytes taken by the first layer
};

}  // namespace molvane::internet
