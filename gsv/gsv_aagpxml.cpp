// The policy XML reader and writer.
#include "gsv_aagpxml.h"

#include "gsv.h"
#include "gsv_aagp.h"
#include "gsv_helpers.h"
#include "ywn.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Turns policy XML into calls on the profile, and the profile's table back into policy XML. The
// parser drives startGSVelement, extractGSVcharData and endGSVelement, which find the tag in one
// table and run its routine over the shared GSV_XMLreq_t. The routines keep the current group,
// category and user there between elements, so a group's name must come before its categories.
// Units enter the table while the text is still being parsed; a faulty element is reported and
// parsing goes on. The writer escapes texts to suit the reader's trimming, so those two must
// change together.
const char kInfo[] = "*AAGP-INFO:";

void validation(int code, const char *p1, const char *p2 = nullptr) {
    GSV_outputXMLvalidationMsg(kInfo, static_cast<XML_Validation_Msg>(code), p1, p2, nullptr);
}

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

using TagRoutine = void (*)(GSV_XMLreq_t *, const char *name);

// Both routines must be set in every real entry, because the callers run them without a null test.
// The length lets the lookup pass over most names without comparing text.
struct TagHandler {
    const char *name;
    int length;
    TagRoutine start;
    TagRoutine end;
    const char *display;
};

bool profileLocked(GSV_XMLreq_t *r) { return r->profile && r->profile->isLockedLocal(); }

void SInoActionStart(GSV_XMLreq_t *, const char *name) {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "%s XML %s start", kInfo, name);
}
void SInoActionEnd(GSV_XMLreq_t *, const char *name) {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "%s XML %s end", kInfo, name);
}

void AAGPStart(GSV_XMLreq_t *r, const char *) {
    TRC1_FUNCTION();
    AccessAuthorizationGroupProfile *p = r->profile;
    if (!p) return;
    // LOCAL is handled before REFRESH and before the lock test at the end, so an UNLOCK here
    // already applies to the contents of the same document. A refused requester loses only the
    // LOCAL request; the rest of the element is still handled.
    if (const char *local = r->attributes[1]) {
        if (!AccessAuthorizationGroupProfile::isTrustedRequester(r->requester)) {
            TRC1(TRC1_ERROR, "%s AAGP LOCAL request refused: requester is not trusted", kInfo);
        } else if (SVC1_Match(local, "LOCK", 4) == 0) {
            // LOCK is only noted here and set in AAGPEnd. Set at once, it would make the routines
            // for this document's own groups and users skip their work.
            if (p->isLockedLocal())
                TRC1(TRC1_STATE, "%s AAGP LOCAL already locked.", kInfo);
            else
                r->lockPending = 1;
        } else if (SVC1_Match(local, "UNLOCK", 6) == 0) {
            if (p->isLockedLocal()) {
                p->releaseLocalLock();
                TRC1(TRC1_STATE, "%s AAGP LOCAL now unlocked.", kInfo);
            } else {
                TRC1(TRC1_STATE, "%s AAGP LOCAL is not locked.", kInfo);
            }
        }
    }
    if (const char *refresh = r->attributes[0]; refresh && (refresh[0] == 'Y' || refresh[0] == 'y')) {
        p->clearAADB();
        p->resetDefaultUser();
        // An AAGP inside a group (nesting is not checked) must not leave pointers to freed units.
        r->currentGroup = r->currentCategory = r->currentService = nullptr;
        TRC1(TRC1_STATE, "%s REFRESH AAGP received", kInfo);
    }
    // The inner elements are still parsed after this, but their routines test the lock and add
    // nothing; the status tells the caller why.
    if (p->isLockedLocal()) r->status = 1014;
}

// Judges the table as a whole once the contents are in. The pending lock is set only on a valid
// policy, so a document that leaves an unusable one cannot also lock it.
void AAGPEnd(GSV_XMLreq_t *r, const char *) {
    TRC1_FUNCTION();
    AccessAuthorizationGroupProfile *p = r->profile;
    if (!p) return;
    if (!p->isValidAADB()) {
        if (r->status != 1014) r->status = 7; // a locked profile answers as locked
    } else if (r->lockPending) {
        p->setLocalLock();
        TRC1(TRC1_STATE, "%s AAGP LOCAL now locked.", kInfo);
    }
}

