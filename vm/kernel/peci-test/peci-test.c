// SPDX-License-Identifier: GPL-2.0-only OR MIT
/*
 * A PECI controller without hardware, for tests, as i2c-stub is for I2C.
 *
 * It registers a platform device of its own and, on it, a controller with
 * the kernel's PECI core, whose scan at registration pings the client
 * addresses 0x30 to 0x37. Each client that is set to answer answers as an
 * Intel Xeon of the Skylake-SP generation (CPUID family 6, model 0x55)
 * does, for the commands that peci-cpu and peci-cputemp send:
 *
 *   Ping()        nothing written or read: the transfer passes
 *   GetDIB()      0xf7; 8 bytes: the device information byte, then the
 *                 PECI revision (4.0)
 *   GetTemp()     0x01; 2 bytes: the die temperature relative to Tjmax in
 *                 1/64 degree C, signed, low byte first (no completion code)
 *   RdPkgConfig() 0xa1, host ID and retry bit, index, 16-bit parameter;
 *                 a completion code, then 1, 2, 4 or 8 bytes, low byte
 *                 first: index 0 parameter 0 the CPUID signature, index 16
 *                 the temperature target (Tjmax in bits 23:16, Tjmax less
 *                 Tcontrol in bits 15:8, signed)
 *
 * Any other request that expects a reply gets the completion code "invalid
 * request" (0x90), which the PECI core turns into -EINVAL: peci-cputemp
 * then publishes no per-core channels and no DTS margin. A request with
 * lengths its command does not take fails with -EIO, as a client that
 * rejects a message does, and every transfer to a client that does not
 * answer times out (-ETIMEDOUT), as to an absent or hung CPU.
 *
 * The knobs, in debugfs, one directory a client (peci-test/0x30 ... 0x37),
 * read and written as decimal numbers; each takes effect at the next
 * transfer (peci-cputemp keeps each reading for a second):
 *
 *   answers   1 or 0: whether the client answers. 0x30 and 0x31 answer from
 *             the start; a client that answers only later is found by the
 *             PECI core's rescan (echo 1 > /sys/bus/peci/rescan)
 *   tjmax     Tjmax, degrees C, 0 to 255
 *   tcontrol  Tcontrol, degrees C: kept as its margin below Tjmax (-128 to
 *             127), which a new Tjmax carries along
 *   temp      the GetTemp() reading, -32768 to 32767; 0x8000 to 0x81ff
 *             (-32768 to -32257) are the sensor's error codes
 */

#include <linux/debugfs.h>
#include <linux/device.h>
#include <linux/err.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/peci.h>
#include <linux/platform_device.h>

#include <asm/unaligned.h>

#define PECI_TEST_NAME "peci-test"
#define PECI_TEST_FIRST_CLIENT 0x30
#define PECI_TEST_CLIENTS 8

/* Commands: the first byte written, and the lengths each takes. */
#define PECI_TEST_GET_DIB 0xf7
#define PECI_TEST_GET_DIB_READ 8
#define PECI_TEST_GET_TEMP 0x01
#define PECI_TEST_GET_TEMP_READ 2
#define PECI_TEST_RD_PKG_CONFIG 0xa1
#define PECI_TEST_RD_PKG_CONFIG_WRITE 5

/* Completion codes, the first byte read of RdPkgConfig() and the like. */
#define PECI_TEST_CC_PASSED 0x40
#define PECI_TEST_CC_INVALID_REQUEST 0x90

/* RdPkgConfig() indexes and what each answers. */
#define PECI_TEST_PKG_ID 0		/* parameter 0: the CPUID signature */
#define PECI_TEST_TEMP_TARGET 16
#define PECI_TEST_CPUID 0x00050654	/* family 6, model 0x55, stepping 4 */
#define PECI_TEST_DIB 0x4000ull		/* revision 4.0 in bits 15:8 */

struct peci_test;

struct peci_test_client {
	struct peci_test *test;
	bool answers;
	u8 tjmax;
	s8 tcontrol_margin;	/* Tjmax less Tcontrol */
	s16 temp;
};

struct peci_test {
	struct mutex lock;	/* the clients' knobs, against transfers */
	struct peci_test_client clients[PECI_TEST_CLIENTS];
	struct dentry *debugfs;
};

