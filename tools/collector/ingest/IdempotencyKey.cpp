/*
 * Reduces a header value to a storage key: trimmed, then taken literally if it is a well-formed
 * quoted string or bare token within the length limit, and hashed otherwise. The quoted and bare
 * spellings of one token give the same key.
 */
#include "ingest/IdempotencyKey.h"

#include <openssl/sha.h>

namespace OrbelCollector {
namespace {

std::string_view trimmed(std::string_view text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool isBareKeyCharacter(char c)
{
    // Bytes from 0x80 up fail whether char is signed (negative, so below the first bound) or
    // unsigned (above the second).
    return c > 0x20 && c < 0x7F && c != '"' && c != '\\' && c != ',';
}

// A structured-field string: printable ASCII between quotes, with \" and \\ as the only escapes.
bool unquote(std::string_view text, std::string* content)
{
    if (text.size() < 2 || text.front() != '"' || text.back() != '"')
        return false;
    content->clear();
    // The bounds leave out both outer quotes, so a quote met here without a backslash is a fault.
    for (size_t i = 1; i + 1 < text.size(); ++i) {
        char c = text[i];
        if (c == '\\') {
            if (i + 2 >= text.size())
                return false; // the escape would take the closing quote
            c = text[++i];
            if (c != '"' && c != '\\')
                return false;
        } else if (c < 0x20 || c > 0x7E || c == '"') {
            return false;
        }
        content->push_back(c);
    }
    return true;
}

std::string digestKey(std::string_view value)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(value.data()), value.size(), digest);
    static const char kHex[] = "0123456789abcdef";
    std::string key = "sha256:";
    for (const unsigned char byte : digest) {
        key.push_back(kHex[byte >> 4]);
        key.push_back(kHex[byte & 0x0F]);
    }
    return key;
}

} // namespace

std::string normaliseIdempotencyKey(std::string_view headerValue)
{
    const std::string_view value = trimmed(headerValue);
    if (value.empty())
        return {};
    if (value.front() == '"') {
        std::string content;
        // The limit applies to the content, so the quotes and escaping backslashes do not count
        // towards it.
        if (unquote(value, &content) && content.size() <= kMaxLiteralKeyLength)
            return content;
        // Hashes the trimmed value with its quotes, since a failed unquote() leaves only part of
        // the content.
        return digestKey(value);
    }
    bool bare = value.size() <= kMaxLiteralKeyLength;
    for (size_t i = 0; bare && i < value.size(); ++i)
        bare = isBareKeyCharacter(value[i]);
    return bare ? std::string(value) : digestKey(value);
}

} // namespace OrbelCollector
