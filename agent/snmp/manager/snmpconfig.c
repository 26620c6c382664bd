/* The manager's target file. */
#include "snmpconfig.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <pthread.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "snmplog.h"

/* Characters kept of one line; the buffer has one byte more for the terminating NUL. */
#define CONFIG_LINE_MAX 2047
#define COMMUNITY_MAX 255
#define USER_MAX 32
#define PASSWORD_MAX 64
/* An MD5 key is 16 octets and a SHA key 20, each octet written as two hex digits. */
#define MD5_KEY_DIGITS 32
#define SHA_KEY_DIGITS 40

/* The default community: the setting the engine's generator also reads, VEV_SNMP_DEFAULT_COMMUNITY
 * (read once), else "vorpal".  Never logged. */
static pthread_once_t defaultCommunityOnce = PTHREAD_ONCE_INIT;
static char defaultCommunity[COMMUNITY_MAX + 1] = "vorpal";

/* Runs through pthread_once, so no thread sees the text half written. An unset, empty or over-long
   value leaves the built-in text in place. A value of 255 characters still fits, and copying
   strlen + 1 bytes brings its NUL along. */
static void readDefaultCommunity(void) {
    const char *v = getenv("VEV_SNMP_DEFAULT_COMMUNITY");
    if (v && *v && strlen(v) <= COMMUNITY_MAX) memcpy(defaultCommunity, v, strlen(v) + 1);
}

/* Swaps a heap token for a copy of text. The copy is made before the old token is freed, so on -4
   the caller still owns a valid token and its normal clean-up works. */
static int replaceToken(char **token, const char *text) {
    char *n = strdup(text);
    if (!n) {
        snmpLogError("Could not reallocate more memory");
        return -4;
    }
    free(*token);
    *token = n;
    return 0;
}

int plfmSnmpStrToAddr(snmp_IPaddress *IPAddr, const char *addrStr) {
    snmpLogTrace("Entering plfmSnmpStrToAddr");
    int rc = 0;
    if (!IPAddr) {
        snmpLogError("IPAddr is NULL");
        rc = -69;
    } else if (!addrStr) {
        snmpLogError("addrStr is NULL");
        rc = -69;
    } else {
        snmp_IPaddress a;
        /* inet_pton writes only 4 bytes for IPv4; clearing first leaves the other address bytes
           zero. */
        memset(&a, 0, sizeof a);
        int ok;
        if (strchr(addrStr, ':')) {
            ok = inet_pton(AF_INET6, addrStr, a.address) == 1;
            a.family = 2;
        } else {
            ok = inet_pton(AF_INET, addrStr, a.address) == 1;
            a.family = 1;
        }
        if (!ok) {
            snmpLogError("Invalid IP Address in configuration file");
            rc = -74;
        } else {
            *IPAddr = a;
        }
    }
    snmpLogTrace("Exiting plfmSnmpStrToAddr");
    return rc;
}

/* A null path fails like an unreadable file, with -76 and *file set to NULL; file itself must not
   be null. On 0 the caller owns the stream and ends it with plfmSnmpCloseConfig. */
int plfmSnmpOpenConfig(const char *path, FILE **file) {
    snmpLogTrace("Entering plfmSnmpOpenConfig");
    int rc = 0;
    *file = path ? fopen(path, "r") : NULL;
    if (!*file) {
        snmpLogError("Cannot open config file for reading");
        rc = -76;
    }
    snmpLogTrace("Exiting plfmSnmpOpenConfig");
    return rc;
}

/* Accepts null, so plfmSnmpSetupConfiguration can call it after a failed open too. */
void plfmSnmpCloseConfig(FILE *configPtr) {
    snmpLogTrace("Entering plfmSnmpCloseConfig");
    if (!configPtr)
        snmpLogTrace("configPtr is NULL");
    else
        fclose(configPtr);
    snmpLogTrace("Exiting plfmSnmpCloseConfig");
}

