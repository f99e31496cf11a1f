"""The machine table: each emulated machine, what it boots and what goes
into its initramfs. A new machine, package, module or file for the guest
is an entry or a field here."""

import dataclasses


@dataclasses.dataclass
class Machine:
    """One emulated machine: what it boots, what goes into its initramfs."""

    name: str
    arch: str  # Debian architecture of the guest's packages
    kernel_package: str  # Debian metapackage; the kernel image is its first dependency
    packages: list  # userland packages, unpacked whole except EXCLUDE
    modules: list  # "module [parameters]", loaded in this order after their dependencies
    qemu: list  # the emulator, its machine and devices (the harness adds kernel, console, QMP)
    console: str  # the kernel's console device
    dtb: str = ""  # a device tree shipped with the kernel package, if the machine needs one
    preset: str = ""  # the project's build preset whose install tree goes into the guest
    # The project's Debian packages (debian/control) unpacked into the guest,
    # built for the machine's arch; or, for a machine without them, the
    # preset's cmake --install components (prefix /usr).
    debs: tuple = ()
    components: tuple = ()
    # Files copied into the guest, (path, directory in the guest): test
    # programs and shared objects of the preset's build directory.
    build_files: tuple = ()
    timeout: int = 90  # seconds from QEMU's start to the last check's result
    # A kernel built here from Debian's source in place of kernel_package's,
    # for a machine that none of Debian's kernels boots (KernelBuild).
    kernel_build: "KernelBuild" = None
    append: str = ""  # kernel arguments beyond the console and panic ones
    # Check files of other machines that hold here too, as paths under
    # vm/guest/ ("ast2600/40-library.sh"); run in name order with its own.
    shared_checks: tuple = ()
    # A BMC the guest reaches in-band: ipmi_sim with the module, started on
    # the workstation before QEMU (IpmiSimBmc).
    bmc: "IpmiSimBmc" = None


@dataclasses.dataclass
class IpmiSimBmc:
    """ipmi_sim with libvesmora's module on a throwaway simulated board, run
    on the workstation for the length of one boot (vm/harness/bmc.py), its
    system interface on a TCP port of 127.0.0.1 that the harness puts in
    place of {bmc_port} in the machine's qemu words. Guest checks change
    the board with the request verb `vesmora`."""

    board: str = "sim"  # the configuration ipmi/BOARD/
    preset: str = "default"  # the workstation build that has the module and the tool


@dataclasses.dataclass
class KernelBuild:
    """A kernel built from a Debian source package with a configuration of
    the kernel's own for the SoC and a fragment of ours merged over it."""

    source_package: str  # installed by scripts/install-deps.sh: /usr/src/NAME.tar.xz
    defconfig: str  # arch/ARCH/configs/NAME of the kernel's source
    fragment: str  # our configuration fragment, relative to the project's root
    arch: str  # the kernel's ARCH
    cross_compile: str  # the Debian cross toolchain's prefix
    image: str  # the make target whose arch/ARCH/boot/IMAGE QEMU boots
    dtb: str  # the device tree, built from the same source
    # Drivers of ours added to the kernel's tree before it is configured:
    # (our folder, with its Kconfig and Makefile; the tree's folder that
    # takes it in), each enabled in the fragment like the kernel's own.
    drivers: tuple = ()


# The userland of both ARM machines, of each machine's architecture (armhf,
# or armel: ARMv5TE soft-float code).
ARM_USERLAND = [
    "busybox-static", "libc6", "libstdc++6", "libgcc-s1",
    "i2c-tools", "libi2c0", "gpiod", "libgpiod2",
]

# Debian's armhf ipmi_sim (openipmi) and ipmitool, with the libraries they
# load, for the ipmi_sim module's check.
IPMI_USERLAND = [
    "openipmi", "libopenipmi0", "libpopt0", "libssl3",
    "ipmitool", "libfreeipmi17", "libgcrypt20", "libgpg-error0", "libreadline8", "libtinfo6",
]

TESTS = "/opt/vesmora-tests"  # test programs (bin/) and the stand-ins they load (lib/)

