#ifndef ORBELREPORT_COLLECTOR_JSON_H
#define ORBELREPORT_COLLECTOR_JSON_H

#include "ingest/FormDecoding.h"

#include <string>
#include <string_view>
#include <vector>

namespace OrbelCollector {

/** Appends @p text (UTF-8) to @p out as a JSON string: quoted, with quotes, backslashes and control
 * characters escaped. */
void appendJsonString(std::string* out, std::string_view text);

/**
 * The items of a stored report's fields: a JSON object whose values are all strings, as ingest
 * writes it. Its members come back in their order, a repeated name as often as it occurs (a
 * JSON library would keep one and sort them). False for any other text.
 */
bool decodeFieldsJson(std::string_view json, std::vector<FormItem>* items);

/** A member of a JSON object as decodeJsonMembers reads it. */
struct JsonMember
{
    enum class Kind { String, Number, Null, Object } kind = Kind::Null;
    std::string name;
    std::string text;            // a string's value, or a number as written
    std::vector<FormItem> items; // an object's members, which must all be strings
};

/**
 * The members of a JSON object whose values are strings, whole numbers, null, or objects of
 * strings (a line of the JSON-lines export), in their order. False for any other text.
 */
bool decodeJsonMembers(std::string_view json, std::vector<JsonMember>* members);

} // namespace OrbelCollector

#endif
