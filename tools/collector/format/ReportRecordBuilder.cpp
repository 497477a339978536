#include "ingest/ReportRecordBuilder.h"

#include "ingest/Json.h"

#include <string>
#include <utility>

namespace OrbelCollector {
namespace {

void takeFirst(const FormItem& item, const char* name, bool* seen, std::string* field)
{
    if (!*seen && item.key == name) {
        *field = item.value;
        *seen = true;
    }
}

} // namespace

void fillReportRecord(const std::vector<FormItem>& items, ReportRecord* record)
{
    bool seenType = false, seenProduct = false, seenVersion = false;
    std::string& json = record->fieldsJson;
    json.clear();
    // Made at its final size: grown by doubling, a large report's JSON would take up to twice
    // its bytes (three times while it moves), which the memory budget could not foresee.
    json.reserve(fieldsJsonBytes(items));
    json.push_back('{');
    for (const FormItem& item : items) {
        takeFirst(item, "type", &seenType, &record->type);
        takeFirst(item, "productID", &seenProduct, &record->productId);
        takeFirst(item, "productVersion", &seenVersion, &record->productVersion);
        if (json.size() > 1)
            json.push_back(',');
        appendJsonString(&json, item.key);
        json.push_back(':');
        appendJsonString(&json, item.value);
    }
    json.push_back('}');
}

size_t fieldsJsonBytes(const std::vector<FormItem>& items)
{
    size_t bytes = 2; // {}
    for (const FormItem& item : items)
        bytes += jsonStringBytes(item.key) + 1 + jsonStringBytes(item.value) + 1; // : and ,
    return items.empty() ? bytes : bytes - 1; // no , after the last
}

bool liftedFieldsFit(const ReportRecord& record, std::string* reason)
{
    const std::pair<const char*, const std::string*> fields[] = {
        {"type", &record.type},
        {"productID", &record.productId},
        {"productVersion", &record.productVersion},
    };
    for (const auto& [name, value] : fields) {
        if (value->size() > kMaxLiftedFieldBytes) {
            *reason = std::string(name) + " longer than " + std::to_string(kMaxLiftedFieldBytes)
                      + " bytes";
            return false;
        }
    }
    return true;
}

} // namespace OrbelCollector