/* A port from 1 to 65535, decimal, 0x hexadecimal or 0 octal, with nothing after it. */
static int parsePort(const char *text, uint16_t *port) {
    /* strtoul would accept leading blanks and a sign, and would turn "-1" into a huge value, so
       the first character has to be a digit. */
    if (!*text || !isdigit((unsigned char)text[0])) return -1;
    char *end = NULL;
    /* strtoul reports overflow through errno and does not clear it on success; a stale value would
       reject a good port. */
    errno = 0;
    /* Base 0 lets the prefix choose the radix: "0x50" is 80, "0161" is octal and gives 113, and
       "08" fails because parsing stops at the 8. */
    unsigned long v = strtoul(text, &end, 0);
    if (errno || *end || v < 1 || v > 65535) return -1;
    *port = (uint16_t)v;
    return 0;
}

/* parms holds address, port and version. The checks form one else-if chain in which two conditions
   also do work: they assign rc, and a non-zero result ends the chain in an empty body. A port of
   "-" becomes the token "161" before parsePort reads it, so the caller finds a number in parms[1]
   afterwards. Version names are compared with regard to case. */
int plfmSnmpValidateBaseParms(int row, char **parms) {
    snmpLogTrace("Entering plfmSnmpValidateBaseParms");
    int rc = 0;
    snmp_IPaddress a;
    uint16_t port;
    if (row <= 0) {
        snmpLogError("row is not valid");
        rc = -41;
    } else if (!parms || !parms[0] || !parms[1] || !parms[2]) {
        snmpLogError("parms is NULL");
        rc = -69;
    } else if ((rc = plfmSnmpStrToAddr(&a, parms[0])) != 0) {
    } else if (strcmp(parms[1], "-") == 0 && (rc = replaceToken(&parms[1], "161")) != 0) {
    } else if (parsePort(parms[1], &port) != 0) {
        snmpLogError("Invalid config entry, line %d: invalid target port", row);
        rc = -74;
    } else if (strcmp(parms[2], "snmpv1") && strcmp(parms[2], "snmpv2c") && strcmp(parms[2], "snmpv3")) {
        snmpLogError("Invalid config entry, line %d: invalid SNMP version", row);
        rc = -74;
    }
    snmpLogTrace("Exiting plfmSnmpValidateBaseParms");
    return rc;
}

/* community points at a single token, replaced in place when it is "-". The default needs no
   length check here, since readDefaultCommunity takes no text longer than COMMUNITY_MAX. */
int plfmSnmpValidateV1V2Parms(int row, char **community) {
    snmpLogTrace("Entering plfmSnmpValidateV1V2Parms");
    int rc = 0;
    if (!community || !*community) {
        snmpLogError("parms is NULL");
        rc = -69;
    } else if (strcmp(*community, "-") == 0) {
        pthread_once(&defaultCommunityOnce, readDefaultCommunity);
        rc = replaceToken(community, defaultCommunity);
    } else if (strlen(*community) > COMMUNITY_MAX) {
        snmpLogError("Invalid config entry, line %d: communityName exceeds %d characters", row, COMMUNITY_MAX);
        rc = -74;
    }
    snmpLogTrace("Exiting plfmSnmpValidateV1V2Parms");
    return rc;
}

static int allHex(const char *s) {
    for (; *s; s++)
        if (!isxdigit((unsigned char)*s)) return 0;
    return 1;
}

/* A key token: "-" for none, else hex digits, as many as the authentication protocol asks;
 * without one, at most as many as the key field holds. */
static int checkKey(int row, char **key, int authProtocol, const char *which) {
    /* The entry stores an empty text for a key that is not configured. */
    if (strcmp(*key, "-") == 0) return replaceToken(key, "");
    size_t n = strlen(*key);
    /* With protocol 1 a 40-digit key fails; with 0 any length up to 40 passes. The privacy key is
       measured by the authentication protocol as well, because the caller passes auth for both
       keys. */
    size_t want = authProtocol == 1 ? MD5_KEY_DIGITS : authProtocol == 2 ? SHA_KEY_DIGITS : 0;
    if ((want && n != want) || (!want && n > SHA_KEY_DIGITS)) {
        snmpLogError("Invalid config entry, line %d: invalid %s key; %d (MD5) or %d (SHA) hex digits are required", row,
                     which, MD5_KEY_DIGITS, SHA_KEY_DIGITS);
        return -74;
    }
    if (!allHex(*key)) {
        snmpLogError("Invalid config entry, line %d: invalid privacy key; keys are comprised of hex digits only", row);
        return -74;
    }
    return 0;
}

