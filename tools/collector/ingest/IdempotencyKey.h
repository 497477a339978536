#ifndef ORBELREPORT_COLLECTOR_IDEMPOTENCYKEY_H
#define ORBELREPORT_COLLECTOR_IDEMPOTENCYKEY_H

#include <string>
#include <string_view>

namespace OrbelCollector {

/** Keys longer than this are stored as their digest, so the key index stays small. */
constexpr size_t kMaxLiteralKeyLength = 200;

/**
 * The key under which a report is stored once, from its Idempotency-Key header value:
 * - a structured-field string ("\"{6f9619ff-...}\"") gives its content, escapes undone;
 * - a bare token of visible ASCII (no quote, backslash or comma) gives itself;
 * - an empty value, or the empty string "\"\"", gives no key: the report is stored as unkeyed;
 * - anything else (control bytes, non-ASCII, a broken string, over kMaxLiteralKeyLength) gives
 *   "sha256:" and the hex digest of the value: still exactly once, whatever the client sent.
 * Spaces and tabs around the value are ignored.
 */
std::string normaliseIdempotencyKey(std::string_view headerValue);

} // namespace OrbelCollector

#endif
