# shellcheck shell=sh
# Sourced by init before the checks. The max31785 on bus 4 is not in the
# board's device tree: bind it to its kernel driver so that its hwmon files
# appear. The tmp105 and the EEPROM on bus 3 stay unbound, free for i2c-dev.
echo max31785 0x52 > /sys/bus/i2c/devices/i2c-4/new_device ||
    fail "bind the max31785 at 4-0052"

# The Linux driver libraries read their configuration from the default
# place: the example for this board, from the linux-drivers install.
mkdir -p /etc/vesmora
ln -s /usr/share/vesmora/linux-drivers/ast2600-evb.conf /etc/vesmora/linux-drivers.conf

# The loopback interface, which the kernel brings up down: ipmi_sim and
# ipmitool talk over 127.0.0.1.
ip link set lo up || fail "loopback up"
