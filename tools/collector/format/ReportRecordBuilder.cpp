/*
 * Copies the first type, productID and productVersion among the items into the record, encodes all
 * items as its JSON, and offers a separate length check for the copied fields.
 */
#include "format/ReportRecordBuilder.h"

#include "format/Json.h"

#include <string>
#include <utility>

namespace OrbelCollector {
namespace {

// The flag, not an empty field, marks a name as found: "type=" followed by "type=x" leaves the
// type empty.
void takeFirst(const FormItem& item, const char* name, bool* seen, std::string* field)
{
    if (!*seen && item.key == name) {
        *field = item.value;
        *seen = true;
    }
}

} // namespace

// An absent name leaves its field untouched, so the record should come in with these fields empty.
void fillReportRecord(const std::vector<FormItem>& items, ReportRecord* record)
{
    bool seenType = false, seenProduct = false, seenVersion = false;
    for (const FormItem& item : items) {
        takeFirst(item, "type", &seenType, &record->type);
        takeFirst(item, "productID", &seenProduct, &record->productId);
        takeFirst(item, "productVersion", &seenVersion, &record->productVersion);
    }
    encodeFieldsJson(items, &record->fieldsJson);
}

bool liftedFieldsFit(const ReportRecord& record, std::string* reason)
{
    const std::pair<const char*, const std::string*> fields[] = {
        {"type", &record.type},
        {"productID", &record.productId},
        {"productVersion", &record.productVersion},
    };
    for (const auto& [name, value] : fields) {
        // Counts bytes, not characters; exactly 256 still fits.
        if (value->size() > kMaxLiftedFieldBytes) {
            *reason = std::string(name) + " longer than " + std::to_string(kMaxLiftedFieldBytes)
                      + " bytes";
            return false;
        }
    }
    return true;
}

} // namespace OrbelCollector
