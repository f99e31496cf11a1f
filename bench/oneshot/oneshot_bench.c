/*
 * The cost of a one-shot command: two command lines run as whole processes,
 * one after the other, many times, and the time of each from its start to
 * its exit.
 *
 *   vesmora-oneshot-bench [--runs N] [--warmup W] [--fixed-addresses] COMMAND [ARG...] -- BASELINE [ARG...]
 *
 * --fixed-addresses runs both without address-space randomisation (the
 * ADDR_NO_RANDOMIZE personality, which the children inherit), so that every
 * run maps each program and library where the last run did. Under an
 * emulator such as QEMU's TCG, code met at a new address is translated
 * again, in every process; a processor pays nothing for the address, so
 * in an emulated machine this option measures what a board would see.
 *
 * Each of N rounds (default 30) runs the command and the baseline once, in
 * an order that turns with the round, each with standard input and output
 * on /dev/null (standard error stays, so a failure says why). The ratio is
 * the median over the rounds of each round's command time over its
 * baseline time: the two are measured moments apart, so a change of the
 * load on the machine moves both, and the median leaves out the rounds that
 * a burst of load hit in one of them only. The times printed are each
 * one's median and fastest run, with the median of the processor time and
 * the minor page faults that the kernel accounted to it. W rounds (default 3) run first and are not
 * counted: the first runs fill the page cache. The last line holds the
 * figures for scripts:
 *
 *   figures: ratio=R command_ms=T baseline_ms=T command_fastest_ms=T baseline_fastest_ms=T
 *            command_faults=F baseline_faults=F runs=N
 *
 * (one line).
 *
 * Exit status 0 when every run of both exited 0, 1 when one did not (the
 * figures would compare a failure), 2 for bad usage. The ratio is a figure,
 * not a verdict: a caller judges it.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

enum { kMaxRuns = 1000 };

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

/* One run: its wall time, the processor time the kernel accounted to it
 * (user and system) and its minor page faults. */
struct run {
    double wall_ms, cpu_ms, faults;
};

/* Runs argv once; -1 as its time when it could not start or did not exit 0. */
static struct run run_once(char *const argv[]) {
    struct run failed = {-1, -1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const double start = now_ms();
    pid_t pid;
    const int error = posix_spawnp(&pid, argv[0], &actions, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        fprintf(stderr, "vesmora-oneshot-bench: %s: %s\n", argv[0], strerror(error));
        return failed;
    }
    int status;
    struct rusage usage;
    while (wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR) return failed;
    const double elapsed = now_ms() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "vesmora-oneshot-bench: %s: exit status %d\n", argv[0],
                WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        return failed;
    }
    struct run done = {elapsed,
                       (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                           (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3,
                       (double)usage.ru_minflt};
    return done;
}

static int compare(const void *a, const void *b) {
    const double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

static double median(double *values, int count) {
    qsort(values, (size_t)count, sizeof *values, compare);
    return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

static int count_arg(const char *text, const char *name, int min, int max) {
    char *end;
    const long value = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value < min || value > max) {
        fprintf(stderr, "vesmora-oneshot-bench: %s: \"%s\" is not a number from %d to %d\n", name, text, min,
                max);
        exit(2);
    }
    return (int)value;
}

int main(int argc, char **argv) {
    int runs = 30, warmup = 3, k = 1;
    while (k < argc && strncmp(argv[k], "--", 2) == 0 && argv[k][2] != '\0') {
        if (strcmp(argv[k], "--fixed-addresses") == 0) {
            if (personality(personality(0xffffffff) | ADDR_NO_RANDOMIZE) == -1) {
                fprintf(stderr, "vesmora-oneshot-bench: --fixed-addresses: %s\n", strerror(errno));
                return 2;
            }
            k += 1;
        } else if (k + 1 < argc && strcmp(argv[k], "--runs") == 0) {
            runs = count_arg(argv[k + 1], "--runs", 1, kMaxRuns);
            k += 2;
        } else if (k + 1 < argc && strcmp(argv[k], "--warmup") == 0) {
            warmup = count_arg(argv[k + 1], "--warmup", 0, 100);
            k += 2;
        } else {
            break;
        }
    }
    char **command = argv + k, **baseline = NULL;
    for (int j = k; j < argc; ++j)
        if (strcmp(argv[j], "--") == 0) {
            argv[j] = NULL;
            baseline = argv + j + 1;
            break;
        }
    if (command[0] == NULL || baseline == NULL || baseline[0] == NULL) {
        fprintf(stderr, "usage: vesmora-oneshot-bench [--runs N] [--warmup W] [--fixed-addresses] COMMAND [ARG...] -- "
                        "BASELINE [ARG...]\n");
        return 2;
    }
    static double command_ms[kMaxRuns], baseline_ms[kMaxRuns], ratio[kMaxRuns];
    static double command_cpu[kMaxRuns], baseline_cpu[kMaxRuns], command_faults[kMaxRuns],
        baseline_faults[kMaxRuns];
    for (int round = -warmup; round < runs; ++round) {
        struct run a, b;
        if (round % 2 == 0) {
            a = run_once(command);
            b = run_once(baseline);
        } else {
            b = run_once(baseline);
            a = run_once(command);
        }
        if (a.wall_ms < 0 || b.wall_ms < 0) return 1;
        if (round < 0) continue;
        command_ms[round] = a.wall_ms;
        baseline_ms[round] = b.wall_ms;
        ratio[round] = a.wall_ms / b.wall_ms;
        command_cpu[round] = a.cpu_ms;
        baseline_cpu[round] = b.cpu_ms;
        command_faults[round] = a.faults;
        baseline_faults[round] = b.faults;
    }
    const double r = median(ratio, runs);
    const double a = median(command_ms, runs), b = median(baseline_ms, runs);
    const double a_cpu = median(command_cpu, runs), b_cpu = median(baseline_cpu, runs);
    const double a_faults = median(command_faults, runs), b_faults = median(baseline_faults, runs);
    printf("command  %8.2f ms median, %8.2f ms fastest; processor %6.2f ms, %5.0f page faults\n", a,
           command_ms[0], a_cpu, a_faults);
    printf("baseline %8.2f ms median, %8.2f ms fastest; processor %6.2f ms, %5.0f page faults\n", b,
           baseline_ms[0], b_cpu, b_faults);
    printf("ratio    %8.3f (median of %d rounds' ratios)\n", r, runs);
    printf("figures: ratio=%.3f command_ms=%.2f baseline_ms=%.2f command_fastest_ms=%.2f "
           "baseline_fastest_ms=%.2f command_faults=%.0f baseline_faults=%.0f runs=%d\n",
           r, a, b, command_ms[0], baseline_ms[0], a_faults, b_faults, runs);
    return 0;
}
