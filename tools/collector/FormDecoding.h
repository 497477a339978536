#ifndef ORBELREPORT_COLLECTOR_FORMDECODING_H
#define ORBELREPORT_COLLECTOR_FORMDECODING_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>

using FormItems = QList<QPair<QString, QString>>;

/**
 * Decodes a URL-encoded form body with Qt's decoder. Returns false for what no reporter sends:
 * an empty body, text that is not UTF-8, a broken percent escape or an item without "=".
 */
bool decodeFormBody(const QByteArray& body, FormItems* items);

#endif
