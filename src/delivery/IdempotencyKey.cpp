#include "delivery/IdempotencyKey.h"

#include "delivery/Spool.h"

#include <QtCore/QUuid>

namespace OrbelDelivery {
namespace {

// The namespace of the name-based keys; fixed for good, or replays would change their keys.
const QUuid kForeignNameNamespace(0x46752a09, 0xd21a, 0x40a4, 0xb3, 0x8c, 0xfe, 0xae, 0x1d, 0xe4,
                                  0x1c, 0x42);

} // namespace

QByteArray idempotencyKey(const QString& fileName, const QByteArray& body)
{
    const QString uuid = Spool::uuidInName(fileName);
    if (!uuid.isEmpty())
        return uuid.toLatin1();
    const QByteArray named = fileName.toUtf8() + '\0' + body;
    return QUuid::createUuidV5(kForeignNameNamespace, named).toByteArray(QUuid::WithoutBraces);
}

} // namespace OrbelDelivery
