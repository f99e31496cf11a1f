/*
 * A benchmark module for ipmi_sim, loaded beside the module: the emulator
 * command
 *
 *   vesmora_bench_poll MC ROUNDS POLLS FILE KIND OPTIONS...
 *
 * polls one sensor of the module's KIND (vesmora_fan, ...) with OPTIONS and
 * one of ipmi_sim's own file sensors on FILE, POLLS times each a round, in
 * ROUNDS rounds that turn the order, through the same poll functions that
 * ipmi_sim's timer calls. It prints each kind's fastest round (per poll),
 * the ratio (the module over the file sensor: the median of the rounds'
 * ratios, so that load that comes and goes moves both), and the values both
 * read. ipmi/bench.py runs it on a fake hwmon tree.
 *
 * The module's poll starts a read on a worker thread and takes in the one
 * that has finished: each module poll here is followed by a wait until the
 * worker says its read has ended (the module's eventfd, the process's one),
 * so that the next poll hands that reading over. Two figures come of it:
 * the loop's share (the time inside the poll functions, what ipmi_sim's
 * loop spends, which the ratio compares) and the round trip (poll, read on
 * the worker, hand-over).
 */
#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <OpenIPMI/mcserv.h>

#include "ipmi_sim_exports.h"

#define MODULE_EXPORT __attribute__((visibility("default")))

/* Sensor numbers no configuration of ours uses: the module's handler tells
 * ipmi_sim of availability by number, which finds no sensor there. */
