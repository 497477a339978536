#include "store/Migrations.h"

namespace OrbelCollector {

// Keys live in a table of their own: the reports table can then be partitioned (by month, say)
// while one unique index still guards every key. A report without a key has no row there.
const std::vector<Migration>& migrations()
{
    static const std::vector<Migration> steps = {
        {1, "reports, their keys and the quarantine"},
        // Counts per minute that the reports table cannot give: repeats and 503s leave no row.
        {2, "counts per minute"},
        // The dashboard's daily roll-ups (days since the epoch) and the watermark of the
        // last report they hold, so that a page sums a few thousand rows, not a million reports.
        {3, "daily roll-ups"},
        // Roll-ups follow the order in which reports became visible, which is not the id order
        // on every engine. rolled_up_reports is what a page says it has counted so far.
        {4, "roll-ups in commit order"},
        // A body that is quarantined is kept once per key, however often its client sends it.
        {5, "one quarantined body per key"},
        // The zone whose local days the daily roll-ups count, kept with them: collectors sharing
        // one database then never add one zone's days to another's, and a new zone is known to
        // every collector at once. Stores made before it counted UTC days.
        {6, "the roll-ups' time zone"},
        // Where a key table and its unique index each held every key, the table becomes the index.
        {7, "keys kept once"},
        // Where an index of the keys by time was as large as the key table, retention finds the
        // keys through their reports instead.
        {8, "keys found through their reports"},
    };
    return steps;
}

int newestSchemaVersion()
{
    return migrations().empty() ? 0 : migrations().back().version;
}

std::string scriptsOutOfStep(const std::vector<MigrationScript>& scripts)
{
    const std::vector<Migration>& steps = migrations();
    for (size_t i = 0; i < steps.size() || i < scripts.size(); ++i) {
        if (i >= scripts.size())
            return "no script for version " + std::to_string(steps[i].version);
        if (i >= steps.size() || scripts[i].version != steps[i].version)
            return "a script for version " + std::to_string(scripts[i].version) + " out of place";
    }
    return {};
}

namespace {

const std::string kNewerSchema = "the database schema is at version ";

/** A step's transaction, rolled back unless it committed. */
class StepTransaction
{
public:
    explicit StepTransaction(SchemaSession& session)
        : m_session(session)
    {
    }
    ~StepTransaction()
    {
        if (!m_committed)
            m_session.rollBackStep();
    }
    StepTransaction(const StepTransaction&) = delete;
    StepTransaction& operator=(const StepTransaction&) = delete;

    bool commit(std::string* error)
    {
        m_committed = m_session.commitStep(error);
        return m_committed;
    }

private:
    SchemaSession& m_session;
    bool m_committed = false;
};

} // namespace

// Each step is read, applied and recorded in one transaction under the engine's lock: a second
// collector waits, then finds the step recorded and moves on.
bool migrateSchema(SchemaSession& session, const std::vector<MigrationScript>& scripts,
                   std::string* error)
{
    for (;;) {
        StepTransaction transaction(session);
        long long stored = 0;
        if (!session.beginStep(error) || !session.storedVersion(&stored, error))
            return false;
        // A rolled-back collector must not write into a schema it does not know.
        if (stored > newestSchemaVersion()) {
            *error = newerSchemaError(stored);
            return false;
        }
        auto step = scripts.begin();
        while (step != scripts.end() && step->version <= stored)
            ++step;
        if (step == scripts.end())
            return transaction.commit(error);
        if (!session.apply(step->sql, error) || !session.record(step->version, error)) {
            *error = "migration " + std::to_string(step->version) + " failed: " + *error;
            return false;
        }
        if (!transaction.commit(error))
            return false;
    }
}

std::string newerSchemaError(long long stored)
{
    return kNewerSchema + std::to_string(stored) + ", newer than this collector knows ("
           + std::to_string(newestSchemaVersion()) + ")";
}

bool isNewerSchemaError(const std::string& error)
{
    return error.rfind(kNewerSchema, 0) == 0;
}

} // namespace OrbelCollector
