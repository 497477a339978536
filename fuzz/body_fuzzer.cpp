// Any report map must encode to a body that a standard form decoder reads back to exactly the
// same map, keys included: no key or value may split, merge or fake an item. QUrlQuery splits
// the items and QByteArray::fromPercentEncoding decodes their bytes: QUrl's own handling turns
// Unicode noncharacters (U+7FFFF, say), which are valid text, into U+FFFD, whether they come
// escaped (values) or raw (keys). For the same reason the raw bytes of keys are escaped first,
// as a browser would send them; "&", "=" and existing escapes are left as they are.
#include "delivery/ReportBody.h"

#include <QtCore/QUrlQuery>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    QMap<QString, QString> report;
    while (input.remaining_bytes() > 0) {
        const std::string key = input.ConsumeRandomLengthString(64);
        const std::string value = input.ConsumeRandomLengthString(256);
        report.insert(QString::fromStdString(key), QString::fromStdString(value));
    }

    const QByteArray body = OrbelDelivery::encodeReportBody(report);
    if (report.isEmpty()) {
        if (!body.isEmpty())
            std::abort();
        return 0;
    }
    const auto decode = [](const QString& encoded) {
        const QByteArray bytes = QByteArray::fromPercentEncoding(encoded.toLatin1());
        return QString::fromUtf8(bytes.constData(), bytes.size()); // keeps NUL bytes
    };
    QMap<QString, QString> decoded;
    const QByteArray wire = body.toPercentEncoding("&=%");
    const auto items = QUrlQuery(QString::fromLatin1(wire)).queryItems(QUrl::FullyEncoded);
    for (const auto& item : items)
        decoded.insert(decode(item.first), decode(item.second));
    if (items.size() != report.size() || decoded != report)
        std::abort();
    return 0;
}
