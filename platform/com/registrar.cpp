// The registrar: parses a registry script and applies it to
// HKEY_CLASSES_ROOT in register or unregister mode (see registry.h).
//
// The script is untrusted text: it is parsed completely, with bounded size
// and nesting, before the registry is touched, so a malformed script changes
// nothing.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "com/registry_keys.h"
#include "com/text.h"
#include "core/utf.h"
#include "platform/registry.h"

namespace {

constexpr std::size_t kMaxScript = 1024 * 1024;     // bytes of script text
constexpr std::size_t kMaxExpanded = 4 * kMaxScript;  // characters after %NAME% replacement
constexpr int kMaxDepth = 32;                        // nested blocks
constexpr std::size_t kMaxValueChars = MV_REG_MAX_VALUE_DATA / sizeof(WCHAR) - 1;

struct Entry {
    bool isValue = false;     // "val name = s '...'" of the enclosing key
    std::u16string name;
    bool hasData = false;     // a key's default value, or always for a value
    std::u16string data;
    bool noRemove = false;
    bool forceRemove = false;
    std::vector<Entry> children;
};

bool EqualsNoCase(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
        if (x != y) return false;
    }
    return true;
}

// Replaces %NAME% (and %% by %). The replacement is not scanned again.
bool Expand(std::u16string_view text, const MV_REGISTRAR_REPLACEMENT* repl, ULONG count,
            std::u16string* out)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != u'%') {
            *out += text[i];
            continue;
        }
        const auto end = text.find(u'%', i + 1);
        if (end == std::u16string_view::npos) return false;
        const auto name = text.substr(i + 1, end - i - 1);
        if (name.empty()) {
            *out += u'%';
        } else {
            const MV_REGISTRAR_REPLACEMENT* found = nullptr;
            for (ULONG r = 0; r < count; ++r) {
                if (repl[r].name && EqualsNoCase(name, molvane::com::View(repl[r].name))) found = &repl[r];
            }
            if (!found || !found->value) return false;
            *out += molvane::com::View(found->value);
        }
        if (out->size() > kMaxExpanded) return false;
        i = end;
    }
    return true;
}

struct Token {
    enum Kind { Word, Quoted, Open, Close, Equals, End } kind;
    std::u16string text;
};

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

class Lexer {
public:
    explicit Lexer(std::u16string_view text) : m_text(text) {}

    // False on a malformed token (an unterminated quote).
    bool Next(Token* t)
    {
        while (m_pos < m_text.size() && IsSpace(m_text[m_pos])) ++m_pos;
        t->text.clear();
        if (m_pos >= m_text.size()) {
            t->kind = Token::End;
            return true;
        }
        const char16_t c = m_text[m_pos];
        if (c == u'=') {
            ++m_pos;
            t->kind = Token::Equals;
            return true;
        }
        if (c == u'\'') {
            ++m_pos;
            while (true) {
                if (m_pos >= m_text.size()) return false;
                if (m_text[m_pos] == u'\'') {
                    if (m_pos + 1 < m_text.size() && m_text[m_pos + 1] == u'\'') {
                        t->text += u'\'';
                        m_pos += 2;
                        continue;
                    }
                    ++m_pos;
                    break;
                }
                t->text += m_text[m_pos++];
            }
            t->kind = Token::Quoted;
            return true;
        }
        while (m_pos < m_text.size() && !IsSpace(m_text[m_pos]) && m_text[m_pos] != u'=' &&
               m_text[m_pos] != u'\'')
            t->text += m_text[m_pos++];
        // A lone brace opens or closes a block; a word that starts with one
        // is a name, such as a class identity in braces.
        t->kind = t->text == u"{" ? Token::Open : t->text == u"}" ? Token::Close : Token::Word;
        return true;
    }

private:
    std::u16string_view m_text;
    std::size_t m_pos = 0;
};

class Parser {
public:
    explicit Parser(std::u16string_view text) : m_lexer(text) {}

