#ifndef ORBELREPORT_COLLECTOR_PGTRANSACTION_H
#define ORBELREPORT_COLLECTOR_PGTRANSACTION_H

#include <string>

namespace OrbelCollector {

class PgConnection;

/** Ends a transaction left open on @p connection; nothing when none is, or the session is gone. */
void rollBackIfOpen(PgConnection& connection);

/**
 * A transaction on a PostgreSQL session that rolls back when it ends without having committed,
 * whichever way it ends. A transaction sent in one pipeline with its BEGIN and COMMIT is held the
 * same way, from the answers on.
 */
class PgTransaction
{
public:
    explicit PgTransaction(PgConnection& connection)
        : m_connection(connection)
    {
    }
    ~PgTransaction();
    PgTransaction(const PgTransaction&) = delete;
    PgTransaction& operator=(const PgTransaction&) = delete;

    /**
     * Sends BEGIN. A session the server closed while it was idle (a restart) shows up only when
     * it is used; nothing of the transaction has been sent yet then, so one fresh attempt is safe.
     */
    bool begin(std::string* error);
    /** False, with @p error, when COMMIT did not commit. */
    bool commit(std::string* error);
    /** Says that the transaction's COMMIT, sent some other way, committed. */
    void committed() { m_committed = true; }

private:
    PgConnection& m_connection;
    bool m_committed = false;
};

} // namespace OrbelCollector

#endif
