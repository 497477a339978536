// A shop's host: checks the version resource of the OrbelReport.dll it loaded against the
// package it was built with, then sends one report with non-ASCII values and succeeds when it
// was delivered and logged.
//   zip_host <report url> <spool dir>
#include <Log.h>
#include <OrbelReport.h>

#include <QtCore/QDir>
#include <QtCore/QThreadPool>

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <vector>

namespace {

// The FileVersion string of the OrbelReport.dll this process loaded, as installers read it.
QString loadedLibraryVersion()
{
    wchar_t path[MAX_PATH] = {};
    const HMODULE module = GetModuleHandleW(L"OrbelReport.dll");
    if (module == nullptr || GetModuleFileNameW(module, path, MAX_PATH) == 0)
        return QString();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    std::vector<char> data(size);
    void* value = nullptr;
    UINT length = 0;
    if (size == 0 || !GetFileVersionInfoW(path, 0, size, data.data())
        || !VerQueryValueW(data.data(), L"\\StringFileInfo\\040904B0\\FileVersion", &value,
                           &length))
        return QString();
    return QString::fromWCharArray(static_cast<const wchar_t*>(value)).remove(QChar(0));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const QString version = loadedLibraryVersion();
    std::printf("OrbelReport.dll FileVersion %s\n", version.toUtf8().constData());
    if (version != QStringLiteral(CMAKE_PACKAGE_VERSION))
        return 1;

    static std::atomic<bool> loggedSuccess(false);
    SetLogEcho(false);
    SetLogSink([](const std::string& tag, int, const std::string& message) {
        if (tag == "Report" && message == "report OK!!!")
            loggedSuccess = true;
    });
    const QString spoolDir = QString::fromLocal8Bit(argv[2]);
    OrbelReport* reporter = OrbelReport::instanse();
    reporter->reportInitialize(QString::fromLocal8Bit(argv[1]), spoolDir);
    reporter->reportInfo(
        {{QStringLiteral("type"), QStringLiteral("zip-host")},
         {QStringLiteral("note"), QStringLiteral("Zo\u00eb \u041c\u0438\u0440 \u20ac")}});
    QThreadPool::globalInstance()->waitForDone();
    OrbelReport::release();
    SetLogSink(LogSink());
    return QDir(spoolDir).entryList(QDir::Files).isEmpty() && loggedSuccess ? 0 : 1;
}
