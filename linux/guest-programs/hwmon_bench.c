/*
 * The cost of the fan and PECI libraries' calls, which confirm before each
 * read that the hwmon device they bound is still the one configured (its
 * name, and its device link where the configuration gives one), against
 * their floor: a direct read of the same sysfs file (open, read, close).
 * On a fake tree that the program makes in a temporary directory and points
 * VESMORA_LINUX_ROOT at: a max31785 configured with its device path, as the
 * emulated BMC's example configuration has it, and CPU 0's
 * peci_cputemp.cpu0.
 *
 *   vesmora-linux-hwmon-bench [--rounds R] [--calls N]
 *
 * Each of R rounds (default 40) times N calls (default 200) of each kind, in
 * an order that turns with the round: get_fan_speed(0) and the direct read
 * of fan1_input, issue_peci_cmd(GetTemp() of 0x30) and the direct read of
 * temp1_input. Each ratio is the median over the rounds of that round's
 * library time over its floor time (measured moments apart, so that load
 * on the machine moves both); the times are the fastest rounds'. The last
 * line holds the figures for scripts:
 *
 *   figures: fan_ratio=R peci_ratio=R fan_us=T fan_floor_us=T peci_us=T peci_floor_us=T
 *
 * Exit status 0 when every call succeeded with the value the files hold,
 * 1 when not, 2 for bad usage or a tree that cannot be made. The ratios are
 * figures, not verdicts (target: at most 1.25, docs/linux-drivers.md).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fan_driver.h"
#include "peci_driver.h"
#include "vesmora_linux.h"
#include "guest_programs.h"

enum { kMaxRounds = kVmMaxRounds };

static char root[256];
static char fan_input[512], temp_input[512];
static int failures;

/* The tree's files and directories, removed again at the end. */
static const char *const dirs[] = {
    "/sys", "/sys/devices", "/sys/devices/i2c-4", "/sys/devices/i2c-4/4-0052", "/sys/class",
    "/sys/class/hwmon", "/sys/class/hwmon/hwmon1", "/sys/class/hwmon/hwmon2", "/etc",
};
static const struct {
    const char *path, *text;
} files[] = {
    {"/sys/class/hwmon/hwmon1/name", "max31785\n"},
    {"/sys/class/hwmon/hwmon1/pwm1", "39\n"},
    {"/sys/class/hwmon/hwmon1/fan1_input", "3000\n"},
    {"/sys/class/hwmon/hwmon2/name", "peci_cputemp.cpu0\n"},
    {"/sys/class/hwmon/hwmon2/temp1_input", "45500\n"},
    {"/etc/linux-drivers.conf", "fan 0 max31785 pwm device /sys/devices/i2c-4/4-0052 channels 1 1\n"},
};
static const char device_link[] = "/sys/class/hwmon/hwmon1/device";

static int make_tree(void) {
    const char *tmp = getenv("TMPDIR");
    snprintf(root, sizeof root, "%s/vesmora-hwmon-bench-XXXXXX", tmp != NULL && tmp[0] ? tmp : "/tmp");
    if (mkdtemp(root) == NULL) return -1;
    char path[512];
    for (size_t k = 0; k < sizeof dirs / sizeof dirs[0]; ++k) {
        snprintf(path, sizeof path, "%s%s", root, dirs[k]);
        if (mkdir(path, 0755) != 0) return -1;
    }
    for (size_t k = 0; k < sizeof files / sizeof files[0]; ++k) {
        snprintf(path, sizeof path, "%s%s", root, files[k].path);
        FILE *f = fopen(path, "w");
        if (f == NULL) return -1;
        fputs(files[k].text, f);
        if (fclose(f) != 0) return -1;
    }
    char target[512];
    snprintf(target, sizeof target, "%s/sys/devices/i2c-4/4-0052", root);
    snprintf(path, sizeof path, "%s%s", root, device_link);
    return symlink(target, path);
}

static void remove_tree(void) {
    char path[512];
    snprintf(path, sizeof path, "%s%s", root, device_link);
    unlink(path);
    for (size_t k = 0; k < sizeof files / sizeof files[0]; ++k) {
        snprintf(path, sizeof path, "%s%s", root, files[k].path);
        unlink(path);
    }
    for (size_t k = sizeof dirs / sizeof dirs[0]; k-- > 0;) {
        snprintf(path, sizeof path, "%s%s", root, dirs[k]);
        rmdir(path);
    }
    rmdir(root);
}

/* ---- the four kinds of call ------------------------------------------------------ */

static long long direct_read(const char *path) {
    char text[64];
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return -1;
    text[n] = '\0';
    return strtoll(text, NULL, 10);
}

static void fan_call(void) {
    int32_t speed = 0;
    if (get_fan_speed(0, &speed) != 0 || speed != 3000) ++failures;
}

static void fan_floor(void) {
    if (direct_read(fan_input) != 3000) ++failures;
}

