/*
 * Writes items as a JSON object of strings and reads such objects back, keeping member order and
 * repeated names. The writing side counts the exact output size first and then appends, so the
 * counting and escaping rules must agree. The reading side is a strict one-pass parser: each
 * public decode function makes a fresh FieldsReader, whose position only moves forward, and fails
 * at the first character that does not fit. On failure the output vector may hold the members read
 * so far.
 */
#include "format/Json.h"

#include <cstdint>

namespace OrbelCollector {

namespace {

// Expects a code point up to 10FFFF that is no surrogate, which escape() ensures. The top bits go
// in the lead byte and six bits in each byte after it: 20AC becomes E2 82 AC.
void appendUtf8(std::string* out, unsigned codePoint)
{
    if (codePoint < 0x80) {
        out->push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out->push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out->push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

/** Reads a JSON text of objects of strings, one character at a time. */
class FieldsReader
{
public:
    explicit FieldsReader(std::string_view text)
        : m_text(text)
    {
    }

    // Members past @p maxItems are read into one scratch item and counted, not kept.
    bool read(std::vector<FormItem>* items, size_t maxItems, size_t* total)
    {
        items->clear();
        *total = 0;
        if (!take('{'))
            return false;
        if (take('}'))
            return atEnd();
        // Reused for every member past the limit, so skipping many members does not allocate anew
        // for each one.
        FormItem skipped;
        for (;;) {
            // Decided before the count goes up: with maxItems 2, the members at totals 0 and 1 are
            // kept and the third is the first skipped.
            const bool kept = *total < maxItems;
            FormItem item;
            FormItem& into = kept ? item : skipped;
            if (!string(&into.key) || !take(':') || !string(&into.value))
                return false;
            if (kept)
                items->push_back(std::move(item));
            ++*total;
            if (take('}'))
                return atEnd();
            if (!take(','))
                return false;
        }
    }

    bool readMembers(std::vector<JsonMember>* members)
    {
        members->clear();
        if (!take('{'))
            return false;
        if (take('}'))
            return atEnd();
        // Each comma leads back to a required name, so an empty object passes but a comma before
        // the closing brace fails.
        for (;;) {
            JsonMember member;
            if (!string(&member.name) || !take(':') || !memberValue(&member))
                return false;
            members->push_back(std::move(member));
            if (take('}'))
                return atEnd();
            if (!take(','))
                return false;
        }
    }

private:
    // Reads a nested object. Unlike read(), it returns at the closing brace without calling
    // atEnd(), since the rest of the outer object follows.
    bool object(std::vector<FormItem>* items)
    {
        items->clear();
        if (!take('{'))
            return false;
        if (take('}'))
            return true;
        for (;;) {
            FormItem item;
            if (!string(&item.key) || !take(':') || !string(&item.value))
                return false;
            items->push_back(std::move(item));
            if (take('}'))
                return true;
            if (!take(','))
                return false;
        }
    }

    // Chooses the kind by the first character after any space; true, false and arrays match no
    // branch and end up failing as numbers without digits.
    bool memberValue(JsonMember* member)
    {
        skipSpace();
        if (m_at >= m_text.size())
            return false;
        const char c = m_text[m_at];
        if (c == '"') {
            member->kind = JsonMember::Kind::String;
            return string(&member->text);
        }
        if (c == '{') {
            member->kind = JsonMember::Kind::Object;
            return object(&member->items);
        }
        // substr() cuts the length at the end of the text, so a short remainder such as "nu"
        // compares unequal and is not read past.
        if (m_text.substr(m_at, 4) == "null") {
            m_at += 4;
            member->kind = JsonMember::Kind::Null;
            return true;
        }
        const size_t start = m_at;
        if (c == '-')
            ++m_at;
        const size_t digits = m_at;
        while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9')
            ++m_at;
        // A lone "-" or any other character fails here. A fraction is not consumed: of "1.5" only
        // "1" is taken, and readMembers then fails on the "." where it wants a brace or comma.
        if (m_at == digits)
            return false;
        member->kind = JsonMember::Kind::Number;
        member->text = std::string(m_text.substr(start, m_at - start));
        return true;
    }

    void skipSpace()
    {
        while (m_at < m_text.size()
               && (m_text[m_at] == ' ' || m_text[m_at] == '\n' || m_text[m_at] == '\r'
                   || m_text[m_at] == '\t'))
            ++m_at;
    }

    // Consumes the character only on a match, so a caller can try "}" and then "," at the same
    // place.
    bool take(char c)
    {
        skipSpace();
        if (m_at < m_text.size() && m_text[m_at] == c) {
            ++m_at;
            return true;
        }
        return false;
    }

    // Only white space may follow the outer object; "{} x" is refused.
    bool atEnd()
    {
        skipSpace();
        return m_at == m_text.size();
    }

    bool hex4(unsigned* value)
    {
        // One check covers all four reads below.
        if (m_at + 4 > m_text.size())
            return false;
        *value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_at++];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0)
                return false;
            *value = *value * 16 + static_cast<unsigned>(digit);
        }
        return true;
    }

