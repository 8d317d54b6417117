// The multistatus reader over expat, with namespaces: expat hands element
// names over as "<namespace URI> <local name>", so "DAV: href" whatever the
// prefix was.
#include "internet/multistatus.h"
#include "internet/size_text.h"

#include <expat.h>

#include <new>
#include <vector>

namespace molvane::internet {

namespace {

// The namespace URI "DAV:" and the blank that the parser is created with as separator. The two
// must stay in step, or no element is recognised.
constexpr std::string_view kDav = "DAV: ";

// Where inside a response the reader is, by the DAV element it is in.
enum class Element { Other, Multistatus, Response, Href, Status, Propstat, Prop, Property, ResourceType };

enum class Property { None, Length, Modified, ETag, ContentType };

}  // namespace

// The parser's working state, driven by the expat callbacks below. Start classifies an element and
// pushes it on open, Text gathers characters while collecting is set, and End pops the element and
// files what was gathered. Properties go into props first, reach entry when their propstat closes
// with a good status, and entry goes to onEntry when its response closes.
struct MultistatusReader::State {
    XML_Parser parser = nullptr;
    EntryHandler onEntry;
    std::string fault;

    std::vector<Element> open;  // one per open element
    bool sawRoot = false;
    bool inResponse = false;
    DavEntry entry;
    bool hrefTaken = false;
    // The response's own status and the first good propstat status; 0 means none was read.
    int ownStatus = 0;

    // The propstat under way: its status decides whether its properties count.
    DavEntry props;
    bool propsCollection = false;
    int propstatStatus = 0;
    int okStatus = 0;

    Property property = Property::None;
    std::string text;
    bool collecting = false;
    // Where in the body the parser last reported something, and how much of
    // the body it has been given.
    unsigned long long reportedAt = 0;
    unsigned long long fed = 0;

    // Notes where the current event starts. Feed measures from here how far the parser has gone
    // without reporting anything.
    void Reported() { reportedAt = static_cast<unsigned long long>(XML_GetCurrentByteIndex(parser)); }

    void Fail(const char* why)
    {
        // The first reason wins. Stopping with XML_FALSE cannot be resumed, so XML_Parse returns
        // an error and Feed picks up this text.
        if (fault.empty()) fault = why;
        XML_StopParser(parser, XML_FALSE);
    }

    // Start calls this before its push and End after its pop, so both get the enclosing element.
    Element Parent() const { return open.empty() ? Element::Other : open.back(); }

    // Names outside the DAV namespace give an empty view, which equals none of the names compared
    // in Start. The view points into expat's string and is good only during the callback.
    static std::string_view Local(const XML_Char* name)
    {
        const std::string_view n(name);
        return n.substr(0, kDav.size()) == kDav ? n.substr(kDav.size()) : std::string_view();
    }

    void StartText()
    {
        text.clear();
        collecting = true;
    }

    // An element counts only under the right parent. An href inside some property has Property as
    // its parent, so it becomes Other and cannot replace the response's href. Except on failure,
    // each call pushes exactly one element, which End relies on.
    void Start(const XML_Char* name)
    {
        const std::string_view local = Local(name);
        const Element parent = Parent();
        Element e = Element::Other;
        // Checked before the push, so open never holds more than kMaxDepth elements.
        if (open.size() >= kMaxDepth) return Fail("the answer nests too deep");
        if (open.empty()) {
            if (local != "multistatus") return Fail("the answer is not a multistatus");
            sawRoot = true;
            e = Element::Multistatus;
        } else if (parent == Element::Multistatus && local == "response") {
            e = Element::Response;
            inResponse = true;
            entry = DavEntry{};
            hrefTaken = false;
            ownStatus = 0;
            okStatus = 0;
        } else if (parent == Element::Response && local == "href") {
            e = Element::Href;
            StartText();
        } else if ((parent == Element::Response || parent == Element::Propstat) && local == "status") {
            e = Element::Status;
            StartText();
        } else if (parent == Element::Response && local == "propstat") {
            e = Element::Propstat;
            // Each propstat starts empty, so values from a refused one cannot leak into the next.
            props = DavEntry{};
            propsCollection = false;
            propstatStatus = 0;
        } else if (parent == Element::Propstat && local == "prop") {
            e = Element::Prop;
        } else if (parent == Element::Prop) {
            e = Element::Property;
            property = local == "getcontentlength" ? Property::Length
                       : local == "getlastmodified" ? Property::Modified
                       : local == "getetag"         ? Property::ETag
                       : local == "getcontenttype"  ? Property::ContentType
                                                    : Property::None;
            // resourcetype carries its meaning in a child element, not in text, so it gets a kind
            // of its own that the collection branch looks for.
            if (local == "resourcetype") e = Element::ResourceType;
            if (property != Property::None) StartText();
        } else if (parent == Element::ResourceType && local == "collection") {
            propsCollection = true;
        }
        open.push_back(e);
    }

