// SPDX-License-Identifier: GPL-2.0
/*
 * A PWM controller that drives nothing: each chip keeps the state of its four
 * channels in memory, so the kernel's PWM core and its sysfs class judge what
 * a user writes, as they do on a board. Every chip sits on a platform device
 * of its own, named as the board's controllers are (1f00098000.pwm on a
 * Raspberry Pi 5), so that a chip can be found by its device whatever
 * pwmchipN the core gave it.
 *
 * Parameters, given at load:
 *   devices=NAME[,NAME...]  one chip per name, in this order (up to 4)
 *   states=S[,S...]         the state each channel is found in, chip after chip:
 *                           fresh     period 0, disabled (what a driver that
 *                                     reads nothing back reports)
 *                           good      13666000 ns, duty 0, normal, enabled
 *                           inversed  13666000 ns, duty 0, inversed, disabled
 *                           inversed-on
 *                                     the same enabled: full power now
 *                           running   13666000 ns, half duty, normal, enabled
 *                           running-slow
 *                                     20000000 ns at 75 %, normal, enabled:
 *                                     another program's period and duty
 *   refuse=MASK             channels (bit n: the n-th channel of the list)
 *                           whose every new state fails with EIO
 *   fixed_polarity=1        the polarity of an enabled channel cannot change
 *                           (EBUSY), as on controllers that latch it
 *   claimed=MASK            channels held by a kernel consumer, as a
 *                           pwm-fan or backlight would: export is EBUSY.
 *                           Writable; write 0 before unloading, since a
 *                           held channel holds the module (on 6.1).
 * Read back under /sys/module/pwm_mem/parameters:
 *   output                  what every channel is doing, exported or not: one
 *                           line each, "N PERIOD DUTY normal|inversed 0|1"
 *                           (N as in states=)
 *   powered_inversed        new states that turned on the output of a channel
 *                           with inversed polarity: enabled with a duty below
 *                           the period, full power at duty 0 (at duty = period
 *                           an inversed channel gives nothing)
 *
 * One source for the kernels of Debian 12 (6.1) and 13 (6.12): since 6.9 the
 * core allocates the chip (pwmchip_alloc, the driver's data beside it, the
 * chip a device of its own whose parent is ours) and requests channels for
 * its consumers only (pwm_request_from_chip is its own), and since 6.7 the
 * chip's owner is the module that adds it rather than a field of its ops.
 */
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/platform_device.h>
#include <linux/pwm.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/version.h>

#define CORE_ALLOCATES (LINUX_VERSION_CODE >= KERNEL_VERSION(6, 9, 0))

#define CHANNELS 4
#define MAX_CHIPS 4
#define PERIOD_NS 13666000ULL

static char *devices[MAX_CHIPS] = { "1f00098000.pwm" };
static int ndevices = 1;
module_param_array(devices, charp, &ndevices, 0444);

static char *states[MAX_CHIPS * CHANNELS];
static int nstates;
module_param_array(states, charp, &nstates, 0444);

static unsigned int refuse;
module_param(refuse, uint, 0444);

static bool fixed_polarity;
module_param(fixed_polarity, bool, 0444);

static unsigned int powered_inversed;
module_param(powered_inversed, uint, 0444);

static unsigned int claimed;
/* What the kernel consumer holds, and whether the chips are there to hold. */
static struct pwm_device *claims[MAX_CHIPS * CHANNELS];
static bool chips_ready;
static DEFINE_MUTEX(claim_lock);

struct mem_chip {
	struct pwm_chip *chip;
#if !CORE_ALLOCATES
	struct pwm_chip own_chip;
#endif
	struct platform_device *pdev;
	unsigned int first; /* index of channel 0 in states= and refuse= */
	struct pwm_state state[CHANNELS];
	spinlock_t lock;
};

static struct mem_chip *chips[MAX_CHIPS];

static struct mem_chip *to_mem(struct pwm_chip *chip)
{
#if CORE_ALLOCATES
	return *(struct mem_chip **)pwmchip_get_drvdata(chip);
#else
	return container_of(chip, struct mem_chip, own_chip);
#endif
}