// Forgets the previous group. Categories that come before this group's name, or after a name that
// could not be added, then find no group and are skipped instead of landing in the group before.
void AAGPgroupStart(GSV_XMLreq_t *r, const char *) {
    r->currentGroup = nullptr;
    r->currentCategory = nullptr;
    r->currentService = nullptr;
}

void AAGPgrpNameEnd(GSV_XMLreq_t *r, const char *) {
    if (!r->profile || profileLocked(r)) return;
    r->currentGroup = r->textLength > 0 ? r->profile->addGroupNameToAADB(r->text, r->textLength) : nullptr;
}

// In_Line is accepted here, but the tag table has no entry for it, so such an element is already
// reported there as unknown.
const char *const categoryNames[] = {"In_Line", "SIAPI", "CLI", "TAKEACTION", "REFLEXAUTO"};

void AAGPcatCompStart(GSV_XMLreq_t *r, const char *name) {
    if (!r->profile || !r->currentGroup || profileLocked(r)) return;
    bool known = false;
    for (const char *c : categoryNames) known = known || GSV_CaseCompare(name, c) == 0;
    if (!known) {
        validation(10, name);
        return;
    }
    // Each service has a category element of its own. In <CLI>a</CLI><CLI>b</CLI> the second start
    // keeps the current unit, and "b" joins "a" under the same category.
    if (r->currentCategory && r->profile->checkSameAAGPname(name, r->currentCategory)) return;
    r->currentCategory =
        r->profile->addGroupCategoryToAADB(name, static_cast<int>(strlen(name)), r->currentGroup);
}

void AAGPcatCompEnd(GSV_XMLreq_t *r, const char *) {
    // An empty element opens its category without adding a service. The service is added at the
    // end tag because its text is complete only then.
    if (!r->profile || !r->currentGroup || !r->currentCategory || profileLocked(r) || r->textLength == 0) return;
    r->currentService = r->profile->addServiceToAADB(r->text, r->textLength, r->currentCategory);
}

void AAGPincludeEnd(GSV_XMLreq_t *r, const char *) {
    if (r->textLength == 0) {
        validation(17, nullptr);
        return;
    }
    if (!r->profile || !r->currentGroup) {
        validation(18, r->text);
        return;
    }
    if (profileLocked(r)) return;
    // The included group must be defined already: 2 is reported for one that is not, so the order
    // of groups in the document matters. The included name is taken from the element's text, the
    // receiving group from the request.
    int rc = r->profile->addGroupToGroup(r->currentGroup, r->text, r->textLength);
    if (rc == 5) validation(20, r->text);
    if (rc == 2) validation(19, r->text);
}

// Clears what the last user left, the overflow mark included. ID and Assign may follow in either
// order, as each keeps what the other has stored.
void AAGPUserStart(GSV_XMLreq_t *r, const char *) {
    r->userId = nullptr;
    r->userIdLength = 0;
    r->assignment = nullptr;
    r->assignmentLength = 0;
    r->userOverflow = 0;
    memset(r->userArea, 0, sizeof r->userArea);
}

// The id at the start of the user area, the assignment two bytes after it; both with the
// terminator must fit, else the user is refused (a cut id would name another user).
bool placeUser(GSV_XMLreq_t *r, const char *id, int idLength, const char *assign, int assignLength) {
    // The id "root" with "OPERATION" needs 4 + 2 + 9 + 1 = 16 bytes, with the assignment at offset
    // 6. The zeroed gap of two bytes ends the id.
    if (idLength + 2 + assignLength + 1 > static_cast<int>(sizeof r->userArea)) {
        r->userOverflow = 1;
        return false;
    }
    // Copied before the area is cleared, because the assignment passed by AAGPIDEnd may point into
    // that same area. The callers copy the id for the same reason.
    std::string a(assign ? std::string(assign, static_cast<size_t>(assignLength)) : std::string());
    memset(r->userArea, 0, sizeof r->userArea);
    if (idLength > 0) {
        memcpy(r->userArea, id, static_cast<size_t>(idLength));
        r->userId = r->userArea;
        r->userIdLength = idLength;
    }
    if (assignLength > 0) {
        r->assignment = r->userArea + idLength + 2;
        memcpy(r->assignment, a.data(), a.size());
        r->assignmentLength = assignLength;
    }
    return true;
}

