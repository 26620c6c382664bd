/*
 * The basic services' SAX-style XML parser, over expat.  The calls mirror expat's own:
 * create a parser, register the start-element, end-element and character-data callbacks and
 * the user data, parse the text, read the error code, its text and the line of a failure, and
 * free the parser.  Names and texts are UTF-8 as expat delivers them.
 *
 * The parser never reads anything but the text it is given: no external entity, no external
 * DTD subset, no parameter entity is ever loaded.
 */
#ifndef XML1_H
#define XML1_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct XML1_ParserStruct *XML1_Parser;

/* atts: name, value, name, value, ..., NULL. */
typedef void (*XML1_StartElementHandler)(void *userData, const char *name, const char **atts);
typedef void (*XML1_EndElementHandler)(void *userData, const char *name);
/* s is not NUL-terminated; one text may come in several pieces. */
typedef void (*XML1_CharacterDataHandler)(void *userData, const char *s, int len);

/* encoding: the text's encoding name, or NULL to take it from the text (UTF-8 by default).
 * NULL when no storage is available. */
XML1_Parser XML1_ParserCreate(const char *encoding);
void XML1_SetElementHandler(XML1_Parser parser, XML1_StartElementHandler start, XML1_EndElementHandler end);
void XML1_SetCharacterDataHandler(XML1_Parser parser, XML1_CharacterDataHandler handler);
void XML1_SetUserData(XML1_Parser parser, void *userData);
/* Parses len bytes; isFinal 1 for the last piece.  1 on success, 0 on failure. */
int XML1_Parse(XML1_Parser parser, const char *s, int len, int isFinal);
/* The error code of the last failure, 0 when none. */
int XML1_GetErrorCode(XML1_Parser parser);
/* The text of an error code (never NULL). */
const char *XML1_ErrorString(int code);
/* The line of the parse position (of the failure after one), from 1. */
unsigned long XML1_GetCurrentLineNumber(XML1_Parser parser);
void XML1_ParserFree(XML1_Parser parser);

#ifdef __cplusplus
}
#endif

#endif
