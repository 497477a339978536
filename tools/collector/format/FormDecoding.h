#ifndef ORBELREPORT_COLLECTOR_FORMDECODING_H
#define ORBELREPORT_COLLECTOR_FORMDECODING_H

#include "format/FormItem.h"

#include <string>
#include <string_view>
#include <vector>

namespace OrbelCollector {

/**
 * Decodes a URL-encoded form body into its items, in body order. Returns false, with the reason
 * in @p reason, for what no reporter sends: an empty body, bytes that are not UTF-8, a broken
 * percent escape, an item without "=", an escape that decodes to bytes that are not UTF-8
 * ("a=%ff") or to NUL ("a=%00"). A "+" in a value is a space ("a=b+c" is "b c"); in a key it
 * stays a "+", since the reporter writes keys unencoded.
 */
bool decodeFormBody(std::string_view body, std::vector<FormItem>* items, std::string* reason);

/** True when @p bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
 * U+10FFFF). */
bool isUtf8(std::string_view bytes);

} // namespace OrbelCollector

#endif
