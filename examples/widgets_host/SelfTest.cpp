/*
 * Drives the window from inside the event loop: start() queues clickThrough(), whose last click
 * begins an export, and the window's exportReported signal then leads to finish(), which quits. If
 * that signal does not come in time, a timer ends the run through fail(). The exit code is 0 from
 * finish() and 1 from fail().
 */
#include "SelfTest.h"

#include "HostWindow.h"

#include <QtCore/QTimer>
#include <QtGui/QPixmap>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include <cstdio>

namespace {

// The export takes 50 ms; this only bounds a run whose worker never reports back.
constexpr int kExportTimeoutMs = 10000;

} // namespace

SelfTest::SelfTest(HostWindow* window, const QString& screenshotPath, bool optOut)
    : m_window(window)
    , m_screenshotPath(screenshotPath)
    , m_optOut(optOut)
{
    connect(m_window, &HostWindow::exportReported, this, &SelfTest::finish);
}

void SelfTest::start()
{
    // Runs once app.exec() is processing events, where quit() and exit() take effect.
    QTimer::singleShot(0, this, &SelfTest::clickThrough);
}

void SelfTest::clickThrough()
{
    m_window->installButton()->click();
    m_window->openButton()->click();
    m_window->openButton()->click();
    m_window->buyButton()->click();
    // The same texts twice: the second use changes none of them.
    m_window->templateButton()->click();
    m_window->templateButton()->click();
    // Left unescaped, "&" or "%" would break the form-encoded body.
    m_window->feedbackText()->setText(QStringLiteral("Works well: caf\u00e9 & 100%"));
    m_window->feedbackButton()->click();
    m_window->exportButton()->click();
    QTimer::singleShot(kExportTimeoutMs, this, [this] {
        if (!m_finished)
            fail("the background export was never reported");
    });
}

void SelfTest::finish()
{
    m_finished = true;
    if (!m_screenshotPath.isEmpty()) {
        if (!m_window->grab().save(m_screenshotPath, "PNG")) {
            fail("cannot save the screenshot");
            return;
        }
        std::printf("screenshot: %s\n", qUtf8Printable(m_screenshotPath));
        std::fflush(stdout);
    }
    // Must come before quit(): the URL is then already empty when finishReporting() runs, so no
    // status reports go out.
    if (m_optOut)
        m_window->statisticsBox()->setChecked(false);
    QApplication::quit();
}

void SelfTest::fail(const char* why)
{
    std::fprintf(stderr, "selftest failed: %s\n", why);
    QApplication::exit(1);
}