void AAGPIDEnd(GSV_XMLreq_t *r, const char *) {
    if (r->textLength == 0) return;
    std::string id(r->text, static_cast<size_t>(r->textLength));
    if (!placeUser(r, id.data(), r->textLength, r->assignment, r->assignmentLength)) {
        // The pointer is dropped but the length kept, so a following Assign element works with an
        // empty id. The overflow mark stays set and has the whole user refused in AAGPUserEnd.
        r->userId = nullptr;
        r->userIdLength = static_cast<int>(id.size());
    }
}

void AAGPAssignEnd(GSV_XMLreq_t *r, const char *) {
    if (r->textLength == 0) return;
    // The id is copied out first, since placeUser clears the area and writes both texts again at
    // their new offsets.
    std::string id(r->userId ? std::string(r->userId, static_cast<size_t>(r->userIdLength)) : std::string());
    if (!placeUser(r, id.data(), static_cast<int>(id.size()), r->text, r->textLength)) {
        r->assignment = nullptr;
        r->assignmentLength = r->textLength;
    }
}

void AAGPUserEnd(GSV_XMLreq_t *r, const char *) {
    // Tested first: after an overflow either pointer may be null, and the branches below would
    // then report a missing id or assignment instead of one that is too long.
    if (r->userOverflow) {
        validation(15, r->userId ? r->userArea : "(too long)", r->assignment ? r->assignment : "(too long)");
        return;
    }
    if (r->userId && r->assignment) {
        if (!r->profile || profileLocked(r)) return;
        // 3 means the user is present already, 2 that the assigned group is not defined, and 7
        // that the input was refused. None of them changes the request's status, so the remaining
        // users are still handled.
        int rc = r->profile->addUserToAADB(r->userId, r->userIdLength, r->assignment);
        if (rc == 3) validation(14, r->userId, r->assignment);
        if (rc == 2) validation(16, r->userId, r->assignment);
        if (rc == 7) validation(15, r->userId, r->assignment);
    } else if (r->userId) {
        validation(11, r->userId);
    } else if (r->assignment) {
        validation(12, r->assignment);
    } else {
        validation(13, nullptr);
    }
}

// Adding an element takes an entry here with its exact name length. The null name at the end stops
// the lookup.
const TagHandler GSVtagHandler[] = {
    {"aagp", 4, AAGPStart, AAGPEnd, "AAGP"},
    {"aagroup", 7, AAGPgroupStart, SInoActionEnd, "AAGROUP"},
    {"groupname", 9, SInoActionStart, AAGPgrpNameEnd, "GroupName"},
    {"siapi", 5, AAGPcatCompStart, AAGPcatCompEnd, "SIAPI"},
    {"takeaction", 10, AAGPcatCompStart, AAGPcatCompEnd, "TAKEACTION"},
    {"cli", 3, AAGPcatCompStart, AAGPcatCompEnd, "CLI"},
    {"REFLEXAUTO", 10, AAGPcatCompStart, AAGPcatCompEnd, "REFLEXAUTO"},
    {"aauser", 6, AAGPUserStart, AAGPUserEnd, "AAUser"},
    {"id", 2, SInoActionStart, AAGPIDEnd, "ID"},
    {"assign", 6, SInoActionStart, AAGPAssignEnd, "Assign"},
    {"include", 7, SInoActionStart, AAGPincludeEnd, "Include"},
    {nullptr, 0, nullptr, nullptr, nullptr},
};

// The position is the index into the request's attributes: 0 refresh, 1 local, 2 value. AAGPStart
// reads them by number, so the order must stay.
const char *const XML_Tag_Parm_Spec[3] = {"refresh", "local", "value"};
const char *const XML_Tag_Parm_SpecL[3] = {"Refresh", "Local", "Value"};

const TagHandler *findGSVtagHandler(const char *name) {
    int n = static_cast<int>(strlen(name));
    for (const TagHandler *h = GSVtagHandler; h->name; ++h)
        if (h->length == n && GSV_CaseCompareASCII(name, h->name) == 0) return h;
    return nullptr;
}

const char *GSVsetXMLdata(GSV_XMLreq_t *, const char *value, const char *, int) { return value; }

