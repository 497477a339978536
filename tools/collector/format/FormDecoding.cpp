/*
 * Turns a URL-encoded body into key/value items in a single pass, and holds the UTF-8 check that
 * pass relies on. decodeFormBody checks the raw bytes, cuts the body at each "&" and each item at
 * its first "=", then percent-decodes both halves. The decoded text is checked again, because
 * escapes can produce bytes the raw check never saw.
 */
#include "format/FormDecoding.h"

#include <algorithm>

namespace OrbelCollector {
namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// In a value '+' is a space, as form encoding has it; the reporter writes both as escapes, so
// this only matters to other clients. Keys keep it: the reporter writes them unencoded, and a
// template named "C++" comes as the key template[C++].
enum class Plus { Literal, Space };

bool percentDecode(std::string_view text, Plus plus, std::string* out)
{
    out->clear();
    // Decoding never lengthens the text, so this one reservation is enough.
    out->reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+' && plus == Plus::Space) {
            out->push_back(' ');
            continue;
        }
        if (text[i] != '%') {
            out->push_back(text[i]);
            continue;
        }
        // Both digits must lie inside the text: in "%4", i + 2 equals the size, so high is -1 and
        // the low digit is never read. "%41" gives 4 * 16 + 1 = 65, an "A".
        const int high = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
        const int low = high >= 0 ? hexValue(text[i + 2]) : -1;
        if (low < 0)
            return false;
        out->push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return true;
}

} // namespace

bool isUtf8(std::string_view bytes)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        const unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        int length = 0;
        unsigned char min = 0x80, max = 0xBF; // the range of the second byte
        // Leads C0 and C1 could only start overlong forms, so the range begins at C2; they and
        // stray continuation bytes (80 to BF) end in the last branch.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                min = 0xA0; // overlong
            if (lead == 0xED)
                max = 0x9F; // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                min = 0x90; // overlong
            if (lead == 0xF4)
                max = 0x8F; // past U+10FFFF
        } else {
            return false;
        }
        // The length test comes first, so that p[1] and the bytes read below exist.
        if (end - p < length || p[1] < min || p[1] > max)
            return false;
        for (int i = 2; i < length; ++i) {
            if (p[i] < 0x80 || p[i] > 0xBF)
                return false;
        }
        p += length;
    }
    return true;
}

bool decodeFormBody(std::string_view body, std::vector<FormItem>* items, std::string* reason)
{
    items->clear();
    if (body.empty()) {
        *reason = "empty body";
        return false;
    }
    if (!isUtf8(body)) {
        *reason = "body is not UTF-8";
        return false;
    }
    size_t start = 0;
    for (;;) {
        // For the last item find() returns npos, which min() turns into the end of the body.
        // "a=1&" leaves an empty last item, refused for having no "=".
        const size_t end = std::min(body.find('&', start), body.size());
        const std::string_view item = body.substr(start, end - start);
        // Only the first "=" splits: "a=b=c" is key "a" with value "b=c".
        const size_t equals = item.find('=');
        if (equals == std::string_view::npos) {
            *reason = "item without '='";
            return false;
        }
        FormItem decoded;
        if (!percentDecode(item.substr(0, equals), Plus::Literal, &decoded.key)
            || !percentDecode(item.substr(equals + 1), Plus::Space, &decoded.value)) {
            *reason = "broken percent escape";
            return false;
        }
        if (!isUtf8(decoded.key) || !isUtf8(decoded.value)) {
            *reason = "decoded text is not UTF-8";
            return false;
        }
        // No reporter sends one, PostgreSQL text cannot hold one, and JSON queries refuse one.
        if (decoded.key.find('\0') != std::string::npos
            || decoded.value.find('\0') != std::string::npos) {
            *reason = "decoded text holds NUL";
            return false;
        }
        // Items decoded before a later failure stay in the vector, so it is complete only when the
        // result is true.
        items->push_back(std::move(decoded));
        if (end == body.size())
            return true;
        start = end + 1;
    }
}

} // namespace OrbelCollector
