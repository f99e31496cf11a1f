# shellcheck shell=sh
# Sourced by init before the checks. The max31785 on bus 4 is not in the
# board's device tree: bind it to its kernel driver so that its hwmon files
# appear. The second tmp105 on bus 3 (0x49) goes to lm75, so that bus 3 has
# an address a kernel driver holds beside free ones; the first tmp105
# (0x48) and the EEPROM (0x51) stay unbound, free for i2c-dev.
echo max31785 0x52 > /sys/bus/i2c/devices/i2c-4/new_device ||
    fail "bind the max31785 at 4-0052"
echo tmp105 0x49 > /sys/bus/i2c/devices/i2c-3/new_device ||
    fail "bind the tmp105 at 3-0049 to lm75"

# The Linux driver libraries read their configuration from the default
# place: the example for this board, from the linux-drivers install.
mkdir -p /etc/vesmora
ln -s /usr/share/vesmora/linux-drivers/ast2600-evb.conf /etc/vesmora/linux-drivers.conf

# The loopback interface, which the kernel leaves down: ipmi_sim and
# ipmitool talk over 127.0.0.1.
ip link set lo up || fail "loopback up"