void startGSVelement(void *user, const char *name, const char **atts) {
    TRC1_FUNCTION();
    GSV_XMLreq_t *r = static_cast<GSV_XMLreq_t *>(user);
    const TagHandler *h = findGSVtagHandler(name);
    // Returns before the text and attributes are reset, so an unknown element's start leaves the
    // collected text of its parent alone. Its children are still looked up on their own.
    if (!h) {
        validation(2, name);
        return;
    }
    // Text collected before a child element has no use and is about to be cleared, so only its
    // first word is reported: "some words" gives "some".
    if (r->textLength > 0) {
        std::string pending(r->text, static_cast<size_t>(r->textLength));
        size_t blank = pending.find(' ');
        if (blank != std::string::npos) pending.resize(blank);
        validation(7, pending.c_str());
    }
    r->attributes[0] = r->attributes[1] = r->attributes[2] = nullptr;
    r->textSize = 4000;
    r->text[0] = r->text2[0] = '\0';
    r->textLength = r->text2Length = 0;
    int count = 0;
    for (int i = 0; atts && atts[i]; i += 2, ++count) {
        bool known = false;
        int an = static_cast<int>(strlen(atts[i]));
        for (int k = 0; k < 3; ++k) {
            if (an == static_cast<int>(strlen(XML_Tag_Parm_Spec[k])) &&
                GSV_CaseCompareASCII(atts[i], XML_Tag_Parm_Spec[k]) == 0) {
                known = true;
                // The parser's own string is stored, not a copy; AAGPStart uses it within this
                // same callback. An empty value leaves null, as if the attribute were absent. An
                // unknown attribute is reported and the element still runs.
                if (atts[i + 1][0]) r->attributes[k] = GSVsetXMLdata(r, atts[i + 1], XML_Tag_Parm_SpecL[k], 0);
            }
        }
        if (!known) validation(8, atts[i]);
    }
    if (TRC1_ON(TRC1_DETAIL)) {
        TRC1_ALWAYS("%s XML %s Tag - number of parameters %d", kInfo, h->display, count);
        for (int k = 0; k < 3; ++k)
            if (r->attributes[k]) TRC1_ALWAYS("%s %s - <%s>", kInfo, XML_Tag_Parm_SpecL[k], r->attributes[k]);
    }
    h->start(r, name);
}

void endGSVelement(void *user, const char *name) {
    GSV_XMLreq_t *r = static_cast<GSV_XMLreq_t *>(user);
    const TagHandler *h = findGSVtagHandler(name);
    if (h)
        h->end(r, name);
    else
        validation(3, name);
    // Cleared after the end routine has read it, so that text following this element inside its
    // parent starts afresh.
    r->textLength = r->text2Length = 0;
    r->text[0] = r->text2[0] = '\0';
}

// Text beyond 4000 bytes is dropped without a message, and the terminator goes after it, so each
// target needs 4001 bytes. With 3998 collected, a piece of 5 adds only 2.
void appendText(char *to, int &length, const char *s, int n) {
    int room = 4000 - length;
    if (n > room) n = room;
    if (n <= 0) return;
    memcpy(to + length, s, static_cast<size_t>(n));
    length += n;
    to[length] = '\0';
}

// The trimming of one piece of character data (see the policy format).
std::string trimPiece(const char *s, int len, bool collected) {
    int lead = 0;
    while (lead < len && isXmlSpace(s[lead])) ++lead;
    std::string out;
    // Blanks in front of a piece become one blank if text was collected before, and vanish at the
    // start of an element. A piece of blanks only thus adds one blank or nothing.
    if (lead > 0 && collected) out += ' ';
    const char *p = s + lead;
    int n = len - lead;
    // Of the blanks at the end, the first is kept: "  a b  " at the start of an element becomes "a
    // b ". A piece of one character has nothing more to cut.
    if (len > 1) {
        int t = n;
        while (t > 0 && isXmlSpace(p[t - 1])) --t;
        if (t < n) n = t + 1;
    }
    out.append(p, static_cast<size_t>(n));
    return out;
}

void extractGSVcharData(void *user, const char *s, int len) {
    GSV_XMLreq_t *r = static_cast<GSV_XMLreq_t *>(user);
    // Whether text was collected is judged by text2, which is filled and cleared together with
    // text. The parser may deliver one element's text in several pieces, each trimmed on its own.
    std::string piece = trimPiece(s, len, r->text2Length > 0);
    appendText(r->text, r->textLength, piece.data(), static_cast<int>(piece.size()));
    appendText(r->text2, r->text2Length, piece.data(), static_cast<int>(piece.size()));
}

// Reads back the text of one ID element.
struct ReadBack {
    std::string text;
    // The number of bytes kept so far; above zero it tells trimPiece that a leading blank
    // separates words.
    int collected = 0;
    int depth = 0;
};

} // namespace

