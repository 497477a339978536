#include <Log.h>

#include <benchmark/benchmark.h>

int main(int argc, char** argv)
{
    // The stand-in logger's stderr lines are the host's cost, not the library's.
    SetLogEcho(false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