/* parms: user, password, level, auth protocol, auth key, priv protocol, priv key. */
int plfmSnmpValidateV3Parms(int row, char **parms) {
    snmpLogTrace("Entering plfmSnmpValidateV3Parms");
    int rc = 0;
    /* The loop stops at the first null, so the error is logged once. The later steps test rc too:
       the first failure decides the result, and none of them touches a missing token. */
    for (int i = 0; i < 7 && rc == 0; i++)
        if (!parms || !parms[i]) {
            snmpLogError("parms is NULL");
            rc = -69;
        }
    int level = -1, auth = -1, priv = -1;
    if (rc == 0 && strlen(parms[0]) > USER_MAX) {
        snmpLogError("Invalid config entry, line %d: userName exceeds %d characters", row, USER_MAX);
        rc = -74;
    }
    if (rc == 0 && strlen(parms[1]) > PASSWORD_MAX) {
        snmpLogError("Invalid config entry, line %d: password exceeds %d characters", row, PASSWORD_MAX);
        rc = -74;
    }
    /* A password and ready-made keys exclude each other: with a password given, both keys must be
       "-". The raw tokens are compared, so this has to come before the checkKey calls, which
       rewrite "-" to an empty text. */
    if (rc == 0) {
        if (strcmp(parms[1], "-") == 0) {
            rc = replaceToken(&parms[1], "");
        } else if (strcmp(parms[4], "-") || strcmp(parms[6], "-")) {
            snmpLogError("Invalid config entry, line %d: password configured with a non-default authentication and/or "
                         "privacy key",
                         row);
            rc = -74;
        }
    }
    /* Level names are compared without regard to case. Level 0 asks for no protocol but does not
       refuse one; level 1 needs an authentication protocol and level 2 needs both. */
    if (rc == 0) {
        const char *l = parms[2];
        if (!strcasecmp(l, "noAuthNoPriv") || !strcasecmp(l, "none") || !strcmp(l, "-")) {
            level = 0;
        } else if (!strcasecmp(l, "AuthNoPriv") || !strcasecmp(l, "auth")) {
            level = 1;
            if (!strcmp(parms[3], "-")) {
                snmpLogError("Invalid config entry, line %d: authentication protocol must be defined for a security "
                             "level of authNoPriv",
                             row);
                rc = -74;
            }
        } else if (!strcasecmp(l, "AuthPriv") || !strcasecmp(l, "priv")) {
            level = 2;
            if (!strcmp(parms[3], "-") || !strcmp(parms[5], "-")) {
                snmpLogError("Invalid config entry, line %d: authentication and privacy protocols must be defined for "
                             "a security level of authPriv",
                             row);
                rc = -74;
            }
        } else {
            snmpLogError("Invalid config entry, line %d: invalid security level", row);
            rc = -74;
        }
    }
    if (rc == 0) {
        const char *a = parms[3];
        /* -1 marks an unknown name. The number steers both checkKey calls and later replaces the
           name in parms[3]. */
        auth = !strcmp(a, "-") ? 0 : !strcasecmp(a, "HMAC-MD5") ? 1 : !strcasecmp(a, "HMAC-SHA") ? 2 : -1;
        if (auth < 0) {
            snmpLogError("Invalid config entry, line %d: invalid authentication protocol", row);
            rc = -74;
        }
    }
    if (rc == 0) rc = checkKey(row, &parms[4], auth, "authentication");
    if (rc == 0) {
        const char *p = parms[5];
        priv = !strcmp(p, "-") ? 0 : !strcasecmp(p, "DES") ? 1 : !strcasecmp(p, "CBC-DES") ? 2 : -1;
        if (priv < 0) {
            snmpLogError("Invalid config entry, line %d: invalid privacy protocol", row);
            rc = -74;
        }
    }
    if (rc == 0) rc = checkKey(row, &parms[6], auth, "privacy");
    if (rc == 0) {
        /* Names become digits last, because the tests above read them as names. A line with
           AuthPriv, HMAC-SHA and DES ends with "2", "2" and "1", which parseLine reads back with
           atoi. */
        char num[4];
        snprintf(num, sizeof num, "%d", level);
        rc = replaceToken(&parms[2], num);
        snprintf(num, sizeof num, "%d", auth);
        if (rc == 0) rc = replaceToken(&parms[3], num);
        snprintf(num, sizeof num, "%d", priv);
        if (rc == 0) rc = replaceToken(&parms[5], num);
    }
    snmpLogTrace("Exiting plfmSnmpValidateV3Parms");
    return rc;
}