static bool inversed_output(const struct pwm_state *s)
{
	return s->enabled && s->polarity == PWM_POLARITY_INVERSED &&
	       s->duty_cycle < s->period;
}

static int mem_apply(struct pwm_chip *chip, struct pwm_device *pwm,
		     const struct pwm_state *state)
{
	struct mem_chip *mc = to_mem(chip);
	unsigned int n = mc->first + pwm->hwpwm;
	struct pwm_state *now = &mc->state[pwm->hwpwm];
	int ret = 0;

	if (refuse & (1U << n))
		return -EIO;
	spin_lock(&mc->lock);
	if (fixed_polarity && now->enabled && state->polarity != now->polarity) {
		ret = -EBUSY;
	} else {
		if (inversed_output(state) && !inversed_output(now))
			powered_inversed++;
		*now = *state;
	}
	spin_unlock(&mc->lock);
	return ret;
}

static int mem_get_state(struct pwm_chip *chip, struct pwm_device *pwm,
			 struct pwm_state *state)
{
	struct mem_chip *mc = to_mem(chip);

	spin_lock(&mc->lock);
	*state = mc->state[pwm->hwpwm];
	spin_unlock(&mc->lock);
	return 0;
}

static const struct pwm_ops mem_ops = {
	.apply = mem_apply,
	.get_state = mem_get_state,
#if LINUX_VERSION_CODE < KERNEL_VERSION(6, 7, 0)
	.owner = THIS_MODULE,
#endif
};

static int initial_state(const char *name, struct pwm_state *s)
{
	memset(s, 0, sizeof(*s));
	if (!name || !strcmp(name, "fresh"))
		return 0;
	s->period = PERIOD_NS;
	if (!strcmp(name, "good")) {
		s->enabled = true;
	} else if (!strcmp(name, "inversed")) {
		s->polarity = PWM_POLARITY_INVERSED;
	} else if (!strcmp(name, "inversed-on")) {
		s->polarity = PWM_POLARITY_INVERSED;
		s->enabled = true;
	} else if (!strcmp(name, "running")) {
		s->duty_cycle = PERIOD_NS / 2;
		s->enabled = true;
	} else if (!strcmp(name, "running-slow")) {
		s->period = 20000000;
		s->duty_cycle = 15000000;
		s->enabled = true;
	} else {
		return -EINVAL;
	}
	return 0;
}

/*
 * A kernel consumer's hold on a channel. Where the core keeps its request to
 * itself, the hold is what the request would set: the channel marked
 * requested, under a consumer's label, which is what makes an export EBUSY.
 */
static struct pwm_device *claim(struct mem_chip *mc, unsigned int c)
{
#if CORE_ALLOCATES
	struct pwm_device *pwm = &mc->chip->pwms[c];

	if (test_and_set_bit(PWMF_REQUESTED, &pwm->flags))
		return NULL;
	pwm->label = "pwm-mem-consumer";
	return pwm;
#else
	struct pwm_device *pwm = pwm_request_from_chip(mc->chip, c, "pwm-mem-consumer");

	return IS_ERR(pwm) ? NULL : pwm;
#endif
}

static void unclaim(struct pwm_device *pwm)
{
#if CORE_ALLOCATES
	pwm->label = NULL;
	clear_bit(PWMF_REQUESTED, &pwm->flags);
#else
	pwm_free(pwm);
#endif
}

/* Called with claim_lock held. */
static void apply_claims(void)
{
	int i, c;

	for (i = 0; i < MAX_CHIPS; i++) {
		for (c = 0; c < CHANNELS && chips[i]; c++) {
			unsigned int n = i * CHANNELS + c;
			bool want = chips_ready && (claimed & (1U << n));

			if (want && !claims[n]) {
				claims[n] = claim(chips[i], c);
			} else if (!want && claims[n]) {
				unclaim(claims[n]);
				claims[n] = NULL;
			}
		}
	}
}

