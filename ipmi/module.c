/*
 * The ipmi_sim module of libvesmora: its entry points and its options.
 *
 * ipmi_sim loads it for the `loadlib "PATH" "OPTIONS"` line of its LAN
 * configuration. The module then loads the driver libraries and
 * libvesmora.so.1 as host firmware does (each dlopen'ed RTLD_NOW |
 * RTLD_GLOBAL, the drivers first), switches I2C access on, and adds to
 * ipmi_sim four kinds of polled sensor, chassis control on GPIO pins, FRU
 * device 0 from the board's FRU EEPROM and its OEM commands. It holds every
 * session to its account's privilege (privilege.c), and mends answers of
 * ipmi_sim's that a strict client refuses and the SEL's clock (mends.c).
 * docs/ipmi.md describes the options.
 *
 * ipmi_sim is single-threaded and calls the module only from its event
 * loop; the module's libvesmora calls run on worker threads (workers.h),
 * whose results come back to the loop through a descriptor that ipmi_sim
 * watches. Only workers.c takes a lock: everything else runs on the loop,
 * or, for a call's own record, on the one worker that holds it.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "chassis.h"
#include "driver_list.h"
#include "fru.h"
#include "ipmi_sim_exports.h"
#include "mends.h"
#include "module_log.h"
#include "oem.h"
#include "operations.h"
#include "option_words.h"
#include "privilege.h"
#include "replies.h"
#include "sensors.h"
#include "vesmora_sim.h"
#include "workers.h"

/* Gives the entry points default visibility, so they stay in the dynamic symbol table even where
   the build hides symbols. */
#define MODULE_EXPORT __attribute__((visibility("default")))

/* ---- options ---------------------------------------------------------------- */

#define MAX_DRIVERS 8

/* drivers=linux: the Linux driver library of each driver family, in the
 * families' order. */
#define LINUX_DRIVER(family) "libvesmora_linux_" #family ".so",
/* The macro turns each family name into a string, so a family x would give
   "libvesmora_linux_x.so". A family added to the list is picked up here by itself. */
static const char *const linux_drivers[] = {VESMORA_DRIVER_FAMILIES(LINUX_DRIVER)};
#undef LINUX_DRIVER
/* The drivers=linux branch of set_drivers copies this table without a bounds check, so its size is
   checked at build time instead. */
_Static_assert(sizeof linux_drivers / sizeof linux_drivers[0] <= MAX_DRIVERS, "drivers=linux names too many");

struct options {
    char *words; /* the option string's copy that the pointers below point into */
    const char *drivers[MAX_DRIVERS];
    size_t driver_count;
    const char *library;
    bool i2c_enabled;
    const char *sim_state, *sim_board;
    struct chassis_options chassis;
    struct fru_options fru;
    bool inband_oem_writes;
};

/* Returns EINVAL so that parse_options can report and fail in one statement. */
static int bad_option(const char *word, const char *why) {
    fprintf(stderr, "vesmora: option %s: %s (docs/ipmi.md lists the options)\n", word, why);
    return EINVAL;
}

/* Each kind of option below answers for one word: 1 taken, 0 not of its
 * kind, or OPTION_REFUSED, the refusal said. */
enum { OPTION_REFUSED = -1 };

static const char ambiguous[] = "a number with a leading zero is ambiguous (octal or decimal): write it without";

/* KEY=NUMBER, the number in [low, high]; `range` says what it may be. */
static int number_word(const char *word, const char *key, long low, long high, const char *range, long *number) {
    const char *text = option_value(word, key);
    if (text == NULL) return 0;
    const int error = parse_number(text, low, high, number);
    if (error == 0) return 1;
    bad_option(word, error == NUMBER_AMBIGUOUS ? ambiguous : range);
    return OPTION_REFUSED;
}

/* KEY=high or KEY=low. */
static int active_word(const char *word, const char *key, bool *active_low) {
    const char *text = option_value(word, key);
    if (text == NULL) return 0;
    if (strcmp(text, "high") != 0 && strcmp(text, "low") != 0) {
        bad_option(word, "an active level is high or low");
        return OPTION_REFUSED;
    }
    *active_low = strcmp(text, "low") == 0;
    return 1;
}

/* KEY=on or KEY=off. */
static int switch_word(const char *word, const char *key, bool *on) {
    const char *text = option_value(word, key);
    if (text == NULL || (strcmp(text, "on") != 0 && strcmp(text, "off") != 0)) return 0;
    *on = strcmp(text, "on") == 0;
    return 1;
}