/* The reply to RdPkgConfig(): 0 with the value, or a completion code. */
static int peci_test_pkg_config(const struct peci_test_client *client, u8 index,
				u16 parameter, u64 *value)
{
	if (index == PECI_TEST_PKG_ID && parameter == 0) {
		*value = PECI_TEST_CPUID;
		return 0;
	}
	if (index == PECI_TEST_TEMP_TARGET) {
		*value = (u32)client->tjmax << 16 | (u32)(u8)client->tcontrol_margin << 8;
		return 0;
	}
	return PECI_TEST_CC_INVALID_REQUEST;
}

/* One request to one client, under the test's lock. */
static int peci_test_answer(const struct peci_test_client *client, struct peci_request *req)
{
	const u8 command = req->tx.len ? req->tx.buf[0] : 0;
	int code, k;
	u64 value;

	if (!client->answers)
		return -ETIMEDOUT;
	memset(req->rx.buf, 0, sizeof(req->rx.buf));
	if (req->tx.len == 0)
		return req->rx.len == 0 ? 0 : -EIO;	/* Ping() */

	switch (command) {
	case PECI_TEST_GET_DIB:
		if (req->tx.len != 1 || req->rx.len != PECI_TEST_GET_DIB_READ)
			return -EIO;
		put_unaligned_le64(PECI_TEST_DIB, req->rx.buf);
		return 0;
	case PECI_TEST_GET_TEMP:
		if (req->tx.len != 1 || req->rx.len != PECI_TEST_GET_TEMP_READ)
			return -EIO;
		put_unaligned_le16((u16)client->temp, req->rx.buf);
		return 0;
	case PECI_TEST_RD_PKG_CONFIG:
		if (req->tx.len != PECI_TEST_RD_PKG_CONFIG_WRITE ||
		    (req->rx.len != 2 && req->rx.len != 3 && req->rx.len != 5 && req->rx.len != 9))
			return -EIO;
		code = peci_test_pkg_config(client, req->tx.buf[2],
					    get_unaligned_le16(&req->tx.buf[3]), &value);
		if (code) {
			req->rx.buf[0] = code;
			return 0;
		}
		req->rx.buf[0] = PECI_TEST_CC_PASSED;
		/* The value's low bytes, as many as were asked for. */
		for (k = 1; k < req->rx.len; ++k, value >>= 8)
			req->rx.buf[k] = value & 0xff;
		return 0;
	default:
		if (req->rx.len == 0)
			return -EIO;
		req->rx.buf[0] = PECI_TEST_CC_INVALID_REQUEST;
		return 0;
	}
}

static int peci_test_xfer(struct peci_controller *controller, u8 addr, struct peci_request *req)
{
	struct peci_test *test = dev_get_drvdata(controller->dev.parent);
	int ret;

	if (addr < PECI_TEST_FIRST_CLIENT || addr >= PECI_TEST_FIRST_CLIENT + PECI_TEST_CLIENTS)
		return -ETIMEDOUT;
	mutex_lock(&test->lock);
	ret = peci_test_answer(&test->clients[addr - PECI_TEST_FIRST_CLIENT], req);
	mutex_unlock(&test->lock);
	return ret;
}

static struct peci_controller_ops peci_test_ops = {
	.xfer = peci_test_xfer,
};

