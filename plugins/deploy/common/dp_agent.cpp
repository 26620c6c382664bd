// The target agent record and the hub node queries.
#include "dp_agent.h"

#include "dp_plugin.h"
#include "dp_settings.h"
#include "dp_spec.h"
#include "dp_text.h"
#include "ywn.h"

#include <cstdlib>
#include <cstring>
#include <string>

// Builds the hub queries of a deployment command and reads their answers into one shared record. A
// setup function writes a SELECT into the caller's buffer, usually from record fields, and sets
// m_currentQueryType once the request is written; the matching process function splits the
// response and fills the fields that later requests need. A managed system name thus yields a
// product and host name, and the host name yields the node of the OS agent. When a step fails, the
// same buffer usually carries a message spec instead of a request. The record and query type are
// plain globals, so the steps of two commands must not interleave.
DeployAgentInfo *m_currentAgentInfo = nullptr;
int m_currentQueryType = 0;

namespace {

using deploy::SqlStatement;

// N comes from the array itself, so the limit follows the field's declaration. A value needs one
// byte for its NUL: a 33-byte field takes 32 characters and refuses 33, keeping its old content.
template <size_t N> bool storeField(char (&field)[N], const std::string &value) {
    if (value.size() >= N) {
        TRC1_FUNCTION();
        TRC1(TRC1_ERROR, "a value of %zu bytes does not fit a field of %zu", value.size(), N - 1);
        return false;
    }
    std::memcpy(field, value.c_str(), value.size() + 1);
    return true;
}

// The record the routines work on; one made on demand keeps a caller without one safe.
DeployAgentInfo &record() {
    if (!m_currentAgentInfo) {
        m_currentAgentInfo = new DeployAgentInfo;
        initAgentInfoStruct(m_currentAgentInfo);
    }
    return *m_currentAgentInfo;
}

// Puts a message where the request would have gone and marks the step as processed. A null
// processed is allowed.
void finish(char **sql, char *processed, const std::string &spec) {
    deploy::writeSpec(sql, spec);
    if (processed) *processed = 'Y';
}

int finishInternal(char **sql, char *processed) {
    finish(sql, processed, deploy::kInternalErrorSpec);
    return 8;
}

// The LIKE pattern of a host name inside a HOSTADDR value.
std::string hostPattern(const char *hostname) { return std::string("*<NM>") + hostname + "</NM>*"; }

// Splits the answer into columns; rows and values (freed by the caller through
// deleteValuesArray) or a non-zero split status.
struct Split {
    // Stays 1 when there is no response, so callers that test for a non-zero status cover that
    // case too.
    int status = 1;
    int rows = 0;
    char **values = nullptr;
    int columns = 0;
    // The count must be the one the parser filled, so rows and columns may not change after the
    // split.
    ~Split() { deleteValuesArray(values, rows * columns); }
    // Values lie row after row: with 5 columns, row 1 column 2 is index 7. A null value reads as
    // empty text, but the row must exist, so callers check rows first.
    const char *at(int r, int c) const { return values[r * columns + c] ? values[r * columns + c] : ""; }
};

void split(const char *response, int columns, Split &s) {
    s.columns = columns;
    if (!response) return;
    s.status = parseSoapResponseIntoArray(response, &s.rows, columns, &s.values);
}

} // namespace

void initAgentInfoStruct(DeployAgentInfo *info) {
    if (!info) return;
    info->msn[0] = info->node[0] = info->hostname[0] = info->version[0] = info->msnList[0] = info->product[0] = '\0';
    info->online = 'N';
}

// The flag first picks the opening words and also tells whether a parenthesis is open at the end.
// For "A,,B" the empty piece is skipped and the clause names A and B; a list of commas alone adds
// nothing.
void appendProductTypes(SqlStatement &statement, const char *list) {
    if (!list) return;
    std::string text = list;
    bool first = true;
    size_t i = 0;
    while (i <= text.size()) {
        size_t j = text.find(',', i);
        if (j == std::string::npos) j = text.size();
        std::string code = text.substr(i, j - i);
        if (!code.empty()) {
            statement.sql(first ? " AND (PRODUCT = " : " OR PRODUCT = ").literal(code);
            first = false;
        }
        i = j + 1;
    }
    if (!first) statement.sql(")");
}