static int claimed_set(const char *val, const struct kernel_param *kp)
{
	int ret = param_set_uint(val, kp);

	if (ret)
		return ret;
	mutex_lock(&claim_lock);
	apply_claims();
	mutex_unlock(&claim_lock);
	return 0;
}

static const struct kernel_param_ops claimed_ops = {
	.set = claimed_set,
	.get = param_get_uint,
};
module_param_cb(claimed, &claimed_ops, &claimed, 0644);

static int output_get(char *buffer, const struct kernel_param *kp)
{
	int len = 0, i, c;

	for (i = 0; i < MAX_CHIPS && chips[i]; i++) {
		for (c = 0; c < CHANNELS; c++) {
			struct pwm_state st;

			spin_lock(&chips[i]->lock);
			st = chips[i]->state[c];
			spin_unlock(&chips[i]->lock);
			len += scnprintf(buffer + len, PAGE_SIZE - len, "%d %llu %llu %s %d\n",
					 i * CHANNELS + c, st.period, st.duty_cycle,
					 st.polarity == PWM_POLARITY_INVERSED ? "inversed" : "normal",
					 st.enabled);
		}
	}
	return len;
}

static const struct kernel_param_ops output_ops = {
	.get = output_get,
};
module_param_cb(output, &output_ops, NULL, 0444);

static void remove_chips(void)
{
	int i;

	mutex_lock(&claim_lock);
	chips_ready = false;
	apply_claims();
	mutex_unlock(&claim_lock);

	for (i = MAX_CHIPS - 1; i >= 0; i--) {
		if (!chips[i])
			continue;
		pwmchip_remove(chips[i]->chip);
#if CORE_ALLOCATES
		pwmchip_put(chips[i]->chip);
#endif
		platform_device_unregister(chips[i]->pdev);
		kfree(chips[i]);
		chips[i] = NULL;
	}
}

static int __init mem_init(void)
{
	int i, c, ret;

	for (i = 0; i < ndevices; i++) {
		struct mem_chip *mc = kzalloc(sizeof(*mc), GFP_KERNEL);

		if (!mc) {
			ret = -ENOMEM;
			goto fail;
		}
		spin_lock_init(&mc->lock);
		mc->first = i * CHANNELS;
		for (c = 0; c < CHANNELS; c++) {
			unsigned int n = mc->first + c;

			ret = initial_state(n < nstates ? states[n] : NULL, &mc->state[c]);
			if (ret) {
				pr_err("pwm-mem: unknown state '%s'\n", states[n]);
				kfree(mc);
				goto fail;
			}
		}
		mc->pdev = platform_device_register_simple(devices[i], PLATFORM_DEVID_NONE,
							   NULL, 0);
		if (IS_ERR(mc->pdev)) {
			ret = PTR_ERR(mc->pdev);
			kfree(mc);
			goto fail;
		}
#if CORE_ALLOCATES
		mc->chip = pwmchip_alloc(&mc->pdev->dev, CHANNELS, sizeof(mc));
		if (IS_ERR(mc->chip)) {
			ret = PTR_ERR(mc->chip);
			platform_device_unregister(mc->pdev);
			kfree(mc);
			goto fail;
		}
		*(struct mem_chip **)pwmchip_get_drvdata(mc->chip) = mc;
#else
		mc->chip = &mc->own_chip;
		mc->chip->dev = &mc->pdev->dev;
		mc->chip->npwm = CHANNELS;
#endif
		mc->chip->ops = &mem_ops;
		ret = pwmchip_add(mc->chip);
		if (ret) {
#if CORE_ALLOCATES
			pwmchip_put(mc->chip);
#endif
			platform_device_unregister(mc->pdev);
			kfree(mc);
			goto fail;
		}
		chips[i] = mc;
	}
	mutex_lock(&claim_lock);
	chips_ready = true;
	apply_claims();
	mutex_unlock(&claim_lock);
	return 0;
fail:
	remove_chips();
	return ret;
}

static void __exit mem_exit(void)
{
	remove_chips();
}

module_init(mem_init);
module_exit(mem_exit);
MODULE_DESCRIPTION("PWM channels kept in memory, for tests of PWM users");
MODULE_LICENSE("GPL");