enum { BENCH_SENSOR_MODULE = 250, BENCH_SENSOR_FILE = 251, MAX_ROUNDS = 1000 };

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static int compare(const void *a, const void *b) {
    const double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

/* The module's eventfd, by which its workers say a read has ended: the
 * process's one eventfd. -1 when there is none. */
static int find_worker_fd(void) {
    DIR *fds = opendir("/proc/self/fd");
    if (fds == NULL) return -1;
    int found = -1;
    for (struct dirent *entry; found < 0 && (entry = readdir(fds)) != NULL;) {
        char path[300], target[64];
        snprintf(path, sizeof path, "/proc/self/fd/%s", entry->d_name);
        const ssize_t length = readlink(path, target, sizeof target - 1);
        if (length <= 0) continue;
        target[length] = '\0';
        if (strcmp(target, "anon_inode:[eventfd]") == 0) found = atoi(entry->d_name);
    }
    closedir(fds);
    return found;
}

/* Runs `polls` polls; the time spent inside the poll functions, or -1
 * with *failure set; *whole gets the time with the waits. With
 * `worker_fd`, each poll waits (at most 10 s, a hang's bound) for the read
 * it started to end. */
static double time_polls(ipmi_sensor_handler_t *handler, void *data, long polls, unsigned *value, int worker_fd,
                         double *whole, const char **failure) {
    const double start = now();
    double inside = 0;
    for (long k = 0; k < polls; ++k) {
        const char *error = NULL;
        const double before = now();
        if (handler->poll(data, value, &error) != 0) {
            *failure = error ? error : "poll failed";
            return -1;
        }
        inside += now() - before;
        struct pollfd ended = {.fd = worker_fd, .events = POLLIN};
        if (worker_fd >= 0 && poll(&ended, 1, 10000) != 1) {
            *failure = "the module's read did not end within 10 s";
            return -1;
        }
    }
    *whole = now() - start;
    return inside;
}

static int next_number(char **toks, long *value) {
    const char *word = mystrtok(NULL, " \t\n", toks);
    char *end = NULL;
    if (word == NULL) return -1;
    *value = strtol(word, &end, 0);
    return *end == '\0' ? 0 : -1;
}

/* The two sensors polled: the module's, of KIND with OPTIONS, and
 * ipmi_sim's file sensor on FILE, which divides as the module's does so
 * that both read the same value. */
struct contenders {
    ipmi_sensor_handler_t *module, *own;
    void *module_data, *file_data;
};

/* Each handler reads its options from the rest of a line, as after
 * `sensor_add ... poll RATE KIND`. 0, or -1 with *failure set. */
static int start_sensors(lmc_data_t *mc, char **toks, const char *file, const char *kind, struct contenders *c,
                         const char **failure) {
    static char why[160];
    c->module = ipmi_sensor_find_handler(kind);
    c->own = ipmi_sensor_find_handler("file");
    if (c->module == NULL || c->own == NULL) {
        snprintf(why, sizeof why, "no sensor kind %s (is the module loaded?)", c->module ? "file" : kind);
        *failure = why;
        return -1;
    }
    char module_line[512], file_line[600];
    const char *divide = strstr(*toks, "div=");
    snprintf(module_line, sizeof module_line, "%s", *toks);
    snprintf(file_line, sizeof file_line, "\"%s\" %.*s", file, divide ? (int)strcspn(divide, " \t\n") : 0,
             divide ? divide : "");
    char *module_toks = module_line, *file_toks = file_line;
    const char *error = NULL;
    if (c->module->init(mc, 0, BENCH_SENSOR_MODULE, &module_toks, c->module->cb_data, &c->module_data, &error) != 0 ||
        c->own->init(mc, 0, BENCH_SENSOR_FILE, &file_toks, c->own->cb_data, &c->file_data, &error) != 0) {
        *failure = error ? error : "a sensor would not start";
        return -1;
    }
    return 0;
}

/* What the rounds measured: each kind's fastest round, the fastest round
 * trip of the module's, the median of the rounds' ratios, the last values. */
struct figures {
    double module, file, trip, median;
    unsigned module_value, file_value;
};

/* `rounds` rounds of `polls` polls of each, the order turned every round.
 * 0, or -1 with *failure set. */
static int run_rounds(const struct contenders *c, long rounds, long polls, int worker_fd, struct figures *f,
                      const char **failure) {
    static double ratios[MAX_ROUNDS];
    *f = (struct figures){.module = 1e9, .file = 1e9, .trip = 1e9};
    double whole = 0;
    for (long round = 0; round < rounds; ++round) {
        double module_time, file_time;
        if (round % 2 == 0) {
            module_time = time_polls(c->module, c->module_data, polls, &f->module_value, worker_fd, &whole, failure);
            file_time = time_polls(c->own, c->file_data, polls, &f->file_value, -1, &(double){0}, failure);
        } else {
            file_time = time_polls(c->own, c->file_data, polls, &f->file_value, -1, &(double){0}, failure);
            module_time = time_polls(c->module, c->module_data, polls, &f->module_value, worker_fd, &whole, failure);
        }
        if (whole < f->trip) f->trip = whole;
        if (module_time < 0 || file_time < 0) return -1;
        ratios[round] = module_time / file_time;
        if (module_time < f->module) f->module = module_time;
        if (file_time < f->file) f->file = file_time;
    }
    qsort(ratios, (size_t)rounds, sizeof ratios[0], compare);
    f->median = rounds % 2 ? ratios[rounds / 2] : (ratios[rounds / 2 - 1] + ratios[rounds / 2]) / 2;
    return 0;
}

static int bench_poll(emu_out_t *out, emu_data_t *emu, lmc_data_t *mc, char **toks) {
    (void)emu;
    long rounds = 0, polls = 0;
    const char *file = NULL, *kind = NULL, *failure = NULL;
    if (next_number(toks, &rounds) != 0 || next_number(toks, &polls) != 0 || rounds < 1 ||
        rounds > MAX_ROUNDS || polls < 1 || (file = mystrtok(NULL, " \t\n", toks)) == NULL ||
        (kind = mystrtok(NULL, " \t\n", toks)) == NULL) {
        out->eprintf(out, "vesmora_bench_poll: usage: MC ROUNDS(1-%d) POLLS FILE KIND OPTIONS...\n", MAX_ROUNDS);
        return EINVAL;
    }
    struct contenders contenders;
    if (start_sensors(mc, toks, file, kind, &contenders, &failure) != 0) {
        out->eprintf(out, "vesmora_bench_poll: %s\n", failure);
        return EINVAL;
    }
    const int worker_fd = find_worker_fd();
    if (worker_fd < 0) {
        out->eprintf(out, "vesmora_bench_poll: the module's worker descriptor is not there\n");
        return EINVAL;
    }
    struct figures f;
    if (run_rounds(&contenders, rounds, polls, worker_fd, &f, &failure) != 0) {
        out->eprintf(out, "vesmora_bench_poll: %s\n", failure);
        return EIO;
    }
    out->eprintf(out,
                 "vesmora_bench_poll: %s %.2f us, file %.2f us a poll on the loop (fastest of %ld rounds of %ld); "
                 "ratio %.3f (median of the rounds; fastest rounds %.3f); the module's round trip %.2f us; "
                 "values %u and %u\n",
                 kind, f.module / (double)polls * 1e6, f.file / (double)polls * 1e6, rounds, polls, f.median,
                 f.module / f.file, f.trip / (double)polls * 1e6, f.module_value, f.file_value);
    return 0;
}

MODULE_EXPORT int ipmi_sim_module_print_version(sys_data_t *sys, const char *options) {
    (void)sys;
    (void)options;
    printf("vesmora ipmi_sim poll benchmark\n");
    return 0;
}

MODULE_EXPORT int ipmi_sim_module_init(sys_data_t *sys, const char *options) {
    (void)sys;
    (void)options;
    return ipmi_emu_add_cmd("vesmora_bench_poll", MC, bench_poll);
}
