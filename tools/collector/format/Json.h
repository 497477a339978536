#ifndef ORBELREPORT_COLLECTOR_JSON_H
#define ORBELREPORT_COLLECTOR_JSON_H

#include "format/FormItem.h"

#include <string>
#include <string_view>
#include <vector>

namespace OrbelCollector {

/** Appends @p text (UTF-8) to @p out as a JSON string: quoted, with quotes, backslashes and control
 * characters escaped. */
void appendJsonString(std::string* out, std::string_view text);

/** The bytes appendJsonString() appends for @p text, counted without making them. */
size_t jsonStringBytes(std::string_view text);

/**
 * The stored fields of a report (fields_json): its items, in body order, as one JSON object of
 * strings, a repeated key as often as it was sent. @p json is replaced, made at its final size:
 * grown by doubling, a large report's JSON would take up to twice its bytes (three times while
 * it moves), which the memory budget could not foresee.
 */
void encodeFieldsJson(const std::vector<FormItem>& items, std::string* json);

/** The bytes of the JSON object encodeFieldsJson() makes of @p items, counted without making it. */
size_t fieldsJsonBytes(const std::vector<FormItem>& items);

/**
 * The items of a stored report's fields: a JSON object whose values are all strings, as ingest
 * writes it. Its members come back in their order, a repeated name as often as it occurs (a
 * JSON library would keep one and sort them). False for any other text.
 */
bool decodeFieldsJson(std::string_view json, std::vector<FormItem>* items);

/**
 * As decodeFieldsJson(), but only the first @p maxItems members are kept; @p total counts them
 * all. What a page shows of a report of a million fields costs what it shows, not the million.
 */
bool decodeFirstFields(std::string_view json, size_t maxItems, std::vector<FormItem>* items,
                       size_t* total);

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
