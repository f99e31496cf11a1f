/* Numbers and key=value words of the module's and the sensors' options. */
#ifndef VESMORA_IPMI_OPTION_WORDS_H
#define VESMORA_IPMI_OPTION_WORDS_H

/* A number in decimal or 0x-hex, as the vesmora tool reads them: no leading
 * zero, a minus sign only where `low` is negative. 0 when it is one and
 * lies in [low, high]. */
int parse_number(const char *text, long low, long high, long *value);

/* `word` is "key=value" with this key: the value, else NULL. */
const char *option_value(const char *word, const char *key);

#endif