    bool ParseScript(std::vector<Entry>* roots)
    {
        if (!Advance()) return false;
        while (m_tok.kind != Token::End) {
            if (m_tok.kind != Token::Word ||
                !(EqualsNoCase(m_tok.text, u"HKCR") || EqualsNoCase(m_tok.text, u"HKEY_CLASSES_ROOT")))
                return false;  // the only root this registry has
            if (!Advance() || m_tok.kind != Token::Open) return false;
            if (!Advance() || !ParseBody(roots, 1)) return false;
        }
        return true;
    }

private:
    bool Advance() { return m_lexer.Next(&m_tok); }

    static bool IsKeyword(const Token& t, std::u16string_view word)
    {
        return t.kind == Token::Word && EqualsNoCase(t.text, word);
    }

    static bool ValidKeyName(const std::u16string& n)
    {
        return !n.empty() && n.size() <= MV_REG_MAX_KEY_NAME && n.find(u'\\') == n.npos &&
               n.find(u'\0') == n.npos;
    }

    // "= s 'text'": the current token is the equals sign.
    bool ParseData(std::u16string* data)
    {
        if (m_tok.kind != Token::Equals) return false;
        if (!Advance() || !IsKeyword(m_tok, u"s")) return false;  // only string values
        if (!Advance() || m_tok.kind != Token::Quoted) return false;
        if (m_tok.text.size() > kMaxValueChars || m_tok.text.find(u'\0') != std::u16string::npos) return false;
        *data = m_tok.text;
        return Advance();
    }

    // Entries up to and including the closing brace of the block.
    bool ParseBody(std::vector<Entry>* entries, int depth)
    {
        if (depth > kMaxDepth) return false;
        while (m_tok.kind != Token::Close) {
            if (m_tok.kind == Token::End) return false;
            Entry e;
            if (IsKeyword(m_tok, u"val")) {
                e.isValue = true;
                if (!Advance() || (m_tok.kind != Token::Word && m_tok.kind != Token::Quoted)) return false;
                e.name = m_tok.text;
                if (e.name.size() > MV_REG_MAX_VALUE_NAME || e.name.find(u'\0') != e.name.npos) return false;
                if (!Advance() || !ParseData(&e.data)) return false;
                e.hasData = true;
                entries->push_back(std::move(e));
                continue;
            }
            while (m_tok.kind == Token::Word) {
                if (IsKeyword(m_tok, u"NoRemove") && !e.noRemove) {
                    e.noRemove = true;
                } else if (IsKeyword(m_tok, u"ForceRemove") && !e.forceRemove) {
                    e.forceRemove = true;
                } else {
                    break;
                }
                if (!Advance()) return false;
            }
            // Other registrars' keywords this one does not offer are refused
            // rather than taken for key names.
            if (IsKeyword(m_tok, u"Delete") || IsKeyword(m_tok, u"val") || IsKeyword(m_tok, u"NoRemove") ||
                IsKeyword(m_tok, u"ForceRemove"))
                return false;
            if (m_tok.kind != Token::Word && m_tok.kind != Token::Quoted) return false;
            e.name = m_tok.text;
            if (!ValidKeyName(e.name)) return false;
            if (!Advance()) return false;
            if (m_tok.kind == Token::Equals) {
                if (!ParseData(&e.data)) return false;
                e.hasData = true;
            }
            if (m_tok.kind == Token::Open) {
                if (!Advance() || !ParseBody(&e.children, depth + 1)) return false;
            }
            entries->push_back(std::move(e));
        }
        return Advance();  // past the closing brace
    }

    Lexer m_lexer;
    Token m_tok{Token::End, {}};
};

LSTATUS SetString(HKEY key, const char16_t* name, const std::u16string& data)
{
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                          static_cast<DWORD>((data.size() + 1) * sizeof(WCHAR)));
}

