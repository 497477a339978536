#ifndef HOSTWINDOW_H
#define HOSTWINDOW_H

#include <QtCore/QThreadPool>
#include <QtWidgets/QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

/**
 * The host's one window: each button is a user action the host counts or reports. The
 * reporter itself is configured in main(); this window only calls it, on the GUI thread.
 */
class HostWindow : public QWidget
{
    Q_OBJECT

public:
    HostWindow(const QString& reportUrl, const QString& spoolDir);
    ~HostWindow() override;

    QPushButton* installButton() const { return m_install; }
    QPushButton* openButton() const { return m_open; }
    QPushButton* buyButton() const { return m_buy; }
    QPushButton* templateButton() const { return m_useTemplate; }
    QPushButton* feedbackButton() const { return m_sendFeedback; }
    QPushButton* exportButton() const { return m_export; }
    QLineEdit* feedbackText() const { return m_feedbackText; }
    QCheckBox* statisticsBox() const { return m_statistics; }

signals:
    /** An export finished on its worker and was reported from the GUI thread. */
    void exportReported();

private:
    void startExport();
    void reportExportFinished(const QString& format);
    void setStatisticsAllowed(bool allowed);
    void showReportingState();

    const QString m_reportUrl;
    const QString m_spoolDir;
    QPushButton* m_install;
    QPushButton* m_open;
    QPushButton* m_buy;
    QPushButton* m_useTemplate;
    QLineEdit* m_feedbackText;
    QPushButton* m_sendFeedback;
    QPushButton* m_export;
    QCheckBox* m_statistics;
    QLabel* m_state;
    // The host's own background work; its tasks post back to this window, so the window waits
    // for them before it goes.
    QThreadPool m_workers;
};

#endif // HOSTWINDOW_H
