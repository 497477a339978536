#ifndef SELFTEST_H
#define SELFTEST_H

#include <QtCore/QObject>
#include <QtCore/QString>

class HostWindow;

/**
 * Clicks through the window's buttons the way a user would, waits for the background export
 * to be reported, saves a screenshot if asked to, optionally opts out of statistics, and quits
 * the application. It fails (exit code 1) if the export is never reported or the screenshot
 * cannot be saved.
 */
class SelfTest : public QObject
{
public:
    SelfTest(HostWindow* window, const QString& screenshotPath, bool optOut);

    void start();

private:
    void clickThrough();
    void finish();
    void fail(const char* why);

    HostWindow* const m_window;
    const QString m_screenshotPath;
    const bool m_optOut;
    bool m_finished = false;
};

#endif // SELFTEST_H