    void End()
    {
        // After a stop in the start handler, expat may still report the end of an empty element. A
        // wrong root such as <x/> was never pushed, so there is nothing to pop.
        if (open.empty()) return;
        const Element e = open.back();
        open.pop_back();
        const Element parent = Parent();
        switch (e) {
        case Element::Href:
            // Further hrefs in the same response are read but ignored.
            if (!hrefTaken) entry.href = text;
            hrefTaken = true;
            break;
        case Element::Status:
            if (parent == Element::Propstat) {
                propstatStatus = StatusOfLine(text);
            } else {
                ownStatus = StatusOfLine(text);
            }
            break;
        case Element::Property:
            switch (property) {
            case Property::Length: {
                // A length that SizeText gives no value for is left out; the entry then simply has
                // no length.
                if (const auto v = SizeText(text)) {
                    props.hasLength = true;
                    props.length = *v;
                }
                break;
            }
            case Property::Modified: props.lastModified = text; break;
            case Property::ETag: props.etag = text; break;
            case Property::ContentType: props.contentType = text; break;
            case Property::None: break;
            }
            property = Property::None;
            break;
        case Element::Propstat:
            // Properties the server could not give (404 in a propstat) are
            // no properties.
            if (propstatStatus >= 200 && propstatStatus <= 299) {
                // The values wait in props until now because the status may come after the prop
                // element. A propstat without a readable status has 0 and is dropped. Where
                // several good ones give the same property, the last non-empty value stays.
                if (props.hasLength) {
                    entry.hasLength = true;
                    entry.length = props.length;
                }
                if (!props.lastModified.empty()) entry.lastModified = std::move(props.lastModified);
                if (!props.etag.empty()) entry.etag = std::move(props.etag);
                if (!props.contentType.empty()) entry.contentType = std::move(props.contentType);
                entry.collection = entry.collection || propsCollection;
                if (!okStatus) okStatus = propstatStatus;
            }
            break;
        case Element::Response:
            inResponse = false;
            if (!hrefTaken) return Fail("a response has no href");
            // The response's own status goes first. A response whose only status is a 404 inside a
            // propstat ends up with 0, since okStatus takes only 200 to 299.
            entry.status = ownStatus ? ownStatus : okStatus;
            // Entries go out as each response closes, so the handler may already have received
            // some when a later part of the document makes Feed fail.
            onEntry(std::move(entry));
            entry = DavEntry{};
            break;
        default:
            break;
        }
        // The end of an unknown child inside an href does not come through here, so the text after
        // that child is still gathered.
        if (e == Element::Href || e == Element::Status || e == Element::Property) collecting = false;
    }

    // expat may deliver one element's text in several pieces, hence the append and the limit on
    // the sum.
    void Text(const XML_Char* s, int len)
    {
        if (!collecting || len <= 0) return;
        if (text.size() + static_cast<std::size_t>(len) > kMaxText) return Fail("an element's text is too long");
        text.append(s, static_cast<std::size_t>(len));
    }
};

namespace {

using State = MultistatusReader::State;

// expat calls this from C code, so bad_alloc is turned into a fault here instead of unwinding
// through the parser's frames. OnEnd and OnText do the same.
void XMLCALL OnStart(void* user, const XML_Char* name, const XML_Char**)
{
    auto* s = static_cast<State*>(user);
    s->Reported();
    try {
        s->Start(name);
    } catch (const std::bad_alloc&) {
        s->Fail("out of memory");
    }
}

void XMLCALL OnEnd(void* user, const XML_Char*)
{
    auto* s = static_cast<State*>(user);
    s->Reported();
    try {
        s->End();
    } catch (const std::bad_alloc&) {
        s->Fail("out of memory");
    }
}

void XMLCALL OnText(void* user, const XML_Char* text, int len)
{
    auto* s = static_cast<State*>(user);
    s->Reported();
    try {
        s->Text(text, len);
    } catch (const std::bad_alloc&) {
        s->Fail("out of memory");
    }
}

// Stops the parse before the DOCTYPE's internal subset is read, so entities declared there are
// never expanded.
void XMLCALL OnDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int)
{
    static_cast<State*>(user)->Fail("the answer declares a DOCTYPE");
}

}  // namespace