static void freeTokens(char **tokens, int n) {
    for (int i = 0; i < n; i++) {
        free(tokens[i]);
        tokens[i] = NULL;
    }
}

/* Copies text into a field of room bytes whole, or fails. */
static int copyField(char *field, size_t room, const char *text) {
    size_t n = strlen(text);
    if (n >= room) return -1;
    memcpy(field, text, n + 1);
    return 0;
}

/* Three base tokens are read and checked first, since the version decides whether seven more or
   one more must follow. From there rc carries the first failure past the remaining steps to the
   common clearing and freeing at the end. On 0, *entry is a heap object the caller owns, or NULL
   for a line that yields no target. The line itself is cut up by strtok_r. */
static int parseLine(int row, char *line, SnmpConfigEntry **entry) {
    static const char separators[] = " \t\r\n";
    /* Ten slots cover the longest form, three base tokens and seven for SNMPv3. The validators get
       tokens + 3, so their parms[i] is tokens[3 + i] here. */
    char *tokens[10] = {0};
    int count = 0;
    char *save = NULL;
    char *t;
    /* Only the first call passes line; later ones pass NULL and go on from save, which is also how
       the second loop resumes after the third token. */
    while (count < 3 && (t = strtok_r(count ? NULL : line, separators, &save)) != NULL) {
        tokens[count] = strdup(t);
        if (!tokens[count]) {
            freeTokens(tokens, count);
            snmpLogError("Could not allocate storage for a config entry");
            return -4;
        }
        count++;
    }
    *entry = NULL;
    if (count == 0) return 0;
    int rc = 0;
    if (count < 3) {
        snmpLogError("Invalid config entry, line %d: too few parameters", row);
        rc = -74;
    }
    if (rc == 0) rc = plfmSnmpValidateBaseParms(row, tokens);
    int v3 = rc == 0 && strcmp(tokens[2], "snmpv3") == 0;
    int more = v3 ? 7 : 1;
    /* Reading stops at the number of tokens the version takes; further words on the line are left
       unread. */
    while (rc == 0 && count < 3 + more && (t = strtok_r(NULL, separators, &save)) != NULL) {
        if (!(tokens[count] = strdup(t))) {
            snmpLogError("Could not allocate storage for a config entry");
            rc = -4;
        } else {
            count++;
        }
    }
    /* A line with just address, port and version gives no entry and no error. The check below
       catches a partly filled snmpv3 line, for example one with five tokens. */
    if (rc == 0 && count == 3) {
        freeTokens(tokens, count);
        return 0;
    }
    if (rc == 0 && count != (v3 ? 10 : 4)) {
        snmpLogError("Invalid config entry, line %d: too few parameters", row);
        rc = -74;
    }
    if (rc == 0) rc = v3 ? plfmSnmpValidateV3Parms(row, tokens + 3) : plfmSnmpValidateV1V2Parms(row, tokens + 3);
    snmp_IPaddress address;
    uint16_t port = 0;
    /* The base validator hands back neither the parsed address nor the port, and may have replaced
       the port token, so both are read from the tokens again. */
    if (rc == 0) rc = plfmSnmpStrToAddr(&address, tokens[0]);
    if (rc == 0 && parsePort(tokens[1], &port) != 0) rc = -74;
    SnmpConfigEntry *e = NULL;
    if (rc == 0 && !(e = calloc(1, sizeof *e))) {
        snmpLogError("Could not allocate storage for a config entry");
        rc = -4;
    }
    if (rc == 0) {
        e->version = !strcmp(tokens[2], "snmpv1") ? SNMP_MGR_V1 : !strcmp(tokens[2], "snmpv2c") ? SNMP_MGR_V2C : SNMP_MGR_V3;
        e->addressFamily = address.family;
        memcpy(e->address, address.address, sizeof e->address);
        e->port = port;
        /* copyField returns -1 for a text that does not fit, and OR-ing keeps that failure, so the
           entry is dropped as a whole and no value is stored cut short. */
        int bad = 0;
        if (v3) {
            bad |= copyField(e->u.v3.userName, sizeof e->u.v3.userName, tokens[3]);
            bad |= copyField(e->u.v3.authPassword, sizeof e->u.v3.authPassword, tokens[4]);
            /* The single password of the line serves both authentication and privacy. */
            bad |= copyField(e->u.v3.privPassword, sizeof e->u.v3.privPassword, tokens[4]);
            e->u.v3.securityLevel = (uint16_t)atoi(tokens[5]);
            e->u.v3.authProtocol = (uint16_t)atoi(tokens[6]);
            bad |= copyField(e->u.v3.authKey, sizeof e->u.v3.authKey, tokens[7]);
            e->u.v3.privProtocol = (uint16_t)atoi(tokens[8]);
            bad |= copyField(e->u.v3.privKey, sizeof e->u.v3.privKey, tokens[9]);
        } else {
            bad |= copyField(e->u.community, sizeof e->u.community, tokens[3]);
        }
        if (bad) {
            snmpLogError("Could not allocate storage for a config entry");
            free(e);
            e = NULL;
            rc = -4;
        }
    }
    /* the entry holds secrets: the tokens are cleared before they are freed */
    for (int i = 3; i < count; i++)
        if (tokens[i]) memset(tokens[i], 0, strlen(tokens[i]));
    freeTokens(tokens, count);
    *entry = e;
    return rc;
}

