/*
 * Sets up a throwaway PostgreSQL cluster and controls it through initdb and pg_ctl. The
 * constructor runs setUp(), which finds the binaries, creates the folder, starts the watchdog,
 * runs initdb and then tries ports until start() succeeds. Failures do not throw: each step
 * returns false and leaves its reason in m_failure. The tools run through runTool(), which waits
 * for the child and captures its output, and the folder holds the data, logs and socket.
 */
#include "support/PostgresServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// PostgreSQL refuses to run as root; CI does run as root.
const char* const kUnprivilegedUser = "nobody";
const char* const kDebianBinDir = "/usr/lib/postgresql/15/bin";
constexpr int kStartAttempts = 5; // another test may take the free port first
constexpr int kPgCtlWaitSeconds = 60;

bool executable(const std::string& path)
{
    return access(path.c_str(), X_OK) == 0;
}

std::string findBinDir()
{
    // The fixed folder wins; pg_config is asked only when initdb is not there.
    if (executable(std::string(kDebianBinDir) + "/initdb")) {
        return kDebianBinDir;
    }
    std::string dir;
    if (FILE* pipe = popen("pg_config --bindir 2>/dev/null", "r")) {
        char line[4096];
        if (fgets(line, sizeof line, pipe)) {
            dir = line;
            // fgets keeps the line end, so "/opt/pg/bin\n" must become "/opt/pg/bin" before a tool
            // name is appended.
            while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) {
                dir.pop_back();
            }
        }
        pclose(pipe);
    }
    // pg_config can be installed without the server, so both tools are checked before its answer
    // is used.
    return !dir.empty() && executable(dir + "/initdb") && executable(dir + "/pg_ctl")
               ? dir
               : std::string();
}

// Binds port 0 so that the kernel picks a free port, and returns 0 on failure. The port is
// released before PostgreSQL binds it, which is why setUp() tries several times.
int freePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

