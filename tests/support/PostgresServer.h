#ifndef ORBELREPORT_TESTS_POSTGRESSERVER_H
#define ORBELREPORT_TESTS_POSTGRESSERVER_H

#include <string>
#include <vector>

/**
 * A PostgreSQL server of the test's own: a fresh cluster in a temporary folder, listening on a
 * free port of 127.0.0.1 only, with fsync on. It never touches a cluster the machine may run.
 * When the test runs as root the cluster belongs to "nobody" (PostgreSQL refuses root).
 * Stopped and removed when this goes away; a watchdog process does the same should the test
 * process die first.
 */
class PostgresServer
{
public:
    /** @p maxConnections: sessions the server accepts (pgbench's peer figure needs 64 and more). */
    explicit PostgresServer(int maxConnections = 40);
    ~PostgresServer();

    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    /** False when the server could not be set up; failure() says why. */
    bool running() const { return m_running; }
    const std::string& failure() const { return m_failure; }

    /** "postgresql://USER@127.0.0.1:PORT/DATABASE". */
    std::string uri(const std::string& database = "postgres") const;

    /** Stops the server (fast shutdown: sessions are cut), keeping its data. */
    bool stop();
    /** Starts it again on the same port. */
    bool start();

private:
    bool setUp();
    bool runTool(const std::string& tool, const std::vector<std::string>& arguments);
    void startWatchdog();

    std::string m_binDir;
    std::string m_dir;
    std::string m_user;
    int m_port = 0;
    int m_maxConnections;
    bool m_running = false;
    std::string m_failure;
    int m_watchdogPipe = -1;
    int m_watchdogPid = -1;
};

#endif
