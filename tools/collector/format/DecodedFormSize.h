#ifndef ORBELREPORT_COLLECTOR_DECODEDFORMSIZE_H
#define ORBELREPORT_COLLECTOR_DECODEDFORMSIZE_H

#include <cstddef>
#include <string_view>

namespace OrbelCollector {

/** The items of a form body (one more than its "&"s), counted without decoding it. */
size_t formItemCount(std::string_view body);

/**
 * The most memory decodeFormBody() takes for a body of @p bodyBytes with @p items items, into a
 * vector reserved for them: each item's record, and each text that does not fit in its string's
 * own room (reserved at its encoded length, with the allocator's overhead). Small items cost
 * their records far more than their bytes ("a=1&" is 4 bytes; its record is 64), which is why a
 * body's decoded form is bounded apart from its size.
 */
size_t decodedItemsBytes(size_t bodyBytes, size_t items);

} // namespace OrbelCollector

#endif