int plfmSnmpSetupConfiguration(const char *configFileName, SnmpConfigEntry **configList) {
    snmpLogTrace("Entering plfmSnmpSetupConfiguration");
    if (!configFileName || !configList) {
        snmpLogError(configFileName ? "configList is NULL" : "configFileName is NULL");
        snmpLogTrace("Exiting plfmSnmpSetupConfiguration");
        return -69;
    }
    *configList = NULL;
    FILE *f = NULL;
    int rc = plfmSnmpOpenConfig(configFileName, &f);
    SnmpConfigEntry *head = NULL, *tail = NULL;
    char line[CONFIG_LINE_MAX + 1];
    int row = 0;
    while (rc == 0 && f) {
        /* a line is read up to 2047 characters; the rest of a longer one is dropped */
        int c, n = 0, got = 0;
        /* got tells an empty line from the end of the file: a lone newline counts as a line, and a
           last line without a newline is still handled. */
        while ((c = fgetc(f)) != EOF) {
            got = 1;
            if (c == '\n') break;
            if (n < CONFIG_LINE_MAX) line[n++] = (char)c;
        }
        if (!got) break;
        line[n] = '\0';
        /* Comments and blank lines are counted too, so a row in an error message matches the file.
           Only a '#' in the first column starts a comment; after a blank it is parsed as a token. */
        row++;
        if (line[0] == '#') continue;
        SnmpConfigEntry *e = NULL;
        rc = parseLine(row, line, &e);
        if (e) {
            /* Appending at the tail keeps the order of the file. */
            e->previous = tail;
            if (tail)
                tail->next = e;
            else
                head = e;
            tail = e;
        }
    }
    memset(line, 0, sizeof line);
    plfmSnmpCloseConfig(f);
    /* One bad line fails the whole file: the entries read so far are freed and the caller gets
       NULL, not a partial list. */
    if (rc != 0) {
        /* the entries are freed here: snmpTerminate would also drop the log file name */
        while (head) {
            /* The link is saved first because the memset wipes it together with the secrets. */
            SnmpConfigEntry *next = head->next;
            memset(head, 0, sizeof *head);
            free(head);
            head = next;
        }
    }
    *configList = head;
    snmpLogTrace("Exiting plfmSnmpSetupConfiguration");
    return rc;
}