// The clause is built apart from *sql so that its length is known before anything is appended.
// *sql must already hold a terminated request.
int appendProductTypesQuery(const char *list, char **sql) {
    if (!sql || !*sql) return 8;
    SqlStatement clause;
    appendProductTypes(clause, list);
    std::string text = clause.str();
    // The comparison is >= because the terminator needs a byte as well. On failure the message
    // replaces the whole request, not just the clause.
    if (!clause.ok() || std::strlen(*sql) + text.size() >= deploy::kRequestBufferSize) {
        deploy::writeSpec(sql, deploy::kInternalErrorSpec);
        return 8;
    }
    std::strcat(*sql, text.c_str());
    return 0;
}

// Needs the record's msn. The user's authorization is checked before a request is built; without
// it the caller gets 2 and a message.
int setupGetManagedSystemInfoQuery(char **sql, char *send, char *processed) {
    if (send) *send = 'Y';
    if (!getUserAuthorization()) {
        finish(sql, processed, "001E@S");
        return 2;
    }
    SqlStatement q;
    // processGetManagedSystemInfoQuery splits the answer by these five columns and reads them by
    // position, so their number and order must change in both places.
    q.sql("SELECT PRODUCT, HOSTADDR, JQONLINE, VERSION, RESERVED FROM JQSRV.INODESTS WHERE NODE = ")
        .literal(record().msn);
    if (!deploy::writeRequest(sql, q)) return finishInternal(sql, processed);
    m_currentQueryType = GET_MANAGED_SYSTEM_INFO;
    return 0;
}

// Looks up a host name from the record's node, limited to the OS agent products because other
// agents on the host may be listed too. Unlike the managed system query, send is set only on
// success.
int setupGetNodeHostnameQuery(char **sql, char *send, char *processed) {
    if (!getUserAuthorization()) {
        finish(sql, processed, "001E@S");
        return 2;
    }
    SqlStatement q;
    q.sql("SELECT HOSTADDR FROM JQSRV.INODESTS WHERE NODE = ").literal(record().node);
    appendProductTypes(q, deploy::osAgentProductList().c_str());
    if (!deploy::writeRequest(sql, q)) return finishInternal(sql, processed);
    m_currentQueryType = GET_NODE_HOSTNAME;
    if (send) *send = 'Y';
    return 0;
}

namespace {

// Shared body of the two agent queries; the record's hostname and product must be filled first.
// The THRUNODE form returns four columns, while processGetAgentManagedSystemInfoQuery splits by
// three and so fits only the other form.
int agentQuery(char **sql, char *send, bool thrunode) {
    SqlStatement q;
    q.sql(thrunode ? "SELECT NODE, JQONLINE, VERSION, THRUNODE" : "SELECT NODE, JQONLINE, VERSION")
        .sql(" FROM JQSRV.INODESTS WHERE HOSTADDR LIKE ")
        .literal(hostPattern(record().hostname));
    q.sql(" AND PRODUCT = ").literal(deploy::upper(record().product));
    if (send) *send = 'Y';
    if (!deploy::writeRequest(sql, q)) return 8;
    m_currentQueryType = thrunode ? GET_AGENT_MANAGED_SYSTEM_THRUNODE_INFO : GET_AGENT_MANAGED_SYSTEM_INFO;
    return 0;
}

} // namespace

int setupGetAgentManagedSystemInfoQuery(char **sql, char *send) { return agentQuery(sql, send, false); }

int setupGetAgentManagedSystemThrunodeInfoQuery(char **sql, char *send) { return agentQuery(sql, send, true); }

// The node comes from the caller, not from the record; null is queried as an empty name.
int setupGetSystemsManagedByAgent(char **sql, char *send, const char *node) {
    SqlStatement q;
    q.sql("SELECT NODE FROM JQSRV.INODESTS WHERE THRUNODE = ").literal(node ? node : "");
    if (send) *send = 'Y';
    if (!deploy::writeRequest(sql, q)) return 8;
    m_currentQueryType = GET_SYSTEMS_MANAGED_BY_AGENT;
    return 0;
}

int setupGetHubHubrexPlatformQuery(char **sql, char *send) {
    SqlStatement q;
    q.sql("SELECT VALUE FROM JQSRV.TSYSINFO WHERE NAME=").literal("System Type");
    if (send) *send = 'Y';
    if (!deploy::writeRequest(sql, q)) return 8;
    m_currentQueryType = GET_HUB_HUBREX_PLATFORM;
    return 0;
}

