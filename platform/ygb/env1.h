/*
 * Environment substitution in paths.  References are ${NAME} and $NAME (NAME: a letter or '_'
 * followed by letters, digits and '_'); a '$' that starts neither stays as it is.
 * Results (the transfer service's status words): 0; 0xF11E0001 a null text or output, or
 * size 0; 0xF11E0003 the result with its NUL does not fit size bytes; 0xF11E0032 a variable
 * is not set; 0xF11E0033 an invalid reference ("${" without "}", "${}", "${1x}", "${a-b}").
 * On failure the output holds a (possibly partial) NUL-terminated text.
 */
#ifndef YGB_ENV1_H
#define YGB_ENV1_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t ENV1_substitute_env_str(const char *text, char *out, uint32_t size);

/* The same with the values from lookup (NULL: not set) in place of the environment. */
typedef const char *(*ENV1_Lookup)(const char *name, void *context);
uint32_t ENV1_substitute_env_str_with(const char *text, char *out, uint32_t size, ENV1_Lookup lookup,
                                      void *context);

#ifdef __cplusplus
}
#endif

#endif /* YGB_ENV1_H */
