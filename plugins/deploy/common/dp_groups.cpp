// Group and distribution-list helpers.
#include "dp_groups.h"

#include "dp_plugin.h"
#include "dp_spec.h"
#include "dp_text.h"
#include "ywn.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Builds the SQL for the hub's group, member, configuration and distribution tables, sends it and
// reduces the answer text to a status code. The routines fill an SqlStatement and pass it to
// sendStatement, through change for inserts and deletes, through lookUp for a single value, or
// directly where a list of rows is expected. Every request overwrites the caller's buffer *sql, so
// its previous text is lost. Class code "2010" sends the group and member routines to the JQSRV
// tables, any other code to the PXJ ones. An answer is freed here before its routine returns;
// texts handed out through char** belong to the caller.
const PXJ::String groupTypeNames[] = {"BUNDLE", "DEPLOY", "SITUATION", "COLLECTION"};
// Runs parallel to groupTypeNames and groupTableNames: one index describes one group type in all
// three arrays. "2010" stands twice, so a search by code stops at index 2 and does not reach index
// 3.
const PXJ::String groupTypeCodes[] = {"2020", "2021", "2010", "2010"};
const PXJ::String groupTableNames[] = {"TDPLYBUNDL", "TDPLYMEMBR", "TNAME", "TNAME"};
// Bounds the search in copyMatch, so it must equal the length of each of the three arrays.
const int validGroupCount = 4;

namespace {

using deploy::equalsIgnoringCase;
using deploy::SqlStatement;
using deploy::XmlPlace;

constexpr char kHubClass[] = "2010";

// Sends the statement from the buffer; the answer (malloc) or a status.
int sendStatement(subcmd_soap_request_params *params, char **sql, const SqlStatement &statement, char *&answer) {
    TRC1_FUNCTION();
    // Cleared first so that on any non-zero result the caller holds nullptr and has nothing to
    // free; on 0 the caller must free the answer.
    answer = nullptr;
    if (!deploy::writeRequest(sql, statement)) return 8;
    int status = 0;
    if (issueSoapRequest(params, *sql, 0, &answer, &status) != 0 || !answer) {
        // A failed call may still have stored an answer, so it is released and the pointer cleared
        // before the status goes back.
        std::free(answer);
        answer = nullptr;
        TRC1(TRC1_ERROR, "the request was not answered: status 0x%08X", static_cast<unsigned>(status));
        return 4;
    }
    return 0;
}

// An insert or delete: 0 when the answer holds "</TABLE>", else 7.
int change(subcmd_soap_request_params *params, char **sql, const SqlStatement &statement) {
    char *answer = nullptr;
    int st = sendStatement(params, sql, statement, answer);
    // Statuses 4 and 8 pass through unchanged, and there is no answer to free at this point.
    if (st != 0) return st;
    st = std::strstr(answer, "</TABLE>") ? 0 : 7;
    std::free(answer);
    return st;
}

// A one-value look-up: 0 and the value, 9 no row, 7 otherwise.
int lookUp(subcmd_soap_request_params *params, char **sql, const SqlStatement &statement, char **out) {
    char *answer = nullptr;
    int st = sendStatement(params, sql, statement, answer);
    if (st != 0) return st;
    // The row test comes first because "</TABLE>" alone only shows that the query ran. An answer
    // with "</TABLE>" but no "<ROW>" gives 9, one with neither gives 7. processResponse also
    // returns 9 for rows it cannot split, so 9 covers that case too.
    if (std::strstr(answer, "<ROW>"))
        st = processResponse(answer, out);
    else
        st = std::strstr(answer, "</TABLE>") ? 9 : 7;
    std::free(answer);
    return st;
}

// Allocates with new[], terminating NUL included; the receiver must release it with delete[].
char *newText(const std::string &s) {
    char *t = new char[s.size() + 1];
    std::memcpy(t, s.c_str(), s.size() + 1);
    return t;
}

void copyMatch(const char *key, const PXJ::String *from, const PXJ::String *to, char *out) {
    if (!out) return;
    // Emptied before the search, so a null key or a key without a match leaves "" and no old
    // content.
    out[0] = '\0';
    if (!key) return;
    // The first match wins: "collection" looked up by name gives "2010", while "2010" looked up by
    // code gives the entry at index 2, "SITUATION" or "TNAME".
    for (int i = 0; i < validGroupCount; ++i)
        if (equalsIgnoringCase(key, from[i].toUTF8().c_str())) {
            std::string v = to[i].toUTF8();
            // Copies the NUL with the text but at most 16 bytes, so out must really have
            // DP_GROUP_TEXT_SIZE bytes; "COLLECTION" takes 11 of them.
            std::memcpy(out, v.c_str(), std::min<size_t>(v.size() + 1, DP_GROUP_TEXT_SIZE));
            out[DP_GROUP_TEXT_SIZE - 1] = '\0';
            return;
        }
}

// The values of a one-column answer.
int values(const char *answer, std::vector<std::string> &out) {
    int rows = 0;
    char **v = nullptr;
    if (parseSoapResponseIntoArray(answer, &rows, 1, &v) != 0 || rows < 1) {
        freeValuesList(&v, rows);
        return 8;
    }
    // A null cell becomes an empty string, which keeps one output entry per row.
    for (int i = 0; i < rows; ++i) out.emplace_back(v[i] ? v[i] : "");
    freeValuesList(&v, rows);
    return 0;
}

// UTF-8 characters 4000 at a time.
std::vector<std::string> configPieces(const std::string &text) {
    std::vector<std::string> pieces;
    size_t start = 0, chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character. Skipping them means that only first
        // bytes are counted and that a cut can never fall inside a character.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // The cut is made when character 4001 begins. 9000 ASCII characters are cut at 4000 and
        // 8000 and give pieces of 4000, 4000 and 1000; exactly 4000 characters give a single
        // piece.
        if (chars == 4000) {
            pieces.push_back(text.substr(start, i - start));
            start = i;
            chars = 0;
        }
        ++chars;
    }
    if (start < text.size() || pieces.empty()) pieces.push_back(text.substr(start));
    return pieces;
}

} // namespace