// Parses the whole text in one call and returns 0, 7 for no valid policy, 1014 for a locked
// profile, or 1100 when no parser could be made or the text is malformed. Without a profile the
// text is still parsed but nothing is stored.
int GSV_AccessAuthorizationGroupPolicyProcessor(GSV_XMLreq_t *req) {
    TRC1_FUNCTION();
    req->status = 0;
    if (!req->profile) req->profile = static_cast<AccessAuthorizationGroupProfile *>(GSV_GetAAGP(nullptr));
    if (TRC1_ON(TRC1_DETAIL)) TRC1_ALWAYS("AAGP Input XML:\n%.*s", req->xmlLength, req->xmlText ? req->xmlText : "");
    req->parser = XML1_ParserCreate(nullptr);
    if (!req->parser) return req->status = 1100;
    XML1_SetElementHandler(req->parser, startGSVelement, endGSVelement);
    XML1_SetCharacterDataHandler(req->parser, extractGSVcharData);
    XML1_SetUserData(req->parser, req);
    // A parse error replaces any status the routines had set. Units added before the error stay in
    // the table: undoing them is left to the caller.
    if (XML1_Parse(req->parser, req->xmlText, req->xmlLength, 1) == 0) {
        req->status = 1100;
        req->errorCode = XML1_GetErrorCode(req->parser);
        char detail[256];
        snprintf(detail, sizeof detail, "Parsing Error: %s, line %lu", XML1_ErrorString(req->errorCode),
                 XML1_GetCurrentLineNumber(req->parser));
        validation(1, detail);
    }
    XML1_ParserFree(req->parser);
    req->parser = nullptr;
    // A text without an AAGP element never reaches the check at its end: a profile left
    // without a usable policy is refused the same way.
    if (req->status == 0 && req->profile && !req->profile->isValidAADB()) req->status = 7;
    return req->status;
}

// Covers the worst case. A character grows to at most five ("&amp;", "&#32;"), and in CDATA the
// three characters "]]>" become 15, which is also five each. The 16 holds the section's 12 bytes
// of marks and the terminator.
int gsvEscapedRoom(int n) { return n * 5 + 16; }

namespace {

bool isReferenced(const char *text, int n, int i) {
    (void)n;
    char c = text[i];
    // A '>' needs care only after "]]", a sequence XML does not allow in plain text; elsewhere it
    // is written as it is.
    return c == '&' || c == '<' || (c == '>' && i >= 2 && text[i - 1] == ']' && text[i - 2] == ']');
}

void putRaw(char *out, int &u, const char *s) {
    size_t n = strlen(s);
    memcpy(out + u, s, n);
    u += static_cast<int>(n);
}

} // namespace

// The reader trims every piece of character data the parser delivers, and the parser
// delivers a reference as a piece of its own.  So a blank or tab that touches a reference
// would shrink on the way back: such a text goes out as one CDATA piece instead.  The run of
// blanks a text ends in keeps only its first character within a piece: the rest go out as
// references of their own, which the reader takes as one blank each.
void gsvEscapeText(const char *text, int n, char *out, int *used) {
    int u = *used;
    // For "ab" with three blanks, trailing is 3 and core is 3: "ab " goes out as text and the
    // other two blanks as "&#32;&#32;".
    int trailing = 0;
    while (trailing < n && isXmlSpace(text[n - 1 - trailing])) ++trailing;
    const int core = trailing > 1 ? n - trailing + 1 : n;
    bool wholePiece = false;
    // "A&B" has no blank beside the reference and becomes "A&amp;B". "A & B" has one on each side,
    // so the whole text goes into CDATA.
    for (int i = 0; i < core && !wholePiece; ++i)
        wholePiece = isReferenced(text, n, i) && ((i > 0 && isXmlSpace(text[i - 1])) ||
                                                  (i + 1 < n && isXmlSpace(text[i + 1])));
    if (wholePiece) {
        putRaw(out, u, "<![CDATA[");
        for (int i = 0; i < core; ++i) {
            if (text[i] == '>' && i >= 2 && text[i - 1] == ']' && text[i - 2] == ']')
                putRaw(out, u, "]]><![CDATA[>"); // a section cannot hold its own end
            else
                out[u++] = text[i];
        }
        putRaw(out, u, "]]>");
    } else {
        for (int i = 0; i < core; ++i) {
            char c = text[i];
            if (c == '&')
                putRaw(out, u, "&amp;");
            else if (c == '<')
                putRaw(out, u, "&lt;");
            else if (isReferenced(text, n, i))
                putRaw(out, u, "&gt;");
            else
                out[u++] = c;
        }
    }
    for (int i = core; i < n; ++i) putRaw(out, u, text[i] == '\t' ? "&#9;" : "&#32;");
    // The terminator is written but not counted in used, so the next output overwrites it. The
    // caller must have provided gsvEscapedRoom(n) bytes beyond used.
    out[u] = '\0';
    *used = u;
}

