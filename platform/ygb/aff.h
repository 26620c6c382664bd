/*
 * The affinity service: masks of 43 hexadecimal digits, each digit four feature bits.  A test
 * asks for every bit of its mask: a node has a feature when each bit the mask sets is set in
 * the node's affinities.  Digits other than hexadecimal ones count as 0 in affinities; a mask
 * that is not 43 hexadecimal digits matches nothing.
 */
#ifndef YGB_AFF_H
#define YGB_AFF_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AFF_LENGTH 43

typedef struct AFF1_Record {
    uint8_t digits[AFF_LENGTH];
    uint8_t valid;
} AFF1_Record;

/* 1 when the affinities text (its first 43 characters) has every bit of mask, else 0. */
int AFF_test(const char *affinities, const char *mask);
/* Fills record from the first 43 characters of text: 0, or -1 for a null argument or a text
 * shorter than 43 characters. */
int AFF1_FromString(const char *text, AFF1_Record *record);
/* 1 when the record has every bit of the first length (at most 43) digits of mask. */
int AFF1_TestFeature(const AFF1_Record *record, const char *mask, int length);
/* 1 when the record has every bit of the class record. */
int AFF1_IsPartOf(const AFF1_Record *record, const AFF1_Record *klass);

#ifdef __cplusplus
}
#endif

#endif /* YGB_AFF_H */
