/* Numbers and key=value words of the module's and the sensors' options. */
#include <stddef.h>
#include <string.h>

#include "option_words.h"

/* Writes `value` only after the whole text has passed, so on -1 it keeps what the caller had. */
int parse_number(const char *text, long low, long high, long *value) {
    if (text == NULL || *text == '\0') return -1;
    int negative = 0;
    /* Where `low` is not negative the sign stays in the text, and the digit loop refuses it. */
    if (*text == '-' && low < 0) {
        negative = 1;
        ++text;
    }
    unsigned base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    } else if (text[0] == '0' && text[1] != '\0') {
        return -1; /* ambiguous: i2c-tools would read it as octal */
    }
    /* Refuses a bare "-" or "0x", which would otherwise come out as 0. */
    if (*text == '\0') return -1;
    unsigned long magnitude = 0;
    for (; *text != '\0'; ++text) {
        unsigned digit;
        if (*text >= '0' && *text <= '9') digit = (unsigned)(*text - '0');
        else if (base == 16 && *text >= 'a' && *text <= 'f') digit = (unsigned)(*text - 'a' + 10);
        else if (base == 16 && *text >= 'A' && *text <= 'F') digit = (unsigned)(*text - 'A' + 10);
        else return -1;
        magnitude = magnitude * base + digit;
        if (magnitude > 0x7fffffffUL) return -1; /* fits a 32-bit long */
    }
    const long number = negative ? -(long)magnitude : (long)magnitude;
    if (number < low || number > high) return -1;
    *value = number;
    return 0;
}

/* The result points into `word`; "pin=" gives an empty string, not NULL, which parse_number() then
   refuses. */
const char *option_value(const char *word, const char *key) {
    const size_t length = strlen(key);
    /* A matching prefix means word[length] is at worst the terminator; requiring '=' there keeps
       key "sub" from taking "subx=1". */
    if (strncmp(word, key, length) != 0 || word[length] != '=') return NULL;
    return word + length + 1;
}