// Runs an id through the writer's escaping and the reader's trimming and compares the result. An
// id with a leading blank comes back without it and is refused, as is one the parser rejects;
// without this test the stored policy could name another user. Control characters are refused at
// once.
bool gsvReadsBackAsItself(const char *id, int length) {
    for (int i = 0; i < length; ++i)
        if (static_cast<unsigned char>(id[i]) < 0x20) return false;
    std::string xml = "<ID>";
    std::string escaped(static_cast<size_t>(gsvEscapedRoom(length)) + 1, '\0');
    int used = 0;
    gsvEscapeText(id, length, escaped.data(), &used);
    xml.append(escaped.data(), static_cast<size_t>(used));
    xml += "</ID>";
    ReadBack back;
    XML1_Parser p = XML1_ParserCreate(nullptr);
    if (!p) return false;
    XML1_SetUserData(p, &back);
    XML1_SetCharacterDataHandler(p, [](void *u, const char *s, int len) {
        ReadBack *b = static_cast<ReadBack *>(u);
        // Uses the same trimming as extractGSVcharData, so the answer holds for the real reader
        // only while both share it.
        std::string piece = trimPiece(s, len, b->collected > 0);
        b->text += piece;
        b->collected += static_cast<int>(piece.size());
    });
    bool ok = XML1_Parse(p, xml.data(), static_cast<int>(xml.size()), 1) != 0;
    XML1_ParserFree(p);
    // The 4000 is the limit of appendText, which would cut a longer id, while this collector does
    // not.
    return ok && back.text.size() <= 4000 && back.text == std::string(id, static_cast<size_t>(length));
}

// ---- the writer ----------------------------------------------------------------------

namespace {

// Size is what was allocated and used is the text without its terminator. The data is malloc'd
// storage that outputAADB hands to its caller.
struct OutBuffer {
    char *data = nullptr;
    int size = 0;
    int used = 0;
};

int expandAAGPoutputBuffer(char **buffer, int *size) {
    TRC1_FUNCTION();
    int grown = *size + 512;
    // The result goes to a separate pointer because realloc leaves the old block valid on failure;
    // the caller still owns the text written so far.
    char *p = static_cast<char *>(realloc(*buffer, static_cast<size_t>(grown)));
    if (!p) {
        TRC1(TRC1_ERROR, "Unable to obtain AAGP output XML buffer storage - size %d", grown);
        return 0;
    }
    *buffer = p;
    *size = grown;
    return grown;
}

// Room for need more characters and a terminator.
bool ensure(OutBuffer &b, int need) {
    // Grows in steps of 512 until the text fits: with 2000 of 2048 used, a need of 100 takes one
    // step to 2560.
    while (b.used + need + 1 > b.size)
        if (expandAAGPoutputBuffer(&b.data, &b.size) == 0) return false;
    return true;
}

bool put(OutBuffer &b, const char *s) {
    int n = static_cast<int>(strlen(s));
    if (!ensure(b, n)) return false;
    memcpy(b.data + b.used, s, static_cast<size_t>(n) + 1);
    b.used += n;
    return true;
}

// open + escaped text + close and a line feed.
bool putElement(OutBuffer &b, const char *open, const char *text, int n, const char *close) {
    // Reserves for the whole element at once, with the 1 for the line feed. The writes below then
    // cannot fail, so their results are not tested, and gsvEscapeText, which checks no bounds
    // itself, has its room.
    int need = static_cast<int>(strlen(open) + strlen(close)) + gsvEscapedRoom(n) + 1;
    if (!ensure(b, need)) return false;
    put(b, open);
    gsvEscapeText(text, n, b.data, &b.used);
    put(b, close);
    put(b, "\n");
    return true;
}

// The category's name becomes the tag, so the reader's table must know it for the output to load
// again. Returns the number of characters written, 0 for a unit that is no service or when storage
// ran out.
int outputAAGPservice(AAGP_Unit_t *service, OutBuffer &b, const char *category, int categoryLength) {
    if (!service || service->type != AAGP_SERVICE) return 0;
    std::string open = "<" + std::string(category, static_cast<size_t>(categoryLength)) + ">";
    std::string close = "</" + std::string(category, static_cast<size_t>(categoryLength)) + ">";
    int before = b.used;
    if (!putElement(b, open.c_str(), service->name, service->nameLength, close.c_str())) return 0;
    return b.used - before;
}

} // namespace

