#include "ingest/Json.h"

namespace OrbelCollector {

// Adds to what out already holds, so a caller can build a larger text piece by piece.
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
            // Bytes from 0x80 up pass unchanged, so the output is valid UTF-8 only if the text
            // was.
            out->push_back(c);
        }
    }
    out->push_back('"');
}

} // namespace OrbelCollector
