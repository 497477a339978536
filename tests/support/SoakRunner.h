#ifndef ORBELREPORT_TESTS_SOAKRUNNER_H
#define ORBELREPORT_TESTS_SOAKRUNNER_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <functional>
#include <set>
#include <string>
#include <vector>

struct ReportFates;

/** What one run of a soak (one host started and gone) ended with. */
struct SoakRun
{
    /** The host exited by itself with status 0. */
    bool clean = false;
    /** The host crashed; a run that is not clean need not have crashed. */
    bool crashed = false;
    /** A received or spooled body was not a well-formed report. */
    bool corrupt = false;
    /** Reports of the run neither received nor kept in the spool. */
    int lost = 0;
    /** Requests the server received. */
    int posted = 0;
    /** From the host's "quitting" to its exit; -1 when not measured. */
    long long quitMs = -1;
    /** How long the host's unload of the library took; -1 when not measured. */
    long long unloadMs = -1;
    /** What to show about a run that is not clean: the host's last words. */
    std::string failure;

    /**
     * Counts the reports id=@p firstId... (@p count of them) that @p fates has neither answered
     * nor kept as lost, and any body not of their form as corrupt.
     */
    void countReports(const ReportFates& fates, int firstId, int count);
};

/** Median and largest of one timing over every run. */
struct SoakSpread
{
    long long least = -1;
    /** The upper one of the middle two when the count of runs is even. */
    long long median = -1;
    long long most = -1;
};

/** A run that was not clean, by its number. */
struct SoakFailure
{
    int run = 0;
    std::string text;
};

/** The sums over every run of a soak. */
struct SoakTally
{
    int runs = 0;
    int unclean = 0;
    int crashes = 0;
    int corrupt = 0;
    int lost = 0;
    int posted = 0;
    SoakSpread quitMs;
    SoakSpread unloadMs;
    /** Every run that was not clean, in the order of their numbers. */
    std::vector<SoakFailure> failures;
};

/** The runs of each soak case: ORBELREPORT_QUIT_RUNS (as `make soak-quit` sets it), or 3. */
int soakRuns();

/**
 * Calls @p runOne for the run numbers 0 to @p runs - 1, on up to @p parallel threads at once so
 * that the machine is busy and the hosts' timing varies, and sums what the runs ended with.
 * @p runOne must be safe to call from several threads at once.
 */
SoakTally runSoak(int runs, int parallel, const std::function<SoakRun(int run)>& runOne);

#endif
