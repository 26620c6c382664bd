/*
 * The authorization policy as XML: the reader that turns a text into the units of a
 * profile, over the basic services' SAX parser, and the escaping the writer uses.
 */
#ifndef GSV_AAGPXML_H
#define GSV_AAGPXML_H

#include "xml1.h"

struct AAGP_Unit_t;
class AccessAuthorizationGroupProfile;

/* The work area of one reader run; the caller zero-fills it. */
struct GSV_XMLreq_t {
    int textSize;
    const char *attributes[3]; /* refresh, local, value of the current start tag */
    char text[4001];
    int textLength;
    char text2[4001];
    int text2Length;
    int status;
    XML1_Parser parser;
    int errorCode;
    const char *requester;
    const char *xmlText;
    int xmlLength;
    int lockPending;
    AccessAuthorizationGroupProfile *profile;
    AAGP_Unit_t *currentGroup;
    AAGP_Unit_t *currentCategory;
    AAGP_Unit_t *currentService;
    char *userId;
    int userIdLength;
    char *assignment;
    int assignmentLength;
    int userOverflow; /* id and assignment did not fit the work area */
    char userArea[256];
};

/* 0 valid policy; 7 no usable policy; 1014 locked; 1100 not well-formed. */
int GSV_AccessAuthorizationGroupPolicyProcessor(GSV_XMLreq_t *req);

/* Appends text (n bytes) to out with "&", "<" and the ">" of "]]>" as references. */
void gsvEscapeText(const char *text, int n, char *out, int *used);
/* Room the escaped text needs at most. */
int gsvEscapedRoom(int n);
/* Whether an ID element holding the escaped id reads back as the id itself. */
bool gsvReadsBackAsItself(const char *id, int length);

#endif