// Leaves m_currentQueryType alone, unlike the setup functions, so the caller has to keep track of
// this step itself.
int createDeployTableQuery(char **sql, const char *command) {
    std::string c = command ? command : "";
    // Outer quotes are dropped because literal() adds its own. The size test keeps a lone quote
    // from counting as both the opening and the closing one.
    if (c.size() >= 2 && c.front() == '\'' && c.back() == '\'') c = c.substr(1, c.size() - 2);
    DeployAgentInfo &r = record();
    SqlStatement q;
    q.sql("SELECT GTRANSID, RETVAL, RETMSGID, RETMSGPARM FROM PXJ.PXJDPLY WHERE TARGETMSN = ")
        .literal(r.msn)
        .sql(" AND NODEID = ")
        .literal(r.node)
        .sql(" AND PRODUCT = ")
        .literal(r.product)
        .sql(" AND COMMAND = ")
        .literal(c);
    return deploy::writeRequest(sql, q) ? 0 : 8;
}

// Returns 0 even when no name is found, leaving *out and the record untouched, so a caller must
// preset whatever it reads afterwards.
int getHostnameFromHostaddrResponse(const char *hostaddr, char **out) {
    if (!hostaddr) return 0;
    const char *open = std::strstr(hostaddr, "<NM>");
    if (!open) return 0;
    const char *close = std::strstr(open + 4, "</NM>");
    if (!close) return 0;
    // The 4 is the length of "<NM>". In "x<NM>web1</NM>" open is at 1 and close at 9, which gives
    // 9 - 1 - 4 = 4 characters.
    std::string name(open + 4, static_cast<size_t>(close - open - 4));
    if (out) {
        char *copy = new char[name.size() + 1];
        std::memcpy(copy, name.c_str(), name.size() + 1);
        *out = copy;
    }
    // A name longer than the field is none.
    if (name.size() < sizeof record().hostname)
        storeField(record().hostname, name);
    else
        record().hostname[0] = '\0';
    return 0;
}

// Reads the managed system's row, then writes the follow-up request for the OS agent on the same
// host, so a single call both consumes an answer and starts the next step.
int processGetManagedSystemInfoQuery(const char *response, char **sql, char *send, char *processed) {
    DeployAgentInfo &r = record();
    Split s;
    split(response, 5, s);
    if (s.status != 0 || s.rows < 1) {
        finish(sql, processed, deploy::MessageSpec(5, 'E', 'S').param(r.msn).constant("HP").str());
        return 9;
    }
    std::string online = s.at(0, 2);
    if (!storeField(r.product, s.at(0, 0)) || !storeField(r.version, s.at(0, 3))) return finishInternal(sql, processed);
    r.online = online.empty() ? 'N' : online[0];
    // The host name: the HOSTADDR element's NM child, else "<NM>..</NM>" inside its text.
    std::string host;
    char *child = nullptr;
    if (parseChildValueFromSoapResponse("HOSTADDR", "NM", response, &child) == 0 && child) host = child;
    std::free(child);
    if (host.empty()) {
        // Cleared first because the call below leaves the field as it was when the text has no
        // tags; an old host name would otherwise pass for this system's.
        r.hostname[0] = '\0';
        getHostnameFromHostaddrResponse(s.at(0, 1), nullptr);
        host = r.hostname;
    }
    if (host.empty() || host.size() >= sizeof r.hostname) return finishInternal(sql, processed);
    storeField(r.hostname, host);
    SqlStatement q;
    // The tags in the pattern enclose the name on both sides, so web1 does not also match web10.
    q.sql("SELECT NODE FROM JQSRV.INODESTS WHERE HOSTADDR LIKE ").literal(hostPattern(r.hostname));
    appendProductTypes(q, deploy::osAgentProductList().c_str());
    if (!deploy::writeRequest(sql, q)) return finishInternal(sql, processed);
    m_currentQueryType = GET_MANAGED_OS_INFO;
    if (send) *send = 'Y';
    return 0;
}

