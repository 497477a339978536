#include "format/DecodedFormSize.h"

#include "format/FormDecoding.h"

#include <algorithm>

namespace OrbelCollector {
namespace {

// A text of more bytes than a string holds in itself (15 with libstdc++, more elsewhere, so
// counting with 15 errs high) takes a block of the heap: its bytes, the terminating NUL, the
// allocator's header and its rounding.
constexpr size_t kInlineTextBytes = 15;
constexpr size_t kHeapBlockOverhead = 1 + 4 * sizeof(void*);

} // namespace

size_t formItemCount(std::string_view body)
{
    return static_cast<size_t>(std::count(body.begin(), body.end(), '&')) + 1;
}

size_t decodedItemsBytes(size_t bodyBytes, size_t items)
{
    // At most one text per kInlineTextBytes + 1 encoded bytes is on the heap, and never more
    // than two per item.
    const size_t heapTexts = std::min(2 * items, bodyBytes / (kInlineTextBytes + 1));
    return items * sizeof(FormItem) + bodyBytes + heapTexts * kHeapBlockOverhead;
}

} // namespace OrbelCollector
