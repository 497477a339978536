#include "GeneratedReports.h"

namespace {

constexpr int kProducts = 20;
constexpr int kTemplates = 15;
const char* const kHosts[] = {"orbel-studio", "orbel-lite", "orbel-pro"};
const char* const kOtherTypes[] = {"feedback", "crash", "settings", "startup", "ping"};

std::string jsonText(const std::string& text)
{
    return "\"" + text + "\""; // generated texts hold nothing that needs escaping
}

} // namespace

void generatedReport(std::int64_t i, std::string* type, std::string* host, std::string* version,
                     std::string* fields)
{
    *host = kHosts[i % 3];
    *version = "1." + std::to_string(i / 3 % 5);
    const int kind = static_cast<int>(i % 10);
    std::string json
        = "{\"productID\":" + jsonText(*host) + ",\"productVersion\":" + jsonText(*version);
    if (kind < 6) {
        *type = "recommend";
        for (int p = 0; p < 3; ++p) {
            const std::string prefix = "\"product[" + std::to_string(p) + "]";
            const std::string id = "p" + std::to_string((i * 7 + p * 5) % kProducts);
            json += "," + prefix + "[buynow]\":\"" + std::to_string(i % 2) + "\"," + prefix
                    + "[downloaded]\":\"" + std::to_string(p == 0 ? 1 : 0) + "\"," + prefix
                    + "[name]\":" + jsonText("Product " + id) + "," + prefix + "[open]\":\""
                    + std::to_string(1 + i % 9) + "\"," + prefix + "[productID]\":" + jsonText(id);
        }
    } else if (kind < 9) {
        *type = "titleCredits";
        json += ",\"author\":\"" + std::to_string(i % 3)
                + "\",\"creditsThanks\":\"1\","
                  "\"dateTime\":\"0\",\"mainTitle\":\""
                + std::to_string(i % 4) + "\"";
        for (int t = 0; t < 2; ++t)
            json += ",\"template[Template " + std::to_string((i + t * 4) % kTemplates) + "]\":\""
                    + std::to_string(1 + t) + "\"";
    } else {
        *type = kOtherTypes[i / 10 % 5];
        json += ",\"note\":\"generated\"";
    }
    *fields = json + ",\"type\":" + jsonText(*type) + "}";
}
