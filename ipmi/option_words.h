/* Numbers and key=value words of the module's and the sensors' options. */
#ifndef VESMORA_IPMI_OPTION_WORDS_H
#define VESMORA_IPMI_OPTION_WORDS_H

#include <stddef.h>

/* What parse_number found wrong. */
enum { NUMBER_BAD = -1, NUMBER_AMBIGUOUS = -2, NUMBER_OUT_OF_RANGE = -3 };

/* A number in decimal or 0x-hex, as the vesmora tool reads them: a minus
 * sign only where `low` is negative, no leading zero (ambiguous: octal to
 * i2c-tools, decimal to others). 0 when it is one and lies in [low, high],
 * else one of the codes above. */
int parse_number(const char *text, long low, long high, long *value);

/* `word` is "key=value" with this key: the value, else NULL. */
const char *option_value(const char *word, const char *key);

/* The words given so far, to refuse a second value of one option: a word
 * with '=' is keyed by what comes before it, a flag by its group (byte and
 * word are one option, as are msb-first and lsb-first, and signed and
 * unsigned). */
struct option_words {
    const char *words[32];
    size_t count;
};

/* Notes `word`: NULL, or the word given before for the same option
 * (also when the list is full: refused as given too often). */
const char *option_repeats(struct option_words *given, const char *word);

#endif
