#include "support/StatusBodies.h"

namespace {

/** Every counter a product carries, by its key. */
const char* const kProductCounterKeys[] = {"downloaded", "buynow", "open"};

/** "product[i][part]", from @p prefix "product[i]". */
std::string itemKey(const std::string& prefix, const std::string& part)
{
    std::string key = prefix;
    key.append(1, '[').append(part).append(1, ']');
    return key;
}

} // namespace

StatusFields recommendFields(const std::vector<ProductCounts>& products, const std::string& hostId,
                             const std::string& hostVersion)
{
    // The library sends its keys in byte order, so a map of them gives the order of the body,
    // "product[10]" before "product[2]" included.
    std::map<std::string, std::string> fields
        = {{"productID", hostId}, {"productVersion", hostVersion}, {"type", "recommend"}};
    for (size_t i = 0; i < products.size(); ++i) {
        const ProductCounts& product = products[i];
        const std::string prefix = "product[" + std::to_string(i) + "]";
        fields[itemKey(prefix, "productID")] = product.productId;
        fields[itemKey(prefix, "name")] = product.name;
        for (const char* key : kProductCounterKeys) {
            const auto count = product.counts.find(key);
            fields[itemKey(prefix, key)]
                = std::to_string(count == product.counts.end() ? 0 : count->second);
        }
        // A counter the list does not know stays in the body, to fail the test that named it.
        for (const auto& [key, count] : product.counts)
            fields.emplace(itemKey(prefix, key), std::to_string(count));
    }
    return StatusFields(fields.begin(), fields.end());
}

std::string recommendBody(const std::vector<ProductCounts>& products, const std::string& hostId,
                          const std::string& hostVersion)
{
    std::string body;
    for (const auto& field : recommendFields(products, hostId, hostVersion)) {
        if (!body.empty())
            body += '&';
        body.append(field.first).append(1, '=').append(field.second);
    }
    return body;
}
