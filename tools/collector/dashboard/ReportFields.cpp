#include "dashboard/ReportFields.h"

#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QString>

#include <map>

namespace OrbelCollector {

namespace {

std::int64_t counterFromText(const QString& text)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    return ok && value >= 0 ? value : 0;
}

} // namespace

std::int64_t counterValue(const QJsonObject& fields, const char* key)
{
    return counterFromText(fields.value(QLatin1String(key)).toString());
}

// Keys look like product[3][open]; the index only groups the five items of one product.
std::vector<ProductItem> productItems(const QJsonObject& fields)
{
    const QLatin1String prefix("product[");
    std::map<int, std::map<QString, QString>> byIndex;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        const QString key = it.key();
        if (!key.startsWith(prefix) || !key.endsWith(QLatin1Char(']')))
            continue;
        const int close = key.indexOf(QLatin1String("]["), prefix.size());
        if (close < 0)
            continue;
        bool ok = false;
        const int index = key.mid(prefix.size(), close - prefix.size()).toInt(&ok, 10);
        if (!ok || index < 0)
            continue;
        const QString field = key.mid(close + 2, key.size() - close - 3);
        byIndex[index][field] = it.value().toString();
    }
    std::vector<ProductItem> items;
    for (const auto& entry : byIndex) {
        const std::map<QString, QString>& item = entry.second;
        const auto id = item.find(QStringLiteral("productID"));
        if (id == item.end() || id->second.isEmpty())
            continue;
        auto textOf = [&item](const char* field) {
            const auto found = item.find(QLatin1String(field));
            return found == item.end() ? QString() : found->second;
        };
        ProductItem product;
        product.productId = id->second.toStdString();
        product.name = textOf("name").toStdString();
        product.downloaded = counterFromText(textOf("downloaded"));
        product.opens = counterFromText(textOf("open"));
        product.buynow = counterFromText(textOf("buynow"));
        items.push_back(std::move(product));
    }
    return items;
}

std::vector<TemplateUse> templateUses(const QJsonObject& fields)
{
    const QLatin1String prefix("template[");
    std::vector<TemplateUse> uses;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        const QString key = it.key();
        if (!key.startsWith(prefix) || !key.endsWith(QLatin1Char(']')))
            continue;
        TemplateUse use;
        use.name = key.mid(prefix.size(), key.size() - prefix.size() - 1).toStdString();
        use.uses = counterFromText(it.value().toString());
        if (!use.name.empty())
            uses.push_back(std::move(use));
    }
    return uses;
}

TextChanges textChanges(const QJsonObject& fields)
{
    TextChanges changes;
    changes.mainTitle = counterValue(fields, "mainTitle");
    changes.author = counterValue(fields, "author");
    changes.dateTime = counterValue(fields, "dateTime");
    changes.creditsThanks = counterValue(fields, "creditsThanks");
    return changes;
}

} // namespace OrbelCollector
