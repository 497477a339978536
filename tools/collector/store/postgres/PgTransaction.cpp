/*
 * Sends BEGIN, COMMIT and ROLLBACK on a borrowed connection; one flag, set once a commit is
 * confirmed, tells the destructor whether to roll back.
 */
#include "store/postgres/PgTransaction.h"

#include "store/postgres/PgConnection.h"

namespace OrbelCollector {

void rollBackIfOpen(PgConnection& connection)
{
    // Anything but idle counts as open, a failed transaction included, since that one still
    // refuses statements until it is ended.
    if (!connection.isBroken() && PQtransactionStatus(connection.handle()) != PQTRANS_IDLE) {
        connection.exec("ROLLBACK");
    }
}

PgTransaction::~PgTransaction()
{
    if (!m_committed) {
        rollBackIfOpen(m_connection);
    }
}

bool PgTransaction::begin(std::string* error)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!m_connection.ensureConnected(error)) {
            return false;
        }
        // PostgreSQL answers BEGIN inside an open transaction with a mere warning and carries on
        // in it, so a leftover one has to end first.
        rollBackIfOpen(m_connection);
        PgResult result = m_connection.exec("BEGIN");
        if (result.ok()) {
            return true;
        }
        *error = result.error(m_connection.handle());
        if (!m_connection.isBroken()) {
            return false;
        }
    }
    return false;
}

bool PgTransaction::commit(std::string* error)
{
    PgResult result = m_connection.exec("COMMIT");
    // A transaction that had failed answers COMMIT with ROLLBACK, and that is not a success.
    if (result.ok() && result.commandStatus() == "COMMIT") {
        m_committed = true;
        return true;
    }
    *error = result.ok() ? std::string("the transaction was rolled back")
                         : result.error(m_connection.handle());
    return false;
}

} // namespace OrbelCollector