// A file that cannot be opened gives an empty string, so error messages can include logs that were
// never written.
std::string fileText(const std::string& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace

PostgresServer::PostgresServer(int maxConnections)
    : m_maxConnections(maxConnections)
{
    m_running = setUp();
}

PostgresServer::~PostgresServer()
{
    // The order matters: the server stops before its folder goes. Waiting for the watchdog lets
    // its own removal finish first, and the last step covers the case where no watchdog was
    // started.
    if (m_running) {
        stop();
    }
    if (m_watchdogPipe >= 0) {
        close(m_watchdogPipe); // the watchdog sees the end of its input and removes the folder
        int status = 0;
        waitpid(m_watchdogPid, &status, 0);
    }
    if (!m_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
}

std::string PostgresServer::uri(const std::string& database) const
{
    return "postgresql://" + m_user + "@127.0.0.1:" + std::to_string(m_port) + "/" + database;
}

bool PostgresServer::setUp()
{
    m_binDir = findBinDir();
    if (m_binDir.empty()) {
        m_failure = "PostgreSQL server binaries not found (no initdb in "
                    + std::string(kDebianBinDir)
                    + " nor in pg_config --bindir; install postgresql-15)";
        return false;
    }
    const bool root = geteuid() == 0;
    const passwd* account = root ? getpwnam(kUnprivilegedUser) : getpwuid(geteuid());
    if (!account) {
        m_failure = root ? std::string("no user \"") + kUnprivilegedUser + "\" to run PostgreSQL as"
                         : std::string("cannot tell the current user's name");
        return false;
    }
    m_user = account->pw_name;

    char pattern[] = "/tmp/orbel-pg-XXXXXX";
    // mkdtemp replaces the X characters in the array itself, so the pattern must be writable and
    // holds the real path afterwards.
    if (!mkdtemp(pattern)) {
        m_failure = "cannot create a temporary folder for PostgreSQL";
        return false;
    }
    m_dir = pattern;
    // mkdtemp gives access to the creator alone, so under root the account that runs initdb could
    // not write there without this.
    if (root && chown(m_dir.c_str(), account->pw_uid, account->pw_gid) != 0) {
        m_failure = "cannot give " + m_dir + " to " + m_user;
        return false;
    }
    // Started before initdb so that a test killed during setup is covered too, but after m_dir is
    // set, because the script contains that path.
    startWatchdog();

    // No fsync while the empty cluster is written: it is thrown away if the test dies anyway.
    if (!runTool("initdb", {"-D", m_dir + "/data", "--username=" + m_user, "--auth=trust",
                            "--encoding=UTF8", "--locale=C", "--no-sync"})) {
        // runTool() has already stored the tool's output in m_failure; only the name of the step
        // is put in front.
        m_failure = "initdb failed: " + m_failure;
        return false;
    }
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        // Each attempt draws a new port, and the one that works stays in m_port, so a later
        // start() after stop() comes back on the same address.
        m_port = freePort();
        if (m_port != 0 && start()) {
            return true;
        }
    }
    return false;
}

bool PostgresServer::start()
{
    // The socket folder is set to the cluster's own, so nothing depends on the system's default
    // one existing or being writable for this user.
    const std::string options = "-c listen_addresses=127.0.0.1 -c port=" + std::to_string(m_port)
                                + " -c unix_socket_directories=" + m_dir
                                + " -c fsync=on -c shared_buffers=16MB -c max_connections="
                                + std::to_string(m_maxConnections);
    if (!runTool("pg_ctl", {"-D", m_dir + "/data", "-l", m_dir + "/server.log", "-w", "-t",
                            std::to_string(kPgCtlWaitSeconds), "-o", options, "start"})) {
        // The reason a server failed to start is usually in its own log rather than in pg_ctl's
        // output, so both are reported.
        m_failure = "pg_ctl start failed: " + m_failure + "\n" + fileText(m_dir + "/server.log");
        m_running = false;
        return false;
    }
    m_running = true;
    return true;
}

bool PostgresServer::stop()
{
    const bool stopped = runTool("pg_ctl", {"-D", m_dir + "/data", "-m", "fast", "-w", "-t",
                                            std::to_string(kPgCtlWaitSeconds), "stop"});
    // A failed stop leaves this true, so the destructor tries again.
    m_running = !stopped;
    return stopped;
}

bool PostgresServer::runTool(const std::string& tool, const std::vector<std::string>& arguments)
{
    // Everything the child needs is built before fork: after it only exec-safe calls are made.
    std::vector<std::string> command;
    // Only root needs to switch user; any other user runs the tools directly.
    if (geteuid() == 0) {
        command = {"/usr/sbin/runuser", "-u", m_user, "--"};
    }
    command.push_back(m_binDir + "/" + tool);
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (std::string& part : command) {
        // These pointers refer into the strings of command, which must not change until execv has
        // run.
        argv.push_back(part.data());
    }
    argv.push_back(nullptr);
    const std::string logPath = m_dir + "/tool.log";

    const pid_t pid = fork();
    if (pid < 0) {
        m_failure = "fork failed";
        return false;
    }
    if (pid == 0) {
        // Truncated on each run so that a failure message shows only the latest tool's output. It
        // is opened before runuser switches user, so the tool merely inherits the descriptor.
        const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The test's own working directory may be closed to the unprivileged user, so the tool
        // starts in the cluster's folder.
        if (log < 0 || chdir(m_dir.c_str()) != 0) {
            _exit(127);
        }
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and buffered output copied
        // from the parent, and 127 reaches the parent as a failure.
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        m_failure = tool + ": " + fileText(logPath);
        return false;
    }
    return true;
}

// The script waits at most 100 times 0.1 s, about ten seconds, for the server to go before it
// removes the folder. After an orderly stop there is no pid file, and only the removal is left.
void PostgresServer::startWatchdog()
{
    // A shell that waits for its input to end (this process closing it or dying), then stops
    // a server still running and removes the folder: a killed test leaves nothing behind.
    const std::string script = "read _ignored\n"
                               "pid=$(head -n 1 '"
                               + m_dir
                               + "/data/postmaster.pid' 2>/dev/null)\n"
                                 "if [ -n \"$pid\" ]; then\n"
                                 "  kill -QUIT \"$pid\" 2>/dev/null\n"
                                 "  i=0\n"
                                 "  while kill -0 \"$pid\" 2>/dev/null && [ $i -lt 100 ]; do sleep "
                                 "0.1; i=$((i+1)); done\n"
                                 "fi\n"
                                 "rm -rf '"
                               + m_dir + "'\n";
    int fds[2];
    // Close-on-exec keeps the write end out of the tools and the server; a copy held there would
    // stop the watchdog from seeing the end of its input when the test dies.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return;
    }
    if (pid == 0) {
        // The copy made by dup2 survives the exec, while both original ends close, including the
        // shell's own write end.
        dup2(fds[0], STDIN_FILENO);
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[0]);
    // Held open and never written to: its closing, by the destructor or by the death of this
    // process, is the signal.
    m_watchdogPipe = fds[1];
    m_watchdogPid = pid;
}