int processGetNodeHostnameQuery(const char *response, char **sql, char *, char *processed, const char *messageId) {
    DeployAgentInfo &r = record();
    // Built up front since both failure exits use it. With no message id and an empty node it
    // reads "099E@S@2@ @HP"; the blank keeps the parameter from being empty.
    std::string fail = std::string(messageId ? messageId : "099E") + "@S@2@" +
                       (r.node[0] ? deploy::escapeForSpec(r.node) : std::string(" ")) + "@HP";
    char *child = nullptr;
    if (!response || parseChildValueFromSoapResponse("HOSTADDR", "NM", response, &child) != 0) {
        finish(sql, processed, fail);
        return 9;
    }
    std::string host = child ? child : "";
    std::free(child);
    // Without an NM child, the first value of the one-column answer is taken as the host name.
    if (host.empty()) {
        Split s;
        split(response, 1, s);
        if (s.status == 0 && s.rows > 0) host = s.at(0, 0);
    }
    if (host.empty() || host.size() >= sizeof r.hostname) {
        finish(sql, processed, fail);
        return 8;
    }
    storeField(r.hostname, host);
    return 0;
}

int processGetAgentManagedSystemInfoQuery(const char *response, char **sql, char *, char *processed) {
    DeployAgentInfo &r = record();
    Split s;
    split(response, 3, s);
    if (s.status != 0 || s.rows < 1) {
        finish(sql, processed, deploy::MessageSpec(13, 'E', 'S').param(r.product).constant("HP").str());
        return 9;
    }
    if (!storeField(r.msn, s.at(0, 0)) || !storeField(r.version, s.at(0, 2))) return finishInternal(sql, processed);
    r.online = s.at(0, 1)[0] ? s.at(0, 1)[0] : 'N';
    return 0;
}

// Stores the first row's node. Status 5 is let through: with rows it is returned to the caller
// after the node is stored, without rows the result is 6. Other non-zero statuses, including a
// missing response, give 8.
int processGetManagedOSInfoQuery(const char *response, char **sql, char *, char *processed, const char *messageId) {
    DeployAgentInfo &r = record();
    Split s;
    split(response, 1, s);
    if (s.status != 0 && s.status != 5) return finishInternal(sql, processed);
    if (s.rows < 1) {
        finish(sql, processed, std::string(messageId ? messageId : "099E") + "@S");
        return 6;
    }
    if (!storeField(r.node, s.at(0, 0))) return finishInternal(sql, processed);
    return s.status;
}

// The list starts with the agent's own msn, so A managing B and C gives "A, B, C". A failed split
// is not an error here and leaves the msn alone in the list.
int processGetSystemsManagedByAgent(const char *response, char **sql, char *, char *processed) {
    DeployAgentInfo &r = record();
    std::string list = r.msn;
    Split s;
    split(response, 1, s);
    if (s.status == 0)
        for (int i = 0; i < s.rows; ++i) list += std::string(", ") + s.at(i, 0);
    if (!storeField(r.msnList, list)) {
        // The msn fits on its own, since its field is far smaller, so the list still holds a
        // usable value when the step fails.
        storeField(r.msnList, r.msn);
        return finishInternal(sql, processed);
    }
    return 0;
}

// Checks the hub's platform and stores nothing: 0 lets the command go on, 10 stops it for a type
// containing MAINVU in either case.
int processGetHubHubrexPlatformQuery(const char *response, char **sql, char *, char *processed) {
    Split s;
    split(response, 1, s);
    // at() would turn a null value into empty text, so the raw slot is tested to treat it as a
    // failed answer.
    if (!response || s.status != 0 || s.rows < 1 || !s.values[0]) {
        finish(sql, processed, deploy::kInternalErrorSpec);
        return 9;
    }
    const std::string platform = deploy::upper(s.at(0, 0));
    if (platform.find("MAINVU") != std::string::npos) {
        finish(sql, processed, "100E@S");
        return 10;
    }
    return 0;
}

// The column is checked against the width before splitting because at() does no range check.
// *online is 0 on each failure path.
int isManagedSystemOnline(const char *response, int *online, int columns, int column) {
    if (online) *online = 0;
    if (column < 0 || column >= columns) return 8;
    Split s;
    split(response, columns, s);
    if (s.status != 0 || s.rows < 1) return 8;
    if (online) *online = s.at(0, column)[0] == 'Y' ? 1 : 0;
    return 0;
}

int doesEntityExist(const char *response, int columns) {
    if (columns < 1) return 0;
    Split s;
    split(response, columns, s);
    return s.status == 0 && s.rows > 0 ? 1 : 0;
}

// count is the number of values, not rows. The caller's own pointer is not reset and must not be
// used afterwards.
int deleteValuesArray(char **values, int count) {
    if (!values) return 0;
    for (int i = 0; i < count; ++i) {
        std::free(values[i]);
        values[i] = nullptr;
    }
    std::free(values);
    return 0;
}