int processResponse(const char *response, char **out) {
    int rows = 0;
    char **v = nullptr;
    int st = response ? parseSoapResponseIntoArray(response, &rows, 1, &v) : 1;
    if (st != 0 || rows < 1) {
        freeValuesList(&v, rows);
        return 9;
    }
    // Copies the first row before the list is freed; further rows are ignored. On 9 *out is not
    // touched.
    if (out) *out = newText(v[0] ? v[0] : "");
    freeValuesList(&v, rows);
    return 0;
}

int checkGroupExists(subcmd_soap_request_params *params, char **sql, char *, const char *groupName,
                     const char *classCode, const char *typeName, char **id) {
    std::string cls = classCode ? classCode : "";
    SqlStatement q;
    q.sql(cls == kHubClass ? "SELECT ID FROM JQSRV.TGROUP WHERE GRPNAME = " : "SELECT ID FROM PXJ.TGROUP WHERE GRPNAME = ")
        .literal(groupName ? groupName : "", '"')
        .sql(" AND GRPCLASS = ")
        .literal(cls, '"');
    // Situation and collection groups share class "2010", so name and class cannot tell them
    // apart; the type adds a test on the ID. Any other type name, or none, leaves just the name
    // and class conditions.
    if (typeName && equalsIgnoringCase(typeName, "COLLECTION"))
        q.sql(" AND TGROUP.ID LIKE ").literal("*HGRP_*");
    else if (typeName && equalsIgnoringCase(typeName, "SITUATION"))
        q.sql(" AND STRSCAN(TGROUP.ID,").literal("HGRP_").sql(") = 0");
    return lookUp(params, sql, q, id);
}

int checkMemberExists(subcmd_soap_request_params *params, char **sql, char *, const char *groupId,
                      const char *classCode, const char *memberName, char **out) {
    std::string cls = classCode ? classCode : "";
    SqlStatement q;
    q.sql(cls == kHubClass ? "SELECT OBJNAME FROM JQSRV.TGROUPI WHERE ID = " : "SELECT TABLENAME FROM PXJ.TGROUPI WHERE ID = ")
        .literal(groupId ? groupId : "", '"')
        .sql(" AND GRPCLASS = ")
        .literal(cls, '"')
        .sql(" AND OBJNAME = ")
        .literal(memberName ? memberName : "", '"');
    int st = lookUp(params, sql, q, out);
    // For the hub class the row only proves that the member exists. The text is cut to "" in
    // place, and the buffer still has to be released by the caller.
    if (st == 0 && cls == kHubClass && out && *out) (*out)[0] = '\0';
    return st;
}

