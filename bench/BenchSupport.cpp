/*
 * Supplies the benchmarks with input and setup: status reports, directories of spool files, a
 * reset of the peak memory figure and a short-lived TLS certificate. Report and file contents
 * follow from the arguments alone, so runs can be compared. The functions share no state and need
 * no order of calls.
 */
#include "BenchSupport.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QUuid>

#include <cstdlib>
#include <fstream>

QMap<QString, QString> statusReport(int products)
{
    QMap<QString, QString> report;
    report.insert(QStringLiteral("productID"), QStringLiteral("video-editor"));
    report.insert(QStringLiteral("productVersion"), QStringLiteral("12.4.0.1187"));
    report.insert(QStringLiteral("type"), QStringLiteral("recommend"));
    // The numbers derive from the index, so products differ: product 2 gets downloaded 7, buynow 2
    // and open 39.
    for (int i = 0; i < products; ++i) {
        const QString prefix = QStringLiteral("product[%1]").arg(i);
        report.insert(prefix + QStringLiteral("[productID]"), QStringLiteral("product-%1").arg(i));
        report.insert(prefix + QStringLiteral("[name]"),
                      QStringLiteral("Orbel Converter Pro %1").arg(i));
        report.insert(prefix + QStringLiteral("[downloaded]"), QString::number(3 * i + 1));
        report.insert(prefix + QStringLiteral("[buynow]"), QString::number(i));
        report.insert(prefix + QStringLiteral("[open]"), QString::number(17 * i + 5));
    }
    return report;
}

void writeSpoolFiles(const QString& dir, int count, int bytes)
{
    QDir().mkpath(dir);
    for (int i = 0; i < count; ++i) {
        QByteArray body = "n=" + QByteArray::number(i) + "&pad=";
        // For file 7 and 100 bytes, the 8-byte "n=7&pad=" gets 92 more. A prefix longer than the
        // requested size is kept whole, with no padding.
        body += QByteArray(qMax(0, bytes - body.size()), 'x');
        QFile file(dir + QStringLiteral("/%1.report").arg(i));
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(body);
    }
}

void writeReportFiles(const QString& dir, int count, int bytes)
{
    QDir().mkpath(dir);
    for (int i = 0; i < count; ++i) {
        QByteArray body = "n=" + QByteArray::number(i) + "&pad=";
        body += QByteArray(qMax(0, bytes - body.size()), 'x');
        // With random names a second call adds files, where writeSpoolFiles overwrites its
        // numbered ones.
        QFile file(dir + QLatin1Char('/') + QUuid::createUuid().toString()
                   + QStringLiteral(".report"));
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(body);
    }
}

void resetPeakMemory()
{
    // "5" resets the peak resident set size to the current one (Linux 4.0 and later).
    std::ofstream("/proc/self/clear_refs") << "5";
}

bool makeTestCertificate(const std::string& dir, std::string* certPath, std::string* keyPath)
{
    *certPath = dir + "/cert.pem";
    *keyPath = dir + "/key.pem";
    // -nodes leaves the key without a passphrase, so a server can load it unattended; the
    // subjectAltName lets clients that check the address accept 127.0.0.1.
    const std::string command
        = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
          " -addext subjectAltName=IP:127.0.0.1 -keyout "
          + *keyPath + " -out " + *certPath + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}
