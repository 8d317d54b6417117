// A WebDAV server's 207 multistatus answer to PROPFIND, read as it arrives:
// bytes cut anywhere go in, and each <response> comes out as one entry the
// moment its end tag is read, so a folder of any size is never held whole.
// Plain bytes in, plain entries out; the caller does the I/O.
//
// Only elements of the namespace "DAV:" count, whatever prefix the server
// gives it. Of a response, the first <href>, its own <status> and the
// properties of its 2xx <propstat> blocks are kept: getcontentlength,
// getlastmodified, getetag, getcontenttype and whether resourcetype holds a
// <collection/>. A document with a DOCTYPE is refused (no entity of a
// server's is ever expanded).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace molvane::internet {

struct DavEntry {
    std::string href;          // as the server wrote it, entities decoded
    int status = 0;            // the response's own <status>, else its 2xx propstat's; 0 if none
    bool collection = false;   // resourcetype holds a collection
    bool hasLength = false;    // getcontentlength was a decimal number
    unsigned long long length = 0;
    std::string lastModified;  // getlastmodified as written (an HTTP date)
    std::string etag;          // getetag as written, quotes included
    std::string contentType;
};

class MultistatusReader {
public:
    // One element's text longer than this fails the document: a server
    // cannot make us hold more for one property.
    static constexpr std::size_t kMaxText = 64 * 1024;
    // The parser holds what is open and what it has not finished reading: a
    // document nested deeper than this, or one piece of markup (a tag, a
    // comment) longer than kMaxToken, fails, so that a server cannot make us
    // hold fifty times what it sends (57 MB of "<x>" held 2.8 GB).
    static constexpr std::size_t kMaxDepth = 64;
    static constexpr std::size_t kMaxToken = 1024 * 1024;

    using EntryHandler = std::function<void(DavEntry&& entry)>;
    explicit MultistatusReader(EntryHandler onEntry);
    ~MultistatusReader();
    MultistatusReader(const MultistatusReader&) = delete;
    MultistatusReader& operator=(const MultistatusReader&) = delete;

    // The next bytes of the body; `last` once it has ended. False when the
    // document is not a well-formed multistatus (or memory ran out), and
    // from then on; Fault() then says why.
    bool Feed(std::string_view bytes, bool last);
    const std::string& Fault() const { return m_fault; }
    // The whole document has been read and was a multistatus.
    bool Complete() const { return m_complete; }

    struct State;

private:
    std::unique_ptr<State> m_state;
    std::string m_fault;
    bool m_complete = false;
};

// The status code of an HTTP status line ("HTTP/1.1 404 Not Found"), or 0.
int StatusOfLine(std::string_view line);

}  // namespace molvane::internet
