/* Answers of ipmi_sim's own that the module mends. */
#ifndef VESMORA_IPMI_MENDS_H
#define VESMORA_IPMI_MENDS_H

/* 0 or an errno. */
int mends_register(void);

#endif
