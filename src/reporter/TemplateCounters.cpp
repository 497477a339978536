/*
 * Counts how often each template is used and how often its four texts change between uses, then
 * turns the totals into one report. Names and default texts come in first; each template use then
 * updates the counts, and the status report reads them without resetting them. All this state is
 * shared between threads and is touched only under ReporterLock. The report URL must be set before
 * names are recorded, since names given without one are dropped.
 */
#include "OrbelReport.h"

#include "reporter/ReporterLock.h"
#include "reporter/StatusReport.h"

using OrbelReporting::ReporterLock;

namespace {

const QLatin1String kReportType("titleCredits");
const QLatin1String kUnregisteredTemplateName("A001");
constexpr int kUnregisteredTemplateId = 0;
constexpr int kTemplateTextCount = 4;

// The four texts of a template use, in the order of the default values.
const QLatin1String kTemplateTextKeys[kTemplateTextCount]
    = {QLatin1String("mainTitle"), QLatin1String("author"), QLatin1String("dateTime"),
       QLatin1String("creditsThanks")};

} // namespace

void OrbelReport::recordTemplateName(const int& templateId, const QString& name)
{
    ReporterLock lock;
    // The first name of an id stays: recording id 1 again under another name keeps the old name
    // and its count.
    if (m_strReportUrl.isEmpty() || m_mapTemplates.contains(templateId))
        return;
    TemplateStat record;
    record.name = name;
    m_mapTemplates.insert(templateId, record);
}

// The by-value parameter is part of the host's binary interface.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void OrbelReport::setTemplateDefaultValue(QStringList values)
{
    ReporterLock lock;
    // Only the first call counts, because reportTemplateCount later moves these same fields on to
    // the texts last seen.
    if (m_bTemplateDefaultSet)
        return;
    m_bTemplateDefaultSet = true;
    // Missing values read as empty texts.
    m_strMainTitle = values.value(0);
    m_strAuthor = values.value(1);
    m_strDateTime = values.value(2);
    m_strCreditsThanks = values.value(3);
}

void OrbelReport::reportTemplateCount(const QMap<QString, QString>& info)
{
    // A missing or non-numeric id becomes 0 and is looked up as such.
    const int templateId = info.value(QStringLiteral("templateID")).toInt(nullptr, 10);
    ReporterLock lock;
    auto record = m_mapTemplates.find(templateId);
    if (record == m_mapTemplates.end()) {
        TemplateStat unregistered;
        unregistered.count = 1;
        unregistered.name = kUnregisteredTemplateName;
        m_mapTemplates.insert(kUnregisteredTemplateId, unregistered);
        return;
    }

    // Both pointer arrays must keep the order of kTemplateTextKeys, because one index serves all
    // three.
    QString* const lastSeen[kTemplateTextCount]
        = {&m_strMainTitle, &m_strAuthor, &m_strDateTime, &m_strCreditsThanks};
    int* const changes[kTemplateTextCount]
        = {&m_nMainTitleChanges, &m_nAuthorChanges, &m_nDateTimeChanges, &m_nCreditsThanksChanges};
    for (int i = 0; i < kTemplateTextCount; ++i) {
        const QString text = info.value(kTemplateTextKeys[i]);
        // Each text is compared with the previous use, not with the default: from default A, the
        // uses B, B, A make two changes. A missing key reads as an empty text.
        if (text != *lastSeen[i]) {
            *lastSeen[i] = text;
            ++*changes[i];
        }
    }
    ++record->count;
}

void OrbelReport::reportTemplateStatus()
{
    QMap<QString, QString> report;
    {
        ReporterLock lock;
        if (m_mapTemplates.isEmpty() || m_strReportUrl.isEmpty())
            return;
        report = OrbelReporting::newStatusReport(m_strProductId, m_strProductVersion, kReportType);
        const int changes[kTemplateTextCount]
            = {m_nMainTitleChanges, m_nAuthorChanges, m_nDateTimeChanges, m_nCreditsThanksChanges};
        for (int i = 0; i < kTemplateTextCount; ++i)
            report.insert(kTemplateTextKeys[i], QString::number(changes[i]));

        bool anyTemplate = false;
        for (auto it = m_mapTemplates.cbegin(); it != m_mapTemplates.cend(); ++it) {
            // Names recorded but not used yet stay out of the report.
            if (it->count == 0 || it->name.isEmpty())
                continue;
            // A later record of the same name overwrites the earlier one.
            report.insert(QLatin1String("template[") + it->name + QLatin1Char(']'),
                          QString::number(it->count));
            anyTemplate = true;
        }
        if (!anyTemplate)
            return;
    }
    // Outside the lock, which reportInfo takes again.
    instanse()->reportInfo(report);
}