// Returns 0 for anything that is no status line. In "HTTP/1.1 404 Not Found" the first blank is at
// 8 and the digits after it give 404; "HTTP/1.1 2000" fails on its fourth digit.
int StatusOfLine(std::string_view line)
{
    // "HTTP/1.1 207 Multi-Status": the three digits after the first blank.
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos || line.substr(0, 5) != "HTTP/") return 0;
    std::string_view rest = line.substr(blank + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.size() < 3) return 0;
    int code = 0;
    for (int i = 0; i < 3; ++i) {
        if (rest[i] < '0' || rest[i] > '9') return 0;
        code = code * 10 + (rest[i] - '0');
    }
    if (rest.size() > 3 && rest[3] != ' ') return 0;
    return code >= 100 ? code : 0;
}

MultistatusReader::MultistatusReader(EntryHandler onEntry) : m_state(std::make_unique<State>())
{
    m_state->onEntry = std::move(onEntry);
    m_state->parser = XML_ParserCreateNS(nullptr, ' ');
    if (!m_state->parser) {
        // The constructor reports nothing itself: each later Feed sees this fault and returns
        // false.
        m_fault = "out of memory";
        return;
    }
    // The callbacks get this address for as long as the parser lives, so the State must stay where
    // it is.
    XML_SetUserData(m_state->parser, m_state.get());
    XML_SetElementHandler(m_state->parser, OnStart, OnEnd);
    XML_SetCharacterDataHandler(m_state->parser, OnText);
    XML_SetStartDoctypeDeclHandler(m_state->parser, OnDoctype);
}

MultistatusReader::~MultistatusReader()
{
    if (m_state->parser) XML_ParserFree(m_state->parser);
}

// Takes the body in pieces of any size, with last set on the final one. A fault is permanent.
// After the end, an empty call still succeeds, but further bytes are a fault.
bool MultistatusReader::Feed(std::string_view bytes, bool last)
{
    if (!m_fault.empty()) return false;
    if (m_complete) {
        if (!bytes.empty()) m_fault = "bytes after the end of the document";
        return m_fault.empty();
    }
    // expat takes an int's worth at a time.
    constexpr std::size_t kPiece = 1u << 30;
    // The body runs at least once, so that an empty final call still tells expat that the document
    // is over.
    do {
        const std::size_t n = bytes.size() < kPiece ? bytes.size() : kPiece;
        // Only the last piece of the last call is final; set earlier, it would make expat treat a
        // cut document as finished.
        const bool final = last && n == bytes.size();
        const XML_Status st = XML_Parse(m_state->parser, bytes.data(), static_cast<int>(n), final);
        if (st != XML_STATUS_OK) {
            // After a stop by Fail, expat's own code says only that parsing was aborted, so the
            // recorded reason goes first.
            m_fault = !m_state->fault.empty() ? m_state->fault
                                              : std::string("malformed XML: ") +
                                                    XML_ErrorString(XML_GetErrorCode(m_state->parser)) +
                                                    " at line " +
                                                    std::to_string(XML_GetCurrentLineNumber(m_state->parser));
            return false;
        }
        bytes.remove_prefix(n);
        m_state->fed += n;
        // Limits markup that goes on without ending, such as a huge attribute, which expat would
        // keep buffering. With 5000 bytes fed and the last event at 1200, the stretch is 3800.
        // Comments have no handler here, so they count towards it too.
        if (m_state->fed - m_state->reportedAt > kMaxToken) {
            m_fault = "a piece of markup is too long";
            return false;
        }
    } while (!bytes.empty());
    if (last) {
        if (!m_state->sawRoot) {
            m_fault = "the answer is not a multistatus";
            return false;
        }
        m_complete = true;
    }
    return true;
}

}  // namespace molvane::internet
