/* The texts of libxfrcmd: the request buffer, the escaping of values, the tag reader. */
#include "xfrcmd_internal.h"

#include "xfr_status.h"
#include "ywn.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Builds request texts in a growing buffer, escapes values for XML, CDATA and SQL, and reads
   values back out of answers. Appends reserve space through xfrcmd_buf_room, and its failure mark
   sticks, so a caller can chain appends and test failed once at the end. A buffer must be
   initialised before its first append; xfrcmd_buf_free leaves it ready for reuse. Answers are
   searched as plain text, not parsed as XML, so the first matching tag wins wherever it stands. */
void xfrcmd_buf_init(xfrcmd_buf *b)
{
    b->text = NULL;
    b->len = b->cap = 0;
    b->failed = 0;
}

void xfrcmd_buf_free(xfrcmd_buf *b)
{
    free(b->text);
    xfrcmd_buf_init(b);
}

/* Makes room for n more bytes plus the terminator by doubling from 1024. With 1000 bytes held and
   2000 to add, 3001 are needed and the capacity goes to 4096. */
static int xfrcmd_buf_room(xfrcmd_buf *b, size_t n)
{
    if (b->failed) return 0;
    if (b->len + n + 1 <= b->cap) return 1;
    size_t cap = b->cap ? b->cap : 1024;
    while (cap < b->len + n + 1) {
        /* Another doubling would wrap around and leave a capacity that is too small. */
        if (cap > ((size_t)-1) / 2) {
            b->failed = 1;
            return 0;
        }
        cap *= 2;
    }
    char *text = (char *)realloc(b->text, cap);
    /* The old block survives a failed realloc and b->text still points to it, so xfrcmd_buf_free
       can release it. */
    if (text == NULL) {
        b->failed = 1;
        return 0;
    }
    b->text = text;
    b->cap = cap;
    return 1;
}

/* The text must not lie in this same buffer, since growing may move the block it points into.
   Ending with the terminator keeps the buffer a valid C string between appends. */
void xfrcmd_buf_addn(xfrcmd_buf *b, const char *text, size_t n)
{
    if (!xfrcmd_buf_room(b, n)) return;
    memcpy(b->text + b->len, text, n);
    b->len += n;
    b->text[b->len] = '\0';
}

void xfrcmd_buf_add(xfrcmd_buf *b, const char *text)
{
    xfrcmd_buf_addn(b, text, strlen(text));
}

void xfrcmd_buf_addf(xfrcmd_buf *b, const char *format, ...)
{
    char small[64];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n < 0) {
        b->failed = 1;
        return;
    }
    /* vsnprintf returns the full length without the terminator, so 63 characters fit in small and
       64 do not. */
    if ((size_t)n < sizeof small) {
        xfrcmd_buf_addn(b, small, (size_t)n);
        return;
    }
    if (!xfrcmd_buf_room(b, (size_t)n)) return;
    /* The first pass used up the argument list; it has to be started again for the second. */
    va_start(ap, format);
    vsnprintf(b->text + b->len, (size_t)n + 1, format, ap);
    va_end(ap);
    b->len += (size_t)n;
}

/* Quotes pass unchanged, so the result suits element content but not an attribute value. */
void xfrcmd_buf_add_xml(xfrcmd_buf *b, const char *text)
{
    for (const char *p = text; *p; ++p) {
        switch (*p) {
        case '&': xfrcmd_buf_add(b, "&amp;"); break;
        case '<': xfrcmd_buf_add(b, "&lt;"); break;
        case '>': xfrcmd_buf_add(b, "&gt;"); break;
        default: xfrcmd_buf_addn(b, p, 1); break;
        }
    }
}

void xfrcmd_buf_add_cdata(xfrcmd_buf *b, const char *text)
{
    xfrcmd_buf_add(b, "<![CDATA[");
    const char *p = text;
    const char *end;
    /* "]]>" ends a section: the "]]" closes this one and the ">" opens the next. */
    while ((end = strstr(p, "]]>")) != NULL) {
        xfrcmd_buf_addn(b, p, (size_t)(end - p) + 2);
        xfrcmd_buf_add(b, "]]><![CDATA[");
        /* Continues at the ">" and not after it, so nothing is lost: "a]]>b" travels as "a]]" and
           ">b", which an XML parser joins again. */
        p = end + 2;
    }
    xfrcmd_buf_add(b, p);
    xfrcmd_buf_add(b, "]]>");
}

