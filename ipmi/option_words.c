/* Numbers and key=value words of the module's and the sensors' options. */
#include <stddef.h>
#include <string.h>

#include "option_words.h"

/* Leaves *value untouched on every error, so a caller's earlier value survives a refused word. */
int parse_number(const char *text, long low, long high, long *value) {
    if (text == NULL || *text == '\0') return NUMBER_BAD;
    int negative = 0;
    /* Where `low` is not negative the sign stays in the text and fails as a non-digit: "-5" for
       0..255 is NUMBER_BAD, not NUMBER_OUT_OF_RANGE. */
    if (*text == '-' && low < 0) {
        negative = 1;
        ++text;
    }
    unsigned base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    } else if (text[0] == '0' && text[1] != '\0') {
        /* 010 is 8 to i2c-tools and 10 to others: refused rather than guessed */
        const char *digit = text;
        while (*digit >= '0' && *digit <= '9') ++digit;
        /* "010" is ambiguous, "01x" merely bad; a lone "0" never gets here. */
        return *digit == '\0' ? NUMBER_AMBIGUOUS : NUMBER_BAD;
    }
    /* Catches a bare "-" or "0x", which would otherwise pass as 0. */
    if (*text == '\0') return NUMBER_BAD;
    unsigned long magnitude = 0;
    for (; *text != '\0'; ++text) {
        unsigned digit;
        if (*text >= '0' && *text <= '9') digit = (unsigned)(*text - '0');
        else if (base == 16 && *text >= 'a' && *text <= 'f') digit = (unsigned)(*text - 'a' + 10);
        else if (base == 16 && *text >= 'A' && *text <= 'F') digit = (unsigned)(*text - 'A' + 10);
        else return NUMBER_BAD;
        magnitude = magnitude * base + digit;
        if (magnitude > 0x7fffffffUL) return NUMBER_OUT_OF_RANGE; /* fits a 32-bit long */
    }
    const long number = negative ? -(long)magnitude : (long)magnitude;
    if (number < low || number > high) return NUMBER_OUT_OF_RANGE;
    *value = number;
    return 0;
}

const char *option_value(const char *word, const char *key) {
    const size_t length = strlen(key);
    /* The '=' must follow the key at once, so "business=1" does not match "bus". "bus=" yields an
       empty string, not NULL, which parse_number refuses. */
    if (strncmp(word, key, length) != 0 || word[length] != '=') return NULL;
    return word + length + 1;
}

/* Flags that set one option between them. */
static const char *const flag_groups[][2] = {
    {"byte", "word"}, {"msb-first", "lsb-first"}, {"signed", "unsigned"}};

static int same_option(const char *a, const char *b) {
    const char *a_equals = strchr(a, '='), *b_equals = strchr(b, '=');
    if (a_equals != NULL || b_equals != NULL) {
        if (a_equals == NULL || b_equals == NULL) return 0;
        /* Comparing key lengths first keeps "sub=1" apart from "subx=1", while "sub=1" and "sub=2"
           match whatever their values. */
        return a_equals - a == b_equals - b && strncmp(a, b, (size_t)(a_equals - a)) == 0;
    }
    if (strcmp(a, b) == 0) return 1;
    for (size_t k = 0; k < sizeof flag_groups / sizeof flag_groups[0]; ++k) {
        const int a_in = strcmp(a, flag_groups[k][0]) == 0 || strcmp(a, flag_groups[k][1]) == 0;
        const int b_in = strcmp(b, flag_groups[k][0]) == 0 || strcmp(b, flag_groups[k][1]) == 0;
        if (a_in && b_in) return 1;
    }
    return 0;
}

/* Stores the pointer, not a copy: each word must outlive `given`, whose count must start at 0. */
const char *option_repeats(struct option_words *given, const char *word) {
    for (size_t k = 0; k < given->count; ++k)
        if (same_option(given->words[k], word)) return given->words[k];
    /* Tested after the search, so a full list still names the earlier word; a new one gets itself
       back. */
    if (given->count == sizeof given->words / sizeof given->words[0]) return word;
    given->words[given->count++] = word;
    return NULL;
}