void getGroupTypeCode(const char *typeName, char *out) { copyMatch(typeName, groupTypeNames, groupTypeCodes, out); }
void getGroupTypeName(const char *classCode, char *out) { copyMatch(classCode, groupTypeCodes, groupTypeNames, out); }
void getMemberTableName(const char *classCode, char *out) {
    copyMatch(classCode, groupTypeCodes, groupTableNames, out);
}

int insertGroupMemberDetails(subcmd_soap_request_params *params, char **sql, char *, const char *groupId,
                             const char *memberName, const char *classCode, const char *memberTable) {
    std::string cls = classCode ? classCode : "", table = memberTable ? memberTable : "";
    // Separates a nested group from an ordinary member. The object class follows from this and the
    // class code: class "2021" with table "TGROUP" gives "2021", with another table "2023". An
    // unknown class code leaves it empty.
    bool group = table == "TGROUP";
    std::string objectClass, last = table;
    if (cls == "2020")
        objectClass = group ? "2020" : "2022";
    else if (cls == "2021")
        objectClass = group ? "2021" : "2023";
    else if (cls == kHubClass)
        objectClass = group ? "2010" : "5140", last = "2011";
    // The last column differs by class: TABLENAME receives the member table, ZTBCLASSID receives
    // "2011", which is why last is replaced in the hub branch above.
    SqlStatement q(XmlPlace::Cdata);
    q.sql(cls == kHubClass ? "INSERT INTO JQSRV.TGROUPI (ID, GRPCLASS, OBJNAME, OBJCLASS, LSTUSRPRF, ZTBCLASSID)"
                           : "INSERT INTO PXJ.TGROUPI (ID, GRPCLASS, OBJNAME, OBJCLASS, LSTUSRPRF, TABLENAME)")
        .sql(" VALUES (")
        .literal(groupId ? groupId : "", '"')
        .sql(", ")
        .literal(cls, '"')
        .sql(", ")
        .literal(memberName ? memberName : "", '"')
        .sql(", ")
        .literal(objectClass, '"')
        .sql(", ")
        .literal("&ZTBUSER", '"')
        .sql(", ")
        .literal(last, '"')
        .sql(")");
    return change(params, sql, q);
}

int insertConfigDetails(subcmd_soap_request_params *params, char **sql, char *, const char *groupId,
                        const char *id, const char *config) {
    // Pieces go out in text order, one request each. The loop stops at the first failure and does
    // not take back rows already inserted.
    for (const std::string &piece : configPieces(config ? config : "")) {
        SqlStatement q(XmlPlace::Cdata);
        q.sql("INSERT INTO JQSRV.TCONFPROPS (GRPID, ID, CONFIG, ZTBDUP) VALUES (")
            .literal(groupId ? groupId : "", '"')
            .sql(", ")
            .literal(id ? id : "", '"')
            .sql(", ")
            .literal(piece, '"')
            .sql(", ")
            .literal("Y", '"')
            .sql(")");
        int st = change(params, sql, q);
        if (st != 0) return st;
    }
    return 0;
}

int validateDistributionList(subcmd_soap_request_params *params, char **sql, char *, PXJ::Array<PXJ::String> &names,
                             PXJ::Array<PXJ::String> &out) {
    // Without names the WHERE clause below would have no condition.
    if (names.getSize() == 0) return 9;
    SqlStatement q;
    q.sql("SELECT NODELIST FROM JQSRV.TNODELST WHERE ");
    // Names "A" and "B" become NODELIST = "A" OR NODELIST = "B". One match is enough for 0; names
    // without a match are not reported.
    for (unsigned i = 0; i < names.getSize(); ++i) {
        if (i > 0) q.sql(" OR ");
        q.sql("NODELIST = ").literal(names[i].toUTF8(), '"');
    }
    char *answer = nullptr;
    int st = sendStatement(params, sql, q, answer);
    if (st != 0) return st;
    std::vector<std::string> found;
    if (std::strstr(answer, "<ROW>"))
        st = values(answer, found);
    else
        st = std::strstr(answer, "</TABLE>") ? 9 : 7;
    std::free(answer);
    if (st != 0) return st;
    std::vector<PXJ::String> all;
    for (unsigned i = 0; i < out.getSize(); ++i) all.push_back(out[i]);
    for (const std::string &f : found) all.push_back(PXJ::String::fromUTF8(f));
    // unique drops only neighbouring duplicates, so the sort must come first. With out holding B
    // and the answer A and B, the result is A, B.
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    // out is replaced only here, after every error return, so a failure leaves the caller's list
    // as it was.
    out = PXJ::Array<PXJ::String>();
    for (const PXJ::String &s : all) out.append(s);
    return 0;
}

