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
 * Counters of one recommended product.
 */
struct ProductStat {
    QString name;
    int downloaded = 0;
    int buynow = 0;
    int open = 0;
};

/**
 * Use count and name of one title-and-credits template.
 */
struct TemplateStat {
    int count = 0;
    QString name;
};

/**
 * The usage-statistics reporter. Every report is spooled to disk on the calling thread and
 * posted in the background on Qt's global thread pool until a server accepts it.
 *
 * All members, instanse() and release() included, are called from one host thread.
 */
class ORBELREPORT_EXPORT OrbelReport
{
public:
    /**
     * Copies every member; the copy holds counter records of its own.
     */
    OrbelReport(const OrbelReport& other);

    /**
     * Assigns every member of @p other to this object.
     */
    OrbelReport& operator=(const OrbelReport& other);

    /**
     * Releases the members; reports still being delivered finish on their own.
     */
    ~OrbelReport();

    /**
     * Returns the single instance, creating it on first use.
     */
    static OrbelReport* instanse();

    /**
     * Destroys the single instance, if there is one; all counters and texts are lost.
     */
    static void release();

    /**
     * Sets the report server @p url (empty switches reporting off) and the spool directory
     * @p reportDir (empty means reports are posted but never spooled).
     */
    void reportInitialize(const QString& url, const QString& reportDir);

    /**
     * Sets the host product's id and version, sent with every status report.
     */
    void init(const QString& productId, const QString& productVersion);

    /**
     * Returns true when a report URL is set, that is when reporting is on.
     */
    bool supportReport() const;

    /**
     * Sends @p info as one report: it is spooled at once and posted in the background.
     */
    void reportInfo(const QMap<QString, QString>& info);

    /**
     * Posts again the spool files matching @p nameFilter that earlier runs left undelivered.
     */
    void reportStartup(const QString& nameFilter);

    /**
     * Counts one install of the product @p productId named @p name.
     */
    void reportInstallCount(const QString& productId, const QString& name);

    /**
     * Counts one open of the product @p productId named @p name (only while reporting is on).
     */
    void reportOpenCount(const QString& productId, const QString& name);

    /**
     * Counts one buy-now click for each entry of @p productIds, named by the entry of
     * @p names at the same index.
     */
    void reportBuynowCount(const QStringList& productIds, const QStringList& names);

    /**
     * Sends the counters of every product as one "recommend" report.
     */
    void reportProductStatus();

    /**
     * Registers the template @p templateId under @p name (only while reporting is on).
     */
    void recordTemplateName(const int& templateId, const QString& name);

    /**
     * Stores the default main title, author, date-time and credits texts; only the first call
     * has an effect.
     */
    void setTemplateDefaultValue(QStringList values);

    /**
     * Counts one use of the template named by "templateID" in @p info and the texts it changed.
     */
    void reportTemplateCount(const QMap<QString, QString>& info);

    /**
     * Sends the template use counts and text changes as one "titleCredits" report.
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