int AccessAuthorizationGroupProfile::outputAADB(char **text, int *length) {
    TRC1_FUNCTION();
    OutBuffer b;
    b.data = static_cast<char *>(malloc(2048));
    if (!b.data) {
        TRC1(TRC1_ERROR, "Unable to obtain AAGP configuration output buffer storage - size %d", 2048);
        return 1001;
    }
    b.size = 2048;
    b.data[0] = '\0';
    int status = 1000;
    // The lock goes out as an attribute, so a local file written from a locked profile locks it
    // again when a trusted requester loads it.
    bool ok = put(b, "<AAGP") && (!isLockedLocal() || put(b, " local=\"LOCK\" ")) && put(b, ">\n");
    // Held until the last unit is written, as the loops use pointers into the table and its count.
    // Each way out of the loops passes the release below.
    lockAADB();
    GSV_OrderedArray &t = *AADB_;
    int n = t.Count();
    // Relies on the key order: a group is followed directly by its categories, and each category
    // by its services. Other units are stepped over one at a time.
    for (int i = 0; ok && i < n;) {
        AAGP_Unit_t *g = static_cast<AAGP_Unit_t *>(t[i]);
        if (g->type != AAGP_GROUP) {
            ++i;
            continue;
        }
        ok = put(b, "<AAGROUP>\n") && putElement(b, "<GROUPNAME>", g->name, g->nameLength, "</GROUPNAME>");
        int j = i + 1;
        while (ok && j < n && static_cast<AAGP_Unit_t *>(t[j])->type == AAGP_CATEGORY) {
            AAGP_Unit_t *c = static_cast<AAGP_Unit_t *>(t[j]);
            int k = j + 1;
            while (k < n && static_cast<AAGP_Unit_t *>(t[k])->type == AAGP_SERVICE) {
                if (outputAAGPservice(static_cast<AAGP_Unit_t *>(t[k]), b, c->name, c->nameLength) == 0) {
                    TRC1(TRC1_ERROR, "AAGP internal Cache organization error.");
                    // Also set when storage ran out within a service line, since outputAAGPservice
                    // answers 0 for both.
                    status = 1204;
                    ok = false;
                    break;
                }
                ++k;
            }
            j = k;
        }
        ok = ok && put(b, "</AAGROUP>\n");
        // Continues at the first unit that belongs to no category of this group, normally the next
        // group.
        i = j;
    }
    // Users go out in a second pass, after all groups, because the reader refuses a user whose
    // group is not defined yet.
    for (int i = 0; ok && i < n; ++i) {
        AAGP_Unit_t *u = static_cast<AAGP_Unit_t *>(t[i]);
        if (u->type != AAGP_USER) continue;
        // The default user goes out under the word "default", 7 characters, and not under the id
        // it stands for at the moment.
        bool isDefault = isDefaultUser(u->name);
        ok = put(b, "<AAUSER>\n") &&
             putElement(b, "<ID>", isDefault ? "default" : u->name, isDefault ? 7 : u->nameLength, "</ID>") &&
             putElement(b, "<ASSIGN>", u->detail, static_cast<int>(strlen(u->detail)), "</ASSIGN>") &&
             put(b, "</AAUSER>\n");
    }
    unlockAADB();
    ok = ok && put(b, "</AAGP>\n");
    // A failure not yet named can only be missing storage. The partial text is still handed over
    // with its length, so the caller must free it whatever the status, except when the first
    // allocation failed and nothing was set.
    if (!ok && status == 1000) status = 1001;
    if (TRC1_ON(TRC1_DETAIL)) TRC1_ALWAYS("Output AAGP configuration XML:\nLength<%d>\n%s", b.used, b.data);
    *text = b.data;
    *length = b.used;
    return status;
}