/* The knobs: each a get and a set of one field, under the test's lock. */
#define PECI_TEST_KNOB(name, read, write_ok, write)					\
static int peci_test_get_##name(void *data, u64 *val)					\
{											\
	struct peci_test_client *client = data;						\
											\
	mutex_lock(&client->test->lock);						\
	*val = (u64)(s64)(read);							\
	mutex_unlock(&client->test->lock);						\
	return 0;									\
}											\
static int peci_test_set_##name(void *data, u64 val)					\
{											\
	struct peci_test_client *client = data;						\
	const s64 value = (s64)val;							\
	int ret = -EINVAL;								\
											\
	mutex_lock(&client->test->lock);						\
	if (write_ok) {									\
		write;									\
		ret = 0;								\
	}										\
	mutex_unlock(&client->test->lock);						\
	return ret;									\
}											\
DEFINE_DEBUGFS_ATTRIBUTE_SIGNED(peci_test_##name##_fops, peci_test_get_##name,		\
				peci_test_set_##name, "%lld\n")

PECI_TEST_KNOB(answers, client->answers, value == 0 || value == 1, client->answers = value);
PECI_TEST_KNOB(tjmax, client->tjmax, value >= 0 && value <= U8_MAX, client->tjmax = value);
PECI_TEST_KNOB(tcontrol, client->tjmax - client->tcontrol_margin,
	       client->tjmax - value >= S8_MIN && client->tjmax - value <= S8_MAX,
	       client->tcontrol_margin = client->tjmax - value);
PECI_TEST_KNOB(temp, client->temp, value >= S16_MIN && value <= S16_MAX, client->temp = value);

static void peci_test_remove_debugfs(void *data)
{
	struct peci_test *test = data;

	debugfs_remove_recursive(test->debugfs);
}

static int peci_test_probe(struct platform_device *pdev)
{
	struct peci_controller *controller;
	struct peci_test *test;
	struct dentry *dir;
	char name[8];
	int k;

	test = devm_kzalloc(&pdev->dev, sizeof(*test), GFP_KERNEL);
	if (!test)
		return -ENOMEM;
	mutex_init(&test->lock);
	/* CPU 0 and 1 answer from the start, 45 and 25 degrees below Tjmax. */
	for (k = 0; k < PECI_TEST_CLIENTS; ++k) {
		test->clients[k].test = test;
		test->clients[k].answers = k < 2;
		test->clients[k].tjmax = 100;
		test->clients[k].tcontrol_margin = 10;
		test->clients[k].temp = k == 1 ? -25 * 64 : -45 * 64;
	}
	/* Before the controller: its registration scans the clients at once. */
	platform_set_drvdata(pdev, test);

	/*
	 * Removed in the reverse order: the knobs, then the controller (and
	 * the PECI devices below it), then the clients they point to.
	 */
	controller = devm_peci_controller_add(&pdev->dev, &peci_test_ops);
	if (IS_ERR(controller))
		return dev_err_probe(&pdev->dev, PTR_ERR(controller), "cannot add the controller\n");

	test->debugfs = debugfs_create_dir(PECI_TEST_NAME, NULL);
	for (k = 0; k < PECI_TEST_CLIENTS; ++k) {
		snprintf(name, sizeof(name), "0x%02x", PECI_TEST_FIRST_CLIENT + k);
		dir = debugfs_create_dir(name, test->debugfs);
		debugfs_create_file_unsafe("answers", 0600, dir, &test->clients[k],
					   &peci_test_answers_fops);
		debugfs_create_file_unsafe("tjmax", 0600, dir, &test->clients[k],
					   &peci_test_tjmax_fops);
		debugfs_create_file_unsafe("tcontrol", 0600, dir, &test->clients[k],
					   &peci_test_tcontrol_fops);
		debugfs_create_file_unsafe("temp", 0600, dir, &test->clients[k],
					   &peci_test_temp_fops);
	}
	dev_info(&pdev->dev, "%s: clients 0x30 and 0x31 answer; knobs in debugfs %s/\n",
		 dev_name(&controller->dev), PECI_TEST_NAME);
	return devm_add_action_or_reset(&pdev->dev, peci_test_remove_debugfs, test);
}

static struct platform_driver peci_test_driver = {
	.probe = peci_test_probe,
	.driver = {
		.name = PECI_TEST_NAME,
	},
};

static struct platform_device *peci_test_device;

static int __init peci_test_init(void)
{
	int ret;

	ret = platform_driver_register(&peci_test_driver);
	if (ret)
		return ret;
	peci_test_device = platform_device_register_simple(PECI_TEST_NAME, PLATFORM_DEVID_NONE,
							   NULL, 0);
	if (IS_ERR(peci_test_device)) {
		platform_driver_unregister(&peci_test_driver);
		return PTR_ERR(peci_test_device);
	}
	return 0;
}
module_init(peci_test_init);

static void __exit peci_test_exit(void)
{
	platform_device_unregister(peci_test_device);
	platform_driver_unregister(&peci_test_driver);
}
module_exit(peci_test_exit);

MODULE_DESCRIPTION("PECI test controller: CPUs that answer as a test sets them");
MODULE_LICENSE("Dual MIT/GPL");
MODULE_IMPORT_NS(PECI);
