#include "support/StatusBodies.h"

#include <map>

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
        fields[prefix + "[productID]"] = product.productId;
        fields[prefix + "[name]"] = product.name;
        fields[prefix + "[downloaded]"] = std::to_string(product.downloaded);
        fields[prefix + "[buynow]"] = std::to_string(product.buynow);
        fields[prefix + "[open]"] = std::to_string(product.open);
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
        body += field.first + '=' + field.second;
    }
    return body;
}
