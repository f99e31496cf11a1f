/* No-op fan driver: every call succeeds; the speed read reports 300. */
#include "fan_driver.h"

int32_t set_fan_connect(int32_t fan, int32_t connect_a, int32_t connect_b) {
    (void)fan, (void)connect_a, (void)connect_b;
    return 0;
}
int32_t enable_fan_control(int32_t fan) { (void)fan; return 0; }
int32_t enable_fan_status_read(int32_t fan) { (void)fan; return 0; }
int32_t get_fan_speed(int32_t fan, int32_t *speed) {
    (void)fan;
    *speed = 300;
    return 0;
}
int32_t set_fan_speed(int32_t fan, int32_t speed) { (void)fan, (void)speed; return 0; }
