// The program as bench_web has both bridges run it: the shipped ulvo_app, started with
// bench_web_rusage loaded into it (LD_PRELOAD) so that the benchmark can tell its CPU time from the
// bridge's. It only sets those two variables and replaces itself with the program (no process of
// its own is left); nothing else changes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int, char** argv) {
    // The bridges start the program in a clean environment: the file is fixed when this is built.
    setenv("LD_PRELOAD", BENCH_WEB_RUSAGE_LIB, 1);
    setenv("BENCH_WEB_RUSAGE", BENCH_WEB_RUSAGE_FILE, 1);
    argv[0] = const_cast<char*>(ULVO_APP_PATH);
    execv(ULVO_APP_PATH, argv);
    std::perror("bench_web_app: " ULVO_APP_PATH);
    return 127;
}