    bool escape(std::string* out)
    {
        if (m_at >= m_text.size())
            return false;
        const char c = m_text[m_at++];
        switch (c) {
        case '"':
        case '\\':
        case '/':
            out->push_back(c);
            return true;
        case 'b':
            out->push_back('\b');
            return true;
        case 'f':
            out->push_back('\f');
            return true;
        case 'n':
            out->push_back('\n');
            return true;
        case 'r':
            out->push_back('\r');
            return true;
        case 't':
            out->push_back('\t');
            return true;
        case 'u':
            break;
        default:
            return false;
        }
        unsigned unit = 0;
        if (!hex4(&unit))
            return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            return false; // a low surrogate on its own
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            unsigned low = 0;
            if (m_at + 2 > m_text.size() || m_text[m_at] != '\\' || m_text[m_at + 1] != 'u')
                return false;
            m_at += 2;
            if (!hex4(&low) || low < 0xDC00 || low > 0xDFFF)
                return false;
            // Each half carries ten bits: D83D and DE00 give 10000 + F400 + 200 = 1F600, all in
            // hex.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(out, unit);
        return true;
    }

    // Space before the opening quote is skipped, space inside is kept. The bytes from 20 hex up
    // are copied as they are, with no UTF-8 check, and a text that ends before the closing quote
    // fails.
    bool string(std::string* out)
    {
        if (!take('"'))
            return false;
        out->clear();
        while (m_at < m_text.size()) {
            const char c = m_text[m_at++];
            if (c == '"')
                return true;
            // Control characters are accepted only as escapes, as JSON requires.
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\')
                out->push_back(c);
            else if (!escape(out))
                return false;
        }
        return false;
    }

    std::string_view m_text;
    size_t m_at = 0;
};

} // namespace

void appendJsonString(std::string* out, std::string_view text)
{
    static const char kHex[] = "0123456789abcdef";
    out->push_back('"');
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(c);
        } else if (byte < 0x20 || byte == 0x7F) {
            // \u escapes for every control byte (NUL included), so the text stays one line.
            out->append("\\u00");
            out->push_back(kHex[byte >> 4]);
            out->push_back(kHex[byte & 0x0F]);
        } else {
            out->push_back(c);
        }
    }
    out->push_back('"');
}

void encodeFieldsJson(const std::vector<FormItem>& items, std::string* json)
{
    json->clear();
    json->reserve(fieldsJsonBytes(items));
    json->push_back('{');
    for (const FormItem& item : items) {
        // Anything past the opening brace means a member was written, even one with an empty key,
        // which still adds its quotes.
        if (json->size() > 1)
            json->push_back(',');
        appendJsonString(json, item.key);
        json->push_back(':');
        appendJsonString(json, item.value);
    }
    json->push_back('}');
}

// The sum for one item a=1 is 2 + (3 + 1) + (3 + 1) = 10, less the comma that is not written: 9,
// the length of {"a":"1"}.
size_t fieldsJsonBytes(const std::vector<FormItem>& items)
{
    size_t bytes = 2; // {}
    for (const FormItem& item : items)
        bytes += jsonStringBytes(item.key) + 1 + jsonStringBytes(item.value) + 1; // : and ,
    return items.empty() ? bytes : bytes - 1; // no , after the last
}

size_t jsonStringBytes(std::string_view text)
{
    size_t bytes = 2;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        bytes += c == '"' || c == '\\' ? 2 : byte < 0x20 || byte == 0x7F ? 6 : 1;
    }
    return bytes;
}

bool decodeFieldsJson(std::string_view json, std::vector<FormItem>* items)
{
    size_t total = 0;
    return FieldsReader(json).read(items, SIZE_MAX, &total);
}

bool decodeFirstFields(std::string_view json, size_t maxItems, std::vector<FormItem>* items,
                       size_t* total)
{
    // The limit saves memory, not checking: the whole text is still parsed, so an error after the
    // last kept member returns false.
    return FieldsReader(json).read(items, maxItems, total);
}

bool decodeJsonMembers(std::string_view json, std::vector<JsonMember>* members)
{
    return FieldsReader(json).readMembers(members);
}

} // namespace OrbelCollector
