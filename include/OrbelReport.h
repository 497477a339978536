#ifndef ORBELREPORT_H
#define ORBELREPORT_H

#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/qglobal.h>

#if defined(ORBELREPORT_BUILDING)
#define ORBELREPORT_EXPORT Q_DECL_EXPORT
#else
#define ORBELREPORT_EXPORT Q_DECL_IMPORT
#endif

/**
 * Counters of one recommended product, as OrbelReport keeps them and sends them in the
 * "recommend" status report.
 */
struct ProductStat
{
    QString name;       ///< Display name given when the product was first counted; never replaced.
    int downloaded = 0; ///< Installs counted by OrbelReport::reportInstallCount().
    int buynow = 0;     ///< Buy-now clicks counted by OrbelReport::reportBuynowCount().
    int open = 0;       ///< Opens counted by OrbelReport::reportOpenCount().
};

/**
 * Use count and name of one title-and-credits template, as OrbelReport keeps them and sends
 * them in the "titleCredits" status report.
 */
struct TemplateStat
{
    int count = 0; ///< Uses counted by OrbelReport::reportTemplateCount().
    QString name;  ///< Name given to OrbelReport::recordTemplateName(), or "A001".
};

/**
 * The usage-statistics reporter.
 *
 * A host uses the single instance that instanse() returns: it calls reportInitialize() and
 * init() at start, usually reportStartup() to post what earlier runs left behind, the counting
 * members while the user works, reportProductStatus() and reportTemplateStatus() once per
 * session (when the application is about to quit), and release() last.
 *
 * Every report is written to a spool file on the calling thread and posted in the background
 * on Qt's global thread pool; the file is removed only when the server answers with a 2xx
 * status. No member blocks on the network, returns an error or throws.
 *
 * Reporting is off while the report URL is empty. Members differ in whether they look at that;
 * each member's description says what it does with reporting off:
 *
 * | Member | With an empty URL |
 * |---|---|
 * | reportInfo(), reportStartup(), reportProductStatus(), reportTemplateStatus() | do nothing |
 * | reportOpenCount(), recordTemplateName() | do nothing: nothing is counted or recorded |
 * | reportInstallCount(), reportBuynowCount(), reportTemplateCount() | count as usual |
 * | setTemplateDefaultValue(), init(), reportInitialize() | store as usual |
 *
 * Threads: every member, instanse() included, may be called from any thread, at the same time
 * as other threads call it: counts stay exact, and turning reporting off while workers report
 * is safe. The calls share one short lock, never held while a report is written or posted.
 * release() may run while other threads still call members, through instanse() or a pointer
 * they took from it earlier: such a call finds a valid object and never crashes.
 */
class ORBELREPORT_EXPORT OrbelReport
{
public:
    /**
     * Copies every member of @p other. The copy holds counter records of its own: counting
     * through it does not show in @p other. Status reports of a copy still leave through the
     * single instance's reportInfo(), to that instance's URL and spool folder.
     *
     * @param other the reporter to copy
     */
    OrbelReport(const OrbelReport& other);

    /**
     * Assigns every member of @p other to this object, as the copy constructor copies them.
     *
     * @param other the reporter to copy
     * @return this object
     */
    OrbelReport& operator=(const OrbelReport& other);

    /**
     * Releases the members. Does not wait for reports still being delivered: their jobs hold
     * copies of what they need and finish on their own.
     */
    ~OrbelReport();

    /**
     * Returns the single instance, creating it on first use. Creating it sets the maximum
     * thread count of QThreadPool::globalInstance() to 10 for the whole process, whether or not
     * reporting will be on: the host's own tasks on the global pool share that cap.
     *
     * @return the single instance; never null
     */
    static OrbelReport* instanse();

    /**
     * Ends the single instance, if there is one; does nothing otherwise. All counters and
     * texts are lost, so send the status reports first. Reports already spooled or queued are
     * not touched: queued ones are still posted. When the process ends, those not yet started
     * stay spooled and transfers under way get about two seconds. A later instanse() gives a
     * fresh instance, with every counter, text and setting reset. The object's memory is kept
     * for that instance, so that a thread still calling through an old pointer is safe; what it
     * counts after release() goes with the reset.
     */
    static void release();

    /**
     * Sets where reports go and where they wait. May be called again; the new values apply to
     * every report made afterwards and to every replay.
     *
     * @param url the report server's address (http or https); every report is posted there.
     *        An empty URL switches reporting off (see the class description); files already
     *        in the spool folder stay there untouched.
     * @param reportDir the spool folder, created on the first report if missing, for instance
     *        QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + "/reports".
     *        Empty means reports are posted but never spooled, so a failed one is lost.
     */
    void reportInitialize(const QString& url, const QString& reportDir);

    /**
     * Sets the host product's identity, sent as "productID" and "productVersion" in every
     * status report made afterwards. Stored with reporting off as well.
     *
     * @param productId the host product's id
     * @param productVersion the host product's version
     */
    void init(const QString& productId, const QString& productVersion);

    /**
     * Tells whether reporting is on.
     *
     * @return true when the report URL is not empty
     */
    bool supportReport() const;

