/*
 * Turns clicks into calls on the reporter and shows whether reporting is on. The counting handlers
 * call the shared OrbelReport instance directly, while an export takes a detour: startExport()
 * runs a task on the window's own pool, which queues reportExportFinished() back to the GUI
 * thread. The statistics box drives setStatisticsAllowed(), which switches the reporter and then
 * refreshes the label. The reporter has to be configured before the window is built, because the
 * constructor already reads its state.
 */
#include "HostWindow.h"

#include "HostReporting.h"

#include <OrbelReport.h>

#include <QtCore/QDir>
#include <QtCore/QThread>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

namespace {

const QString kEditorId = QStringLiteral("editor");
const QString kEditorName = QStringLiteral("Orbel Editor");
const QString kConverterId = QStringLiteral("converter");
const QString kConverterName = QStringLiteral("Orbel Converter");

// Stands in for the work of a real export, so that its report comes from a worker thread.
constexpr unsigned long kExportMilliseconds = 50;

} // namespace

HostWindow::HostWindow(const QString& reportUrl, const QString& spoolDir)
    : m_reportUrl(reportUrl)
    , m_spoolDir(spoolDir)
    , m_install(new QPushButton(tr("Install %1").arg(kEditorName)))
    , m_open(new QPushButton(tr("Open %1").arg(kEditorName)))
    , m_buy(new QPushButton(tr("Buy %1 and %2").arg(kEditorName, kConverterName)))
    , m_useTemplate(new QPushButton(tr("Title the movie with the Classic template")))
    , m_feedbackText(new QLineEdit(tr("Works well")))
    , m_sendFeedback(new QPushButton(tr("Send feedback")))
    , m_export(new QPushButton(tr("Export in the background")))
    , m_statistics(new QCheckBox(tr("Send anonymous usage statistics")))
    , m_state(new QLabel)
{
    setWindowTitle(tr("Orbel widgets host"));
    // The widgets are created without a parent; adding them to a layout installed on this window
    // makes the window own and delete them.
    auto* layout = new QVBoxLayout(this);
    for (QWidget* widget : {static_cast<QWidget*>(m_install), static_cast<QWidget*>(m_open),
                            static_cast<QWidget*>(m_buy), static_cast<QWidget*>(m_useTemplate),
                            static_cast<QWidget*>(m_feedbackText),
                            static_cast<QWidget*>(m_sendFeedback), static_cast<QWidget*>(m_export),
                            static_cast<QWidget*>(m_statistics), static_cast<QWidget*>(m_state)})
        layout->addWidget(widget);

    // Counting only touches memory: these are cheap enough for any click handler.
    connect(m_install, &QPushButton::clicked, this,
            [] { OrbelReport::instanse()->reportInstallCount(kEditorId, kEditorName); });
    connect(m_open, &QPushButton::clicked, this,
            [] { OrbelReport::instanse()->reportOpenCount(kEditorId, kEditorName); });
    connect(m_buy, &QPushButton::clicked, this, [] {
        // The two lists are matched by index, so one click adds one buy-now to each product.
        OrbelReport::instanse()->reportBuynowCount({kEditorId, kConverterId},
                                                   {kEditorName, kConverterName});
    });
    connect(m_useTemplate, &QPushButton::clicked, this, [] {
        // The id travels as text, here "1". With reporting on at start, the first click changes
        // just the main title, from the default "My Movie" to "Summer Trip"; a second click adds a
        // use but no change.
        OrbelReport::instanse()->reportTemplateCount(
            {{QStringLiteral("templateID"), QString::number(kClassicTemplateId)},
             {QStringLiteral("mainTitle"), QStringLiteral("Summer Trip")},
             {QStringLiteral("author"), QStringLiteral("Me")},
             {QStringLiteral("dateTime"), QStringLiteral("Today")},
             {QStringLiteral("creditsThanks"), QStringLiteral("Thanks")}});
    });
    // A report the host composes itself: spooled now, posted in the background.
    connect(m_sendFeedback, &QPushButton::clicked, this, [this] {
        OrbelReport::instanse()->reportInfo({{QStringLiteral("type"), QStringLiteral("feedback")},
                                             {QStringLiteral("productID"), kHostProductId},
                                             {QStringLiteral("productVersion"), kHostVersion},
                                             {QStringLiteral("text"), m_feedbackText->text()}});
    });
    connect(m_export, &QPushButton::clicked, this, &HostWindow::startExport);

    // Set before toggled is connected: otherwise checking the box here would call startReporting()
    // a second time. Without a URL there is nothing to opt in to, so the box stays unchecked and
    // disabled.
    m_statistics->setChecked(!m_reportUrl.isEmpty());
    m_statistics->setEnabled(!m_reportUrl.isEmpty());
    connect(m_statistics, &QCheckBox::toggled, this, &HostWindow::setStatisticsAllowed);
    showReportingState();
}

HostWindow::~HostWindow()
{
    // The tasks use this window to post their result, so it must outlive them. A result still
    // queued by then is dropped with the window and not reported.
    m_workers.waitForDone();
}

void HostWindow::startExport()
{
    // One export at a time: reportExportFinished() enables the button again.
    m_export->setEnabled(false);
    m_workers.start([this] {
        QThread::msleep(kExportMilliseconds);
        const QString format = QStringLiteral("mp4");
        // The reporter belongs to the GUI thread: the worker hands its report over to it
        // instead of calling the reporter here.
        QMetaObject::invokeMethod(
            this, [this, format] { reportExportFinished(format); }, Qt::QueuedConnection);
    });
}

void HostWindow::reportExportFinished(const QString& format)
{
    OrbelReport::instanse()->reportInfo({{QStringLiteral("type"), QStringLiteral("export")},
                                         {QStringLiteral("productID"), kHostProductId},
                                         {QStringLiteral("productVersion"), kHostVersion},
                                         {QStringLiteral("format"), format}});
    m_export->setEnabled(true);
    emit exportReported();
}

void HostWindow::setStatisticsAllowed(bool allowed)
{
    if (allowed) {
        startReporting(m_reportUrl, m_spoolDir);
    } else {
        // Opting out: an empty URL stops every new report, and removing the spool folder purges
        // the reports still waiting there; nothing else would ever delete them.
        OrbelReport::instanse()->reportInitialize(QString(), m_spoolDir);
        // The whole folder goes, whatever its files are called, so it must hold nothing but
        // reports. The first report after opting back in creates it again.
        QDir(m_spoolDir).removeRecursively();
    }
    showReportingState();
}

void HostWindow::showReportingState()
{
    // Both values go in with one arg() call: chained calls would take a "%2F" inside the URL for
    // the second placeholder.
    m_state->setText(OrbelReport::instanse()->supportReport()
                         ? tr("Reports go to %1\nand wait in %2").arg(m_reportUrl, m_spoolDir)
                         : tr("Usage statistics are off"));
}
