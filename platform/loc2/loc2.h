/*
 * libylcloc2: locales, code pages and conversions between coded character sets, over
 * ICU converters.  Code pages are numbered as the product numbers them: 1208 UTF-8,
 * 1200 UTF-16 (big-endian), 57359 UTF-16 little-endian, 37 EBCDIC US, 819 ISO-8859-1,
 * 367 US-ASCII, 932/943 Shift-JIS, 1252 Windows Latin-1; any other number N is looked up
 * as ICU's "ibm-N", then "cpN", then "windows-N".
 *
 * All calls return their status in *status: 0 on success, LOC2_ERR_* otherwise.
 */
#ifndef LOC2_H
#define LOC2_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LOC2_OK 0
#define LOC2_ERR_ARGUMENT 1   /* null or negative argument */
#define LOC2_ERR_CODEPAGE 2   /* code page unknown to the converters */
#define LOC2_ERR_CONVERSION 3 /* input not valid in its code page */
#define LOC2_ERR_OVERFLOW 4   /* output buffer too small; output holds what fitted */

/* A locale: language id and code page number first, as callers read them. */
typedef struct LOC2_Locale {
    int32_t languageId;
    int32_t codepage;
    char codepageName[64]; /* the ICU converter name */
    char languageName[32];
} LOC2_Locale;

/* The locale of the process code page (from the environment's LC_ALL, LC_CTYPE, LANG).
 * The three numbers select nothing here.  The result is process-wide; never released. */
LOC2_Locale *LOC2_GetLocale(int a, int b, int c, int *status);
/* The calling thread's locale (the process one here); release with LOC2_ReleaseLocale. */
LOC2_Locale *LOC2_GetThreadLocale(int *status);
void LOC2_ReleaseLocale(LOC2_Locale *locale);
/* Item 9: the code page number. */
int32_t LOC2_GetLocaleNumInfo(const LOC2_Locale *locale, int item, int *status);
int32_t LOC2_GetCodepageId(const char *name, int *status);
int LOC2_GetCodepageName(int32_t codepage, char *out, size_t outSize, int *status);
int LOC2_GetLanguageName(int32_t languageId, char *out, size_t outSize, int *status);

/* Native (the locale's code page) to UTF-8; returns the bytes written.  The output is
 * NUL-terminated when room is left. */
int LOC2_toUTF8(const LOC2_Locale *locale, const char *in, int inLen, char *out, int outSize, int *status);
/* UTF-8 to native. */
int LOC2_fromUTF8(const LOC2_Locale *locale, const char *in, int inLen, char *out, int outSize, int *status);
/* Native to UTF-16 (host order); outSize in bytes; returns bytes written. */
int LOC2_toUTF16(const LOC2_Locale *locale, const char *in, int inLen, uint16_t *out, int outSize, int *status);
/* Translates inLen bytes from code page srcCp to code page targetCp into out (outSize
 * bytes); *consumed receives the input bytes used.  flags are accepted and unused.
 * Returns the number of bytes written (no NUL is added). */
int LOC2_TranslateString(int32_t targetCp, char *out, int outSize, int32_t srcCp, const char *in, int inLen,
                         int *consumed, int flags, int *status);

#ifdef __cplusplus
}
#endif

#endif
