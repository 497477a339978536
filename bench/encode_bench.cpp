// Body encoding throughput against Qt's own percent-encoding of the same values.
#include "BenchSupport.h"

#include "delivery/ReportBody.h"

#include <benchmark/benchmark.h>

namespace {

// Text with a few non-ASCII characters (an en dash, an accented letter), or ASCII only, as
// most report values are.
QString valueOfLength(int length, bool asciiOnly)
{
    const QString sample
        = asciiOnly ? QStringLiteral("Orbel Editor 2024 - cafe & more/?=~_-.")
                    : QString::fromUtf8("Orbel Editor 2024 \xE2\x80\x93 caf\xC3\xA9 & more/?=~_-.");
    QString value;
    while (value.size() < length)
        value += sample;
    value.truncate(length);
    return value;
}

void BM_EncodeBody(benchmark::State& state)
{
    const QMap<QString, QString> report
        = {{QStringLiteral("value"),
            valueOfLength(static_cast<int>(state.range(0)), state.range(1) != 0)}};
    const qint64 bytes = report.first().toUtf8().size();
    for (auto _ : state)
        benchmark::DoNotOptimize(OrbelDelivery::encodeReportBody(report));
    state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_QtPercentEncoding(benchmark::State& state)
{
    const QString value = valueOfLength(static_cast<int>(state.range(0)), state.range(1) != 0);
    const qint64 bytes = value.toUtf8().size();
    for (auto _ : state)
        benchmark::DoNotOptimize(value.toUtf8().toPercentEncoding());
    state.SetBytesProcessed(state.iterations() * bytes);
}

// The encoding share of reportInfo: a whole status report of 1, 5 or 20 products.
void BM_EncodeStatusReport(benchmark::State& state)
{
    const QMap<QString, QString> report = statusReport(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(OrbelDelivery::encodeReportBody(report));
    state.counters["items"] = report.size();
}

// Arguments: value length in characters, and 1 for ASCII only.
BENCHMARK(BM_EncodeBody)->ArgsProduct({{64, 4096, 262144}, {0, 1}});
BENCHMARK(BM_QtPercentEncoding)->ArgsProduct({{64, 4096, 262144}, {0, 1}});
BENCHMARK(BM_EncodeStatusReport)->Arg(1)->Arg(5)->Arg(20);

} // namespace