/* Covers the SQL layer only: "it's" becomes 'it''s'. XML escaping follows when xfrcmd_build_zvget
   embeds the finished statement. */
void xfrcmd_buf_add_literal(xfrcmd_buf *b, const char *value)
{
    xfrcmd_buf_add(b, "'");
    for (const char *p = value; *p; ++p) {
        if (*p == '\'') xfrcmd_buf_add(b, "''");
        else xfrcmd_buf_addn(b, p, 1);
    }
    xfrcmd_buf_add(b, "'");
}

/* Expects the SQL without XML escaping, as it is escaped here once. User id and password are
   entity-escaped in both forms, and a NULL one is sent as an empty element. */
void xfrcmd_build_zvget(xfrcmd_buf *b, const _xfr_requeststruct *ccb, const char *sql, int wrapped)
{
    if (wrapped) xfrcmd_buf_add(b, "<request>");
    xfrcmd_buf_add(b, "<ZV_Get><userid>");
    xfrcmd_buf_add_xml(b, ccb->userID ? ccb->userID : "");
    xfrcmd_buf_add(b, "</userid><password>");
    xfrcmd_buf_add_xml(b, ccb->password ? ccb->password : "");
    xfrcmd_buf_add(b, "</password><table>JQSRV.UTCTIME</table><sql>");
    if (wrapped) xfrcmd_buf_add_cdata(b, sql);
    else xfrcmd_buf_add_xml(b, sql);
    xfrcmd_buf_add(b, "</sql></ZV_Get>");
    if (wrapped) xfrcmd_buf_add(b, "</request>");
}

/* ---- the tag reader ------------------------------------------------------------------ */