/* Replaces the whole driver list, the default included, so the last drivers= word wins. `list` is
   cut up in place and must therefore be writable. */
static int set_drivers(struct options *o, char *list) {
    o->driver_count = 0;
    if (strcmp(list, "sim") == 0) {
        o->drivers[o->driver_count++] = "libvesmora_sim.so";
        return 0;
    }
    if (strcmp(list, "linux") == 0) {
        for (size_t k = 0; k < sizeof linux_drivers / sizeof linux_drivers[0]; ++k)
            o->drivers[o->driver_count++] = linux_drivers[k];
        return 0;
    }
    /* strtok_r skips empty names, so "a.so,,b.so" gives two drivers, while an empty list gives
       none and fails below. `list` doubles as the save pointer, which is fine because its old
       value is passed before it is overwritten. */
    for (char *name = strtok_r(list, ",", &list); name != NULL; name = strtok_r(NULL, ",", &list)) {
        if (o->driver_count == MAX_DRIVERS) return -1;
        o->drivers[o->driver_count++] = name;
    }
    return o->driver_count > 0 ? 0 : -1;
}

/* What the module loads: drivers=, library=, state=, board=. */
static int library_option(struct options *o, char *word) {
    char *value;
    if ((value = (char *)option_value(word, "drivers")) != NULL) {
        if (set_drivers(o, value) == 0) return 1;
        bad_option(word, "names no driver library, or more than 8");
        return OPTION_REFUSED;
    }
    const char **slot = NULL;
    if ((value = (char *)option_value(word, "library")) != NULL) slot = &o->library;
    else if ((value = (char *)option_value(word, "state")) != NULL) slot = &o->sim_state;
    else if ((value = (char *)option_value(word, "board")) != NULL) slot = &o->sim_board;
    if (slot == NULL || *value == '\0') return 0;
    *slot = value;
    return 1;
}

/* What the module lets through: i2c=, inband-oem-writes=. */
static int access_option(struct options *o, const char *word) {
    int found = switch_word(word, "i2c", &o->i2c_enabled);
    if (found == 0) found = switch_word(word, "inband-oem-writes", &o->inband_oem_writes);
    return found;
}

/* Chassis control: the pins, their levels, the reset's length, the MC. */
static int chassis_option(struct chassis_options *c, const char *word) {
    long number = 0;
    int found;
    if ((found = number_word(word, "power-pin", 0, 255, "a pin is 0 to 255", &number)) > 0)
        c->power_pin = (unsigned)number, c->power = true;
    else if (found == 0 && (found = number_word(word, "reset-pin", 0, 255, "a pin is 0 to 255", &number)) > 0)
        c->reset_pin = (unsigned)number, c->reset = true;
    else if (found == 0 && (found = number_word(word, "reset-ms", 1, 60000, "1 to 60000 ms", &number)) > 0)
        c->reset_ms = (unsigned)number;
    else if (found == 0 && (found = number_word(word, "mc", 1, 255, "an IPMB address, 0x01 to 0xff", &number)) > 0)
        c->mc = (unsigned)number;
    else if (found == 0 && (found = active_word(word, "power-active", &c->power_active_low)) == 0)
        found = active_word(word, "reset-active", &c->reset_active_low);
    return found;
}

/* FRU device 0: the EEPROM's bus, address and size. */
static int fru_option(struct fru_options *f, const char *word) {
    long number = 0;
    int found;
    if ((found = number_word(word, "fru-bus", 0, 255, "a bus is 0 to 255", &number)) > 0)
        f->bus = (unsigned)number, f->bus_given = true;
    else if (found == 0 && (found = number_word(word, "fru-addr", 0, 0x7f, "a 7-bit address, 0 to 0x7f", &number)) > 0)
        f->addr = (unsigned)number, f->addr_given = true;
    else if (found == 0 && (found = number_word(word, "fru-size", 8, 65536, "8 to 65536 bytes", &number)) > 0)
        f->size = (unsigned)number;
    return found;
}

static void default_options(struct options *o) {
    memset(o, 0, sizeof *o);
    o->drivers[o->driver_count++] = "libvesmora_sim.so";
    o->library = "libvesmora.so.1";
    o->i2c_enabled = true;
    o->chassis.reset_ms = 200;
    o->chassis.mc = 0x20;
    o->fru.size = 256;
    o->inband_oem_writes = true;
}