static void peci_call(void) {
    uint8_t block[PECI_CMD_BLOCK_SIZE] = {0};
    block[PECI_BLOCK_CLIENT] = PECI_FIRST_CLIENT;
    block[PECI_BLOCK_COMMAND] = PECI_CMD_GET_TEMP;
    block[PECI_BLOCK_WRITE_LEN] = PECI_GET_TEMP_WRITE_LEN;
    block[PECI_BLOCK_REPLY_COUNT] = 3;
    /* 45.5 °C is 2912 sixty-fourths, 0x0b60 */
    if (issue_peci_cmd(block) != 0 || block[PECI_BLOCK_REPLY_AREA] != 0x60 || block[PECI_BLOCK_REPLY_AREA + 1] != 0x0b)
        ++failures;
}

static void peci_floor(void) {
    if (direct_read(temp_input) != 45500) ++failures;
}

static void say_failure(const char *what, int (*last)(char *, size_t, int *)) {
    char text[512] = "";
    last(text, sizeof text, NULL);
    fprintf(stderr, "vesmora-linux-hwmon-bench: %s failed: %s\n", what, text);
}

int main(int argc, char **argv) {
    long rounds = 40, calls = 200;
    for (int k = 1; k < argc; ++k) {
        if (strcmp(argv[k], "--rounds") == 0 && k + 1 < argc) rounds = strtol(argv[++k], NULL, 0);
        else if (strcmp(argv[k], "--calls") == 0 && k + 1 < argc) calls = strtol(argv[++k], NULL, 0);
        else rounds = 0;
    }
    if (rounds < 1 || rounds > kMaxRounds || calls < 1 || calls > 1000000) {
        fprintf(stderr, "usage: vesmora-linux-hwmon-bench [--rounds R] [--calls N]\n");
        return 2;
    }
    if (make_tree() != 0) {
        fprintf(stderr, "vesmora-linux-hwmon-bench: cannot make the tree in %s: %s\n", root, strerror(errno));
        remove_tree();
        return 2;
    }
    char config[512];
    snprintf(config, sizeof config, "%s/etc/linux-drivers.conf", root);
    snprintf(fan_input, sizeof fan_input, "%s/sys/class/hwmon/hwmon1/fan1_input", root);
    snprintf(temp_input, sizeof temp_input, "%s/sys/class/hwmon/hwmon2/temp1_input", root);
    /* Read by each library at its first call. */
    setenv("VESMORA_LINUX_ROOT", root, 1);
    setenv("VESMORA_LINUX_CONFIG", config, 1);
    unsetenv("VESMORA_LINUX_DEBUG");

    fan_call();
    if (failures) say_failure("get_fan_speed(0)", vesmora_linux_fan_last_failure);
    const int fan_failures = failures;
    peci_call();
    if (failures > fan_failures) say_failure("GetTemp() of 0x30", vesmora_linux_peci_last_failure);
    if (failures != 0) {
        remove_tree();
        return 1;
    }

    enum { kFan, kFanFloor, kPeci, kPeciFloor, kKinds };
    void (*const kinds[kKinds])(void) = {fan_call, fan_floor, peci_call, peci_floor};
    static double ns[kKinds][kMaxRounds], fan_ratios[kMaxRounds], peci_ratios[kMaxRounds];
    vm_rounds(kinds, kKinds, rounds, calls, ns);
    for (long r = 0; r < rounds; ++r) {
        fan_ratios[r] = ns[kFan][r] / ns[kFanFloor][r];
        peci_ratios[r] = ns[kPeci][r] / ns[kPeciFloor][r];
    }
    remove_tree();
    for (int kind = 0; kind < kKinds; ++kind) vm_median(ns[kind], rounds);  /* sorted: [0] the fastest round */
    const double fan_ratio = vm_median(fan_ratios, rounds), peci_ratio = vm_median(peci_ratios, rounds);
    printf("hwmon calls on a fake tree (%s): %ld rounds of %ld calls\n", root, rounds, calls);
    printf("  get_fan_speed (device confirmed by name and link): %8.2f us a call (fastest round)\n",
           ns[kFan][0] / 1e3);
    printf("  floor, open + read + close of fan1_input:          %8.2f us\n", ns[kFanFloor][0] / 1e3);
    printf("  issue_peci_cmd GetTemp() (device confirmed by name): %6.2f us\n", ns[kPeci][0] / 1e3);
    printf("  floor, open + read + close of temp1_input:         %8.2f us\n", ns[kPeciFloor][0] / 1e3);
    printf("  ratios (target at most 1.25), the median of the rounds' ratios: fan %.3f, PECI %.3f\n", fan_ratio,
           peci_ratio);
    if (failures != 0) printf("  FAILED: %d calls failed or read another value\n", failures);
    printf("figures: fan_ratio=%.3f peci_ratio=%.3f fan_us=%.2f fan_floor_us=%.2f peci_us=%.2f peci_floor_us=%.2f\n",
           fan_ratio, peci_ratio, ns[kFan][0] / 1e3, ns[kFanFloor][0] / 1e3, ns[kPeci][0] / 1e3,
           ns[kPeciFloor][0] / 1e3);
    return failures == 0 ? 0 : 1;
}