    /**
     * Sends @p info as one report. Before it returns, the body is built (the items in
     * ascending key order, URL-encoded, joined by "&") and written to a new file in the spool
     * folder, named after a fresh UUID that carries a check of the body, with the suffix
     * ".report"; in the background the file is then synced to the disk, the report posted, and
     * its file removed once the server answers with a 2xx status. A post
     * that fails at the network level or meets a pause the server asked for is tried again in
     * this session once the pause is over; any other failure keeps the file for the next
     * reportStartup(). A report whose file could not be written is posted all the same, once,
     * and the log says why it was not kept. With reporting off, nothing is spooled or sent.
     *
     * @param info the report's items, any keys and values
     */
    void reportInfo(const QMap<QString, QString>& info);

    /**
     * Posts again the spool files that earlier runs left undelivered, to the URL set now, in the
     * background, at most ten at a time. Files are listed newest first; a file already queued
     * or being posted by this process is skipped. The newest 10,000 files and 64 MB are kept:
     * older ones are removed, with one log line (every new report past that bound removes the
     * oldest as well). A file that is empty, or whose bytes fail the check its name carries, is
     * removed with a line rather than posted. With reporting off, or without a spool folder, it
     * does nothing.
     *
     * @param nameFilter a wildcard for the file names to post; "*.report" matches every file
     *        this library writes
     */
    void reportStartup(const QString& nameFilter);

    /**
     * Counts one install of a recommended product. Counts with reporting off as well.
     *
     * @param productId the product's id; counters are kept per id
     * @param name the product's display name, kept only when the id is counted for the first
     *        time
     */
    void reportInstallCount(const QString& productId, const QString& name);

    /**
     * Counts one open of a recommended product. With reporting off, nothing is counted.
     *
     * @param productId the product's id; counters are kept per id
     * @param name the product's display name, kept only when the id is counted for the first
     *        time
     */
    void reportOpenCount(const QString& productId, const QString& name);

    /**
     * Counts one buy-now click for each entry of @p productIds, in order; an id listed twice is
     * counted twice. Counts with reporting off as well.
     *
     * @param productIds the products' ids; an empty list counts nothing
     * @param names the display names, parallel to @p productIds (the name at index i belongs to
     *        the id at index i) and kept only when an id is counted for the first time; a
     *        missing entry reads as an empty name
     */
    void reportBuynowCount(const QStringList& productIds, const QStringList& names);

    /**
     * Sends the counters of every product counted so far as one report of type "recommend",
     * through reportInfo(): "productID", "productVersion", "type" and, for the products in
     * ascending id order numbered from 0, "product[i][productID]", "product[i][name]",
     * "product[i][downloaded]", "product[i][buynow]" and "product[i][open]". The counters are
     * totals since the instance was created and are not reset, so call it once per session: a
     * second call re-sends the same totals, and a server cannot tell it from new counts. Sends
     * nothing with reporting off or when no product was counted.
     */
    void reportProductStatus();

    /**
     * Registers a template so that its uses are counted under its name. The first name given
     * for an id stays. With reporting off, nothing is recorded, and every later use of the
     * template counts as unregistered (see reportTemplateCount()).
     *
     * @param templateId the template's id; reportTemplateCount() reads it as decimal text
     * @param name the name sent in the "titleCredits" report, as "template[name]"
     */
    void recordTemplateName(const int& templateId, const QString& name);

    /**
     * Stores the texts a template starts with, against which reportTemplateCount() counts the
     * first changes. Only the first call has an effect; later calls change nothing. Stored with
     * reporting off as well.
     *
     * @param values the default main title, author, date-time and credits/thanks texts, in this
     *        order; a missing entry reads as empty text, entries after the fourth are ignored
     */
    void setTemplateDefaultValue(QStringList values);

    /**
     * Counts one use of a template and which of its four texts the user changed from the text
     * seen before (at first, the defaults from setTemplateDefaultValue()). Counts with reporting
     * off as well.
     *
     * A use of an id that recordTemplateName() did not register is counted under id 0 as the
     * template "A001" with a count of 1, replacing what id 0 held, and its texts are not
     * compared: register every template, and register none under id 0.
     *
     * @param info the use, with these keys (a missing key reads as empty text):
     *        "templateID", the id given to recordTemplateName() as decimal text (text that is not
     *        a number reads as 0); "mainTitle", "author", "dateTime" and "creditsThanks", the
     *        four texts as the user left them
     */
    void reportTemplateCount(const QMap<QString, QString>& info);

    /**
     * Sends the template counts as one report of type "titleCredits", through reportInfo():
     * "productID", "productVersion", "type", the number of changes of each text under
     * "mainTitle", "author", "dateTime" and "creditsThanks", and "template[name]" with the use
     * count of every used template (two templates of one name share the key; the greater id
     * wins). The counts are totals since the instance was created and are not reset, so call
     * it once per session. Sends nothing with reporting off or when no use was counted (a use of
     * an unregistered id counts, as "template[A001]").
     */
    void reportTemplateStatus();

private:
    OrbelReport();

    QString m_strReportDir;
    QString m_strReportUrl;
    QString m_strProductId;
    QString m_strProductVersion;
    bool m_bTemplateDefaultSet;
    QString m_strMainTitle;
    QString m_strAuthor;
    QString m_strDateTime;
    QString m_strCreditsThanks;
    QMap<QString, ProductStat> m_mapProducts;
    QMap<int, TemplateStat> m_mapTemplates;
    int m_nMainTitleChanges;
    int m_nAuthorChanges;
    int m_nDateTimeChanges;
    int m_nCreditsThanksChanges;

    static OrbelReport* m_pInstanse;
};

#endif // ORBELREPORT_H
