// Loaded into the program by bench_web (LD_PRELOAD, set by bench_web_app) to learn what the
// program itself cost: its CPU time when its image starts and when it exits, appended as one line
// "PID START_US END_US" to the file BENCH_WEB_RUSAGE names. It changes nothing the program does
// and is never part of the program, only of this benchmark.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

long long cpuMicros() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000LL + r.ru_utime.tv_usec +
           r.ru_stime.tv_usec;
}

long long startMicros = 0;

__attribute__((constructor)) void atStart() {
    startMicros = cpuMicros();
}

__attribute__((destructor)) void atExit() {
    const char* path = std::getenv("BENCH_WEB_RUSAGE");
    if (!path) return;
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    char line[96];
    const int n = std::snprintf(line, sizeof line, "%d %lld %lld\n", static_cast<int>(getpid()),
                                startMicros, cpuMicros());
    if (n > 0) (void)!write(fd, line, static_cast<size_t>(n));
    close(fd);
}

}  // namespace