static int parse_options(const char *text, struct options *o) {
    default_options(o);
    o->words = strdup(text != NULL ? text : "");
    if (o->words == NULL) return ENOMEM;
    /* A second copy of the words as given: set_drivers cuts a drivers=
     * word into names, and a repeated option is named as it was given. */
    static char given_words[4096];
    if (strlen(o->words) >= sizeof given_words) return bad_option("string", "longer than 4095 bytes");
    strcpy(given_words, o->words);
    struct option_words given = {.count = 0};
    char *rest = o->words, *given_rest = given_words;
    for (char *word = strtok_r(rest, " \t\n", &rest), *as_given = strtok_r(given_words, " \t\n", &given_rest);
         word != NULL; word = strtok_r(NULL, " \t\n", &rest), as_given = strtok_r(NULL, " \t\n", &given_rest)) {
        const char *before = option_repeats(&given, as_given);
        if (before != NULL) {
            fprintf(stderr, "vesmora: option %s repeats %s: give each option once (docs/ipmi.md lists the options)\n",
                    as_given, before);
            return EINVAL;
        }
        int found = library_option(o, word);
        if (found == 0) found = access_option(o, word);
        if (found == 0) found = chassis_option(&o->chassis, word);
        if (found == 0) found = fru_option(&o->fru, word);
        if (found == 0) return bad_option(word, "unknown");
        if (found == OPTION_REFUSED) return EINVAL;
    }
    if (o->fru.bus_given != o->fru.addr_given)
        return bad_option(o->fru.bus_given ? "fru-bus" : "fru-addr", "needs fru-bus= and fru-addr= both");
    return 0;
}

/* ---- loading ---------------------------------------------------------------- */

/* A library named without a directory is looked for in this module's own
 * folder first (<libdir>/vesmora/: the driver libraries are installed beside
 * it), then in the folder above it (<libdir>: libvesmora), then where the
 * loader looks. */
static void *load(const char *name, char *path, size_t path_size) {
    Dl_info self;
    char directory[4096];
    /* dladdr on a function of this module yields the path the module was loaded from. A name
       holding a slash skips the search and is used as it stands. */
    if (strchr(name, '/') == NULL && dladdr((void *)&ipmi_sim_module_init, &self) != 0 && self.dli_fname != NULL &&
        (size_t)snprintf(directory, sizeof directory, "%s", self.dli_fname) < sizeof directory) {
        /* For a module at /lib/vesmora/m.so, the first turn cuts the path to /lib/vesmora and the
           second to /lib, trying the name in each. */
        for (int up = 0; up < 2; ++up) {
            char *slash = strrchr(directory, '/');
            if (slash == NULL) break;
            *slash = '\0';
            const int length = snprintf(path, path_size, "%s/%s", directory, name);
            /* A file that exists but does not load ends the search with NULL; the next folder is
               not tried. */
            if (length > 0 && (size_t)length < path_size && access(path, F_OK) == 0)
                return dlopen(path, RTLD_NOW | RTLD_GLOBAL);
        }
    }
    /* `path` is filled in on this way out as well, because the callers print it when loading
       fails. */
    snprintf(path, path_size, "%s", name);
    return dlopen(path, RTLD_NOW | RTLD_GLOBAL);
}

/* Every export of the library's one list, each found by its name: a
 * library that lacks one is refused, naming it. */
static int find_exports(void *library, const char *path) {
#define MODULE_WANTED(kind, name) {#name, (void **)&vesmora.name},
    struct {
        const char *name;
        void **slot;
    } const wanted[] = {VESMORA_EXPORTS(MODULE_WANTED)};
#undef MODULE_WANTED
    for (size_t k = 0; k < sizeof wanted / sizeof wanted[0]; ++k) {
        *wanted[k].slot = dlsym(library, wanted[k].name);
        if (*wanted[k].slot == NULL) {
            fprintf(stderr, "vesmora: %s does not export %s\n", path, wanted[k].name);
            return EINVAL;
        }
    }
    return 0;
}