/* Appends code point c as UTF-8 to out (room for 4 bytes); 0 for a value that is none. */
static int xfrcmd_utf8(unsigned long c, char *out)
{
    /* Zero is refused because it would end the C string early; surrogates and values above
       0x10FFFF are not characters. As an example of the encoding below, 0x20AC becomes the bytes
       E2 82 AC. */
    if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    if (c < 0x80) {
        out[0] = (char)c;
        return 1;
    }
    if (c < 0x800) {
        out[0] = (char)(0xC0 | (c >> 6));
        out[1] = (char)(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = (char)(0xE0 | (c >> 12));
        out[1] = (char)(0x80 | ((c >> 6) & 0x3F));
        out[2] = (char)(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | (c >> 18));
    out[1] = (char)(0x80 | ((c >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((c >> 6) & 0x3F));
    out[3] = (char)(0x80 | (c & 0x3F));
    return 4;
}

/* The entity reference at p (before end): its bytes in out and the length it takes in *used;
 * 0 when p starts none (the '&' then stands for itself). */
static int xfrcmd_entity(const char *p, const char *end, char *out, size_t *used)
{
    static const struct {
        const char *name;
        char c;
    } named[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    for (size_t i = 0; i < sizeof named / sizeof named[0]; ++i) {
        size_t n = strlen(named[i].name);
        if ((size_t)(end - p) >= n && memcmp(p, named[i].name, n) == 0) {
            out[0] = named[i].c;
            *used = n;
            return 1;
        }
    }
    /* The shortest numeric reference has four characters, such as "&#1;", so the reads up to p[3]
       stay before end. */
    if (end - p < 4 || p[1] != '#') return 0;
    const char *q = p + 2;
    int hex = 0;
    if (*q == 'x' || *q == 'X') {
        hex = 1;
        ++q;
    }
    unsigned long c = 0;
    const char *digits = q;
    /* Eight digits at most keep the value within 32 bits. A ninth digit stands where the semicolon
       must be, so the reference is rejected. */
    while (q < end && q - digits < 8) {
        char d = *q;
        int v;
        if (d >= '0' && d <= '9') v = d - '0';
        else if (hex && d >= 'a' && d <= 'f') v = d - 'a' + 10;
        else if (hex && d >= 'A' && d <= 'F') v = d - 'A' + 10;
        else break;
        c = c * (hex ? 16u : 10u) + (unsigned long)v;
        ++q;
    }
    /* For "&#x41;" q now stands on the semicolon, c is 65 and six characters are used up. */
    if (q == digits || q >= end || *q != ';') return 0;
    int n = xfrcmd_utf8(c, out);
    if (n == 0) return 0;
    *used = (size_t)(q + 1 - p);
    return n;
}

uint32_t setValue(const char *response, const char *beginTag, const char *endTag, char *dest, size_t size)
{
    TRC1_FUNCTION();
    const char *begin = response ? strstr(response, beginTag) : NULL;
    if (begin == NULL) {
        TRC1(TRC1_ERROR, "Tag <%s> not found in the response", beginTag);
        return 27;
    }
    begin += strlen(beginTag);
    /* Searching from behind the begin tag ignores an end tag that occurs earlier. When either tag
       is absent, dest is left untouched. */
    const char *end = strstr(begin, endTag);
    if (end == NULL) {
        TRC1(TRC1_ERROR, "Tag <%s> not found in the response", endTag);
        return 27;
    }
    size_t out = 0;
    int cut = 0;
    for (const char *p = begin; p < end;) {
        char bytes[4];
        size_t used = 1;
        int n = 0;
        /* Decoded output is not scanned again, so a doubly escaped value loses just one level of
           escaping. */
        if (*p == '&') n = xfrcmd_entity(p, end, bytes, &used);
        if (n == 0) {
            bytes[0] = *p;
            n = 1;
            used = 1;
        }
        /* Keeps one byte for the terminator: a size of 33 holds 32 bytes. A character from a
           reference is stored whole or not at all, whereas raw bytes are copied one by one. A cut
           value still returns 0. */
        if (out + (size_t)n >= size) {
            cut = 1;
            break;
        }
        memcpy(dest + out, bytes, (size_t)n);
        out += (size_t)n;
        p += used;
    }
    if (size > 0) dest[out] = '\0';
    if (cut) TRC1(TRC1_ERROR, "Value of <%s> longer than %zu characters: cut to <%s>", beginTag, size ? size - 1 : 0, dest);
    return 0;
}

uint32_t checkForRow(const char *response)
{
    TRC1_FUNCTION();
    if (response == NULL) return XFR_ERR_SQL_NO_ROWS;
    /* Tested before the row, so an answer with both counts as a fault. */
    if (strstr(response, "<faultstring>") != NULL) {
        TRC1(TRC1_ERROR, "SOAP fault in the response: %s", response);
        return 38;
    }
    if (strstr(response, "<ROW>") != NULL) return 0;
    TRC1(TRC1_ERROR, "No row in the response");
    return XFR_ERR_SQL_NO_ROWS;
}

/* ---- command escaping ---------------------------------------------------------------- */

uint32_t escapeCommand(const char *command, char *dest, size_t n, char *quote)
{
    TRC1_FUNCTION();
    if (command == NULL) return 15;
    size_t dquotes = 0, squotes = 0, braces = 0;
    for (const char *p = command; *p; ++p) {
        if (*p == '"') ++dquotes;
        else if (*p == '\'') ++squotes;
        else if (*p == '}') ++braces;
    }
    size_t len = strlen(command);
    int doubling = 0;
    /* Picks the quote that avoids changing the command if possible. Without double quotes inside,
       the double quote serves; with them, the single quote does, unless the command also holds a
       single quote or a closing brace. */
    if (dquotes == 0) {
        *quote = '"';
    } else if (squotes == 0 && braces == 0) {
        *quote = '\'';
    } else {
        *quote = '"';
        /* Neither quote fits unchanged, so inner double quotes are doubled: say "it's" grows from
           10 to 12 characters. */
        doubling = 1;
        len += dquotes;
    }
    /* Checked before the copy, which writes exactly len bytes and a terminator into the n + 1 of
       dest. On 21 dest is unwritten, though *quote is already set. */
    if (len > n) {
        TRC1(TRC1_ERROR, "Command of %zu characters once escaped: more than %zu", len, n);
        return 21;
    }
    size_t out = 0;
    for (const char *p = command; *p; ++p) {
        dest[out++] = *p;
        if (doubling && *p == '"') dest[out++] = '"';
    }
    dest[out] = '\0';
    return 0;
}