LSTATUS Register(HKEY parent, const std::vector<Entry>& entries)
{
    for (const Entry& e : entries) {
        if (e.isValue) {
            const LSTATUS st = SetString(parent, e.name.c_str(), e.data);
            if (st != ERROR_SUCCESS) return st;
            continue;
        }
        if (e.forceRemove) {
            const LSTATUS st = RegDeleteTreeW(parent, e.name.c_str());
            if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) return st;
        }
        molvane::com::OwnedKey key;
        LSTATUS st = RegCreateKeyExW(parent, e.name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_ALL_ACCESS, nullptr, key.out(), nullptr);
        if (st != ERROR_SUCCESS) return st;
        if (e.hasData) {
            st = SetString(key.get(), nullptr, e.data);
            if (st != ERROR_SUCCESS) return st;
        }
        st = Register(key.get(), e.children);
        if (st != ERROR_SUCCESS) return st;
    }
    return ERROR_SUCCESS;
}

bool HasSubkey(HKEY key)
{
    WCHAR name[MV_REG_MAX_KEY_NAME + 1];
    DWORD cch = MV_REG_MAX_KEY_NAME + 1;
    const LSTATUS st = RegEnumKeyExW(key, 0, name, &cch, nullptr, nullptr, nullptr, nullptr);
    return st != ERROR_NO_MORE_ITEMS;  // an unreadable key is kept, too
}

// Stops at the first failure, unless `keepGoing` (the roll-back), which
// removes all it can and reports the first failure.
LSTATUS Unregister(HKEY parent, const std::vector<Entry>& entries, bool keepGoing)
{
    LSTATUS first = ERROR_SUCCESS;
    auto fail = [&](LSTATUS st) {
        if (first == ERROR_SUCCESS) first = st;
        return !keepGoing;
    };
    for (const Entry& e : entries) {
        if (e.isValue) {
            const LSTATUS st = RegDeleteValueW(parent, e.name.c_str());
            if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND && fail(st)) return first;
            continue;
        }
        bool keep = e.noRemove;
        {
            molvane::com::OwnedKey key;
            const LSTATUS st = RegOpenKeyExW(parent, e.name.c_str(), 0, KEY_ALL_ACCESS, key.out());
            if (st == ERROR_FILE_NOT_FOUND) continue;  // gone already, with all inside it
            if (st != ERROR_SUCCESS) {
                if (fail(st)) return first;
                continue;
            }
            const LSTATUS inner = Unregister(key.get(), e.children, keepGoing);
            if (inner != ERROR_SUCCESS && fail(inner)) return first;
            keep = keep || HasSubkey(key.get());
        }
        if (!keep) {
            const LSTATUS st = RegDeleteKeyW(parent, e.name.c_str());
            if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND && fail(st)) return first;
        }
    }
    return first;
}

}  // namespace

MVAPI HRESULT MvRegistrarUpdate(const char* script, std::size_t length,
                                const MV_REGISTRAR_REPLACEMENT* replacements, ULONG count,
                                BOOL doRegister)
{
    try {
        if ((!script && length) || length > kMaxScript || (!replacements && count)) return E_INVALIDARG;
        const auto text = molvane::core::Utf16FromUtf8Strict(std::string_view(script ? script : "", length));
        if (!text) return E_INVALIDARG;
        std::u16string expanded;
        if (!Expand(*text, replacements, count, &expanded)) return E_INVALIDARG;
        std::vector<Entry> roots;
        Parser parser(expanded);
        if (!parser.ParseScript(&roots)) return E_INVALIDARG;

        // One change of the hive, all of the script or none of it: a batch of
        // its own, or a part of the caller's batch (batches do not nest),
        // which takes back what it made when a part fails.
        molvane::com::OwnedBatch batch;
        if (batch.begun != ERROR_SUCCESS && batch.begun != ERROR_NOT_SUPPORTED)
            return HRESULT_FROM_WIN32(static_cast<DWORD>(batch.begun));
        const bool own = batch.begun == ERROR_SUCCESS;
        LSTATUS st = doRegister ? Register(HKEY_CLASSES_ROOT, roots) : Unregister(HKEY_CLASSES_ROOT, roots, false);
        if (st == ERROR_SUCCESS && own) st = batch.Commit();
        if (st != ERROR_SUCCESS && doRegister && !own) Unregister(HKEY_CLASSES_ROOT, roots, true);
        return HRESULT_FROM_WIN32(static_cast<DWORD>(st));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}