static int load_libraries(const struct options *o) {
    char path[4096];
    void *sim = NULL;
    for (size_t k = 0; k < o->driver_count; ++k) {
        void *driver = load(o->drivers[k], path, sizeof path);
        if (driver == NULL) {
            fprintf(stderr, "vesmora: cannot load driver library %s: %s\n", path, dlerror());
            return EINVAL;
        }
        if (sim == NULL && dlsym(driver, VESMORA_SIM_SETUP_SYMBOL) != NULL) sim = driver;
    }
    if (o->sim_state != NULL || o->sim_board != NULL) {
        if (sim == NULL) {
            fprintf(stderr, "vesmora: state= and board= are the simulated board's, which drivers= does not load\n");
            return EINVAL;
        }
        char message[512];
        const vesmora_sim_setup_fn setup = (vesmora_sim_setup_fn)dlsym(sim, VESMORA_SIM_SETUP_SYMBOL);
        if (setup(o->sim_board, o->sim_state, 0, message, sizeof message) != 0) {
            fprintf(stderr, "vesmora: simulated board: %s\n", message);
            return EINVAL;
        }
    }
    void *library = load(o->library, path, sizeof path);
    if (library == NULL) {
        fprintf(stderr, "vesmora: cannot load %s: %s\n", path, dlerror());
        return EINVAL;
    }
    const int error = find_exports(library, path);
    if (error != 0) return error;
    /* Written atomically, as the library's header asks of a host. */
    __atomic_store_n(vesmora.EnDisI2CBusFlag, o->i2c_enabled ? 1 : 0, __ATOMIC_RELAXED);
    return 0;
}

/* ---- entry points ------------------------------------------------------------- */

MODULE_EXPORT int ipmi_sim_module_print_version(sys_data_t *sys, const char *options) {
    (void)sys;
    (void)options;
    printf("vesmora ipmi_sim module %s\n", VESMORA_VERSION);
    return 0;
}

/* The loop's side of the workers: ipmi_sim calls this when their
 * descriptor is readable. */
static void workers_ready(int fd, void *cb_data) {
    (void)fd;
    (void)cb_data;
    workers_notified();
}

/* How long an ending ipmi_sim waits for a libvesmora call that still runs.
 * Past it, the process ends at once (_exit): a driver library's runtime
 * must not be torn down under a call that is still inside it. */
enum { STOP_WAIT_MS = 2000 };

static void stop_workers(void) {
    if (workers_stop(STOP_WAIT_MS) != 0) {
        fprintf(stderr, "vesmora: a libvesmora call still runs %d ms after ipmi_sim began to end: ending at once\n",
                STOP_WAIT_MS);
        _exit(EXIT_FAILURE);
    }
}

static int start_workers(sys_data_t *sys) {
    ipmi_io_t *io = NULL;
    int error = workers_start();
    if (error == 0) error = sys->add_io_hnd(sys, workers_fd(), workers_ready, NULL, &io);
    if (error == 0 && atexit(stop_workers) != 0) error = ENOMEM;
    if (error != 0) fprintf(stderr, "vesmora: cannot start the worker threads: %s\n", strerror(error));
    return error;
}

/* The MC whose chassis and FRU the module serves (mc=). */
static lmc_data_t *bmc;

MODULE_EXPORT int ipmi_sim_module_init(sys_data_t *sys, const char *text) {
    struct options o;
    int error = parse_options(text, &o);
    if (error == 0) error = privilege_init(sys) != 0 ? EINVAL : 0;
    if (error == 0) error = load_libraries(&o);
    if (error == 0) error = start_workers(sys);
    if (error == 0) {
        replies_init(sys);
        error = sensors_register();
    }
    /* The MC as ipmi_sim has it before bmc.emu's mc_add configures it. */
    if (error == 0) error = sys->mc_alloc_unconfigured(sys, (unsigned char)o.chassis.mc, &bmc);
    if (error == 0) error = chassis_init(sys, bmc, &o.chassis);
    if (error == 0) error = fru_init(bmc, &o.fru);
    if (error == 0) error = oem_register(o.inband_oem_writes);
    if (error == 0) error = mends_register();
    /* The driver names point into o.words: the libraries are loaded now. */
    free(o.words);
    if (error != 0) return error;
    module_log_through(sys);
    return 0;
}

MODULE_EXPORT void ipmi_sim_module_post_init(sys_data_t *sys) {
    (void)sys;
    /* ipmi_sim has no way for a module to refuse here: a session table
     * that the module cannot read ends ipmi_sim before it serves. */
    if (privilege_check_sessions() != 0) exit(EXIT_FAILURE);
    sensors_check_polled();
    const int error = fru_add_device();
    if (error != 0) module_log(SETUP_ERROR, "cannot add FRU device 0: %s", strerror(error));
    mends_set_sel_clock(bmc);
}