# What the shared check ast2600/40-library.sh runs: the plain-C host, the
# contract programs and the driver stand-ins of the machine's build.
LIBRARY_CHECK_FILES = (
    ("tests/c_host/c_host", f"{TESTS}/bin"),
    ("tests/contract/contract_load_host", f"{TESTS}/bin"),
    ("tests/contract/contract_raw_layout", f"{TESTS}/bin"),
    ("tests/standins/libstandin_recorder.so", f"{TESTS}/lib"),
    ("tests/standins/libstandin_i2c.so", f"{TESTS}/lib"),
    ("tests/standins/libstandin_gpio.so", f"{TESTS}/lib"),
    ("tests/standins/libstandin_fan.so", f"{TESTS}/lib"),
    ("tests/standins/libstandin_peci.so", f"{TESTS}/lib"),
)

MACHINES = {
    # Aspeed AST2600 evaluation board: a Cortex-A7 BMC. Devices added on the
    # command line: a tmp105 (QOM id t0), a second tmp105 at 0x49 (setup.sh
    # binds it to lm75, so bus 3 has free and claimed addresses side by side),
    # a 4 KiB EEPROM and a pca9548 mux at 0x70 with a tmp105 at 0x4a behind
    # its channel 0 (bound only by 85-linux-unbind) on I2C bus 3, a max31785
    # fan controller on bus 4.
    # The board itself has an EEPROM on bus 7 (0x50) and a tmp105 on bus 8
    # (0x4d), described in its device tree.
    "ast2600": Machine(
        name="ast2600",
        arch="armhf",
        kernel_package="linux-image-armmp",
        packages=ARM_USERLAND + IPMI_USERLAND,
        modules=["i2c-aspeed", "i2c-dev", "gpio-aspeed", "lm75", "at24", "max31785", "i2c-mux-pca954x"],
        qemu=[
            "qemu-system-arm", "-M", "ast2600-evb",
            "-device", "tmp105,id=t0,bus=aspeed.i2c.bus.3,address=0x48",
            "-device", "tmp105,bus=aspeed.i2c.bus.3,address=0x49",
            "-device", "at24c-eeprom,bus=aspeed.i2c.bus.3,address=0x51,rom-size=4096",
            "-device", "pca9548,id=mux,bus=aspeed.i2c.bus.3,address=0x70",
            "-device", "tmp105,bus=i2c.0,address=0x4a",  # the mux's channel 0
            "-device", "max31785,bus=aspeed.i2c.bus.4,address=0x52",
        ],
        console="ttyS4,115200",
        dtb="aspeed-ast2600-evb.dtb",
        preset="armhf",
        debs=("libvesmora1", "vesmora-tools", "vesmora-linux-drivers", "vesmora-ipmi"),
        # The one-shot benchmark (98-oneshot), three of them, takes 15 to
        # 90 s of it.
        timeout=210,
        build_files=(
            ("ipmi/ipmi_sim_vesmora_bench.so", f"{TESTS}/lib"),
            ("linux/guest-programs/vesmora-gpio-host", f"{TESTS}/bin"),
            ("linux/guest-programs/vesmora-linux-i2c-bench", f"{TESTS}/bin"),
            ("linux/guest-programs/vesmora-linux-i2c-hold", f"{TESTS}/bin"),
            ("linux/guest-programs/vesmora-linux-hwmon-bench", f"{TESTS}/bin"),
            ("bench/oneshot/vesmora-oneshot-bench", f"{TESTS}/bin"),
            ("bench/oneshot/vesmora-oneshot-floor", f"{TESTS}/bin"),
        ) + LIBRARY_CHECK_FILES,
    ),
    # A PC with Debian's amd64 kernel and i2c-stub, an SMBus-only adapter
    # with one chip at 0x50. The workstation build's library, tool and Linux
    # driver libraries (C++: the tool needs libstdc++ and libgcc_s).
    "x86-64": Machine(
        name="x86-64",
        arch="amd64",
        kernel_package="linux-image-amd64",
        packages=["busybox-static", "libc6", "libstdc++6", "libgcc-s1", "i2c-tools", "libi2c0"],
        modules=["i2c-dev", "i2c-stub chip_addr=0x50"],
        qemu=["qemu-system-x86_64", "-M", "pc", "-accel", "tcg", "-m", "512M", "-nodefaults"],
        console="ttyS0,115200",
        preset="default",
        debs=("libvesmora1", "vesmora-tools", "vesmora-linux-drivers"),
        build_files=(
            ("linux/guest-programs/vesmora-linux-i2c-quick", f"{TESTS}/bin"),
            ("linux/guest-programs/vesmora-linux-i2c-hold", f"{TESTS}/bin"),
        ),
        timeout=60,
    ),
    # A PC as a server's host reaches its BMC: in-band, over KCS. QEMU's
    # isa-ipmi-kcs (found by ipmi_si through ACPI, at I/O 0xca2) hands the
    # host's requests to ipmi-bmc-extern, which carries them over a TCP
    # socket to ipmi_sim on the workstation, serving the simulated board
    # through the module. The guest holds Debian's ipmitool and the kernel's
    # IPMI drivers, nothing of the project's.
    "x86-64-kcs": Machine(
        name="x86-64-kcs",
        arch="amd64",
        kernel_package="linux-image-amd64",
        packages=["busybox-static", "libc6", "ipmitool", "libfreeipmi17", "libgcrypt20",
                  "libgpg-error0", "libreadline8", "libtinfo6", "libssl3"],
        modules=["ipmi_devintf", "ipmi_si"],
        # QEMU 7.2's ipmi-bmc-extern dies at start (SIGSEGV) on a socket
        # without reconnect; with it, QEMU connects in the background, and
        # the harness starts the guest once ipmi_sim has the connection.
        qemu=["qemu-system-x86_64", "-M", "pc", "-accel", "tcg", "-m", "256M", "-nodefaults",
              "-chardev", "socket,id=bmc,host=127.0.0.1,port={bmc_port},reconnect=10",
              "-device", "ipmi-bmc-extern,id=bmc0,chardev=bmc",
              "-device", "isa-ipmi-kcs,bmc=bmc0"],
        console="ttyS0,115200",
        bmc=IpmiSimBmc(),
        timeout=60,
    ),
    # Aspeed AST2500 evaluation board: an ARM1176 (ARMv6) BMC, the
    # generation whose userlands are soft-float, with the armel build on
    # Debian's armel userland. Debian's armmp kernel does not boot ARMv6, so
    # the kernel is built here from Debian's source (vm/kernel/ast2500.config)
    # and cached. Added on the command line: a tmp105 (QOM id t0) on bus 7 at
    # 0x48. The board's own, in its device tree: an EEPROM on bus 3 at 0x50
    # (at24 as a 24c08, which claims 0x50 to 0x53) and a tmp105 on bus 7 at
    # 0x4d (lm75). Added to the kernel: a PECI test controller whose CPUs
    # the kernel's peci-cpu and peci-cputemp drive (vm/kernel/peci-test).
    "ast2500": Machine(
        name="ast2500",
        arch="armel",
        kernel_package="",
        kernel_build=KernelBuild(
            source_package="linux-source-6.1",
            defconfig="aspeed_g5_defconfig",
            fragment="vm/kernel/ast2500.config",
            arch="arm",
            cross_compile="arm-linux-gnueabi-",
            image="zImage",
            dtb="aspeed-ast2500-evb.dtb",
            drivers=(("vm/kernel/peci-test", "drivers/peci"),),
        ),
        packages=ARM_USERLAND,
        modules=[],  # all built in
        qemu=[
            "qemu-system-arm", "-M", "ast2500-evb",
            "-device", "tmp105,id=t0,bus=aspeed.i2c.bus.7,address=0x48",
        ],
        console="ttyS4,115200",
        # Every fault of a user process in the kernel log: undefined
        # instructions, bad accesses and fatal signals, and each alignment
        # fix-up as it is made (ARMv6 would make most of them silently).
        append="user_debug=31 alignment=3 print-fatal-signals=1",
        preset="armel",
        components=("library", "tools", "linux-drivers"),
        build_files=(
            ("linux/guest-programs/vesmora-gpio-host", f"{TESTS}/bin"),
            ("linux/guest-programs/vesmora-linux-peci-host", f"{TESTS}/bin"),
            ("tests/stress/i2c_stress_test", f"{TESTS}/bin"),
        ) + LIBRARY_CHECK_FILES,
        shared_checks=("ast2600/40-library.sh", "ast2600/50-tour.sh", "ast2600/70-linux-gpio.sh"),
        timeout=120,
    ),
}