int getDistributionList(subcmd_soap_request_params *params, char **sql, char *, const char *groupName,
                        PXJ::Array<PXJ::String> &out) {
    SqlStatement q;
    q.sql("SELECT NODEL FROM JQSRV.TOBJACCL WHERE OBJCLASS = ")
        .literal(kHubClass, '"')
        .sql(" AND SYSTEM.PARMA(")
        .literal("ZTBNODE", '"')
        .sql(",")
        .literal("QQUILLAXON", '"')
        .sql(",10) AND SYSTEM.PARMA(")
        .literal("FILTER", '"')
        .sql(",")
        .literal("DIRECTDIST", '"')
        .sql(",10) AND OBJNAME = ")
        .literal(groupName ? groupName : "", '"');
    char *answer = nullptr;
    int st = sendStatement(params, sql, q, answer);
    if (st != 0) return st;
    std::vector<std::string> found;
    // Unlike validateDistributionList, a table without rows is a success here: the group simply
    // has no distribution, and out gains nothing.
    if (std::strstr(answer, "<ROW>"))
        st = values(answer, found);
    else
        st = std::strstr(answer, "</TABLE>") ? 0 : 7;
    std::free(answer);
    // On an error found is still empty, since values fails before it adds anything, so out keeps
    // its content.
    for (const std::string &f : found) out.append(PXJ::String::fromUTF8(f));
    return st;
}

int insertDistributionDetails(subcmd_soap_request_params *params, char **sql, char *, const char *groupName,
                              const char *node) {
    SqlStatement q(XmlPlace::Cdata);
    q.sql("INSERT INTO JQSRV.TOBJACCL (ACTIVATION, HUB, LOCFLAG, LSTDATE, LSTRELEASE, LSTUSRPRF, NETID, NODEL, "
          "OBJCLASS, OBJECTLOCK, OBJNAME, PATHNAME, PERCOLATE, SOURCE, ZTBCLASSID) VALUES (");
    // The values are matched to the INSERT's column list by position alone: 15 columns, 15 values.
    // A column added or moved there needs the same change here.
    const std::string values[] = {"Y", "Y", "", "", "", "&ZTBUSER", " ", node ? node : "", kHubClass, "",
                                  groupName ? groupName : "", " ", " ", " ", "5535"};
    bool first = true;
    for (const std::string &v : values) {
        if (!first) q.sql(", ");
        q.literal(v, '"');
        first = false;
    }
    q.sql(")");
    return change(params, sql, q);
}

int removeDistributionList(subcmd_soap_request_params *params, char **sql, char *, const char *groupName,
                           const char *node) {
    SqlStatement q;
    // "5535" is the ZTBCLASSID that insertDistributionDetails writes, so the two routines must
    // keep the same value for a delete to find those rows.
    q.sql("DELETE FROM JQSRV.TOBJACCL WHERE SYSTEM.PARMA(")
        .literal("ZTBCLASSID", '"')
        .sql(",")
        .literal("5535", '"')
        .sql(",4) AND OBJCLASS = ")
        .literal(kHubClass, '"')
        .sql(" AND OBJNAME = ")
        .literal(groupName ? groupName : "", '"')
        .sql(" AND NODEL = ")
        .literal(node ? node : "", '"')
        .sql(" AND SYSTEM.PARMA(")
        .literal("ZTBUSER", '"')
        .sql(",")
        .literal("&ZTBUSER", '"')
        .sql(",10)");
    return change(params, sql, q);
}

int checkLogin() { return getUserAuthorization() ? 0 : 2; }
