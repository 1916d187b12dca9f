// bench_rss FILE COMMAND [ARGS]: runs COMMAND with this program's standard streams and appends
// its peak resident size (KiB, from wait4) to FILE; exits with its status. Linked statically and
// small: the kernel counts a spawned command's peak from the process it was spawned from, so the
// benchmarks measure a command's own memory through this instead of spawning it themselves.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_rss FILE COMMAND [ARGS]\n");
        return 64;
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[2], nullptr, nullptr, argv + 2, environ) != 0) return 127;
    rusage ru{};
    int ws = 0;
    if (wait4(pid, &ws, 0, &ru) != pid) return 70;
    const int fd = open(argv[1], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        char line[32];
        const int n = std::snprintf(line, sizeof line, "%ld\n", ru.ru_maxrss);
        if (write(fd, line, static_cast<size_t>(n)) != n) return 74;
        close(fd);
    }
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}
