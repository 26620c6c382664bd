/*
 * Queries a CIM server by posting XML documents over HTTP or HTTPS and turns the answers into
 * result rows. A group without a filter is polled: internalCollectData() builds an enumeration
 * document, makeRequest() exchanges it and the parsed instances become the result set. A group
 * with a filter subscribes to indications during reset() and collects nothing when polled. Both
 * read their connection data from a settings snapshot that reset() replaces under a lock, and a
 * null snapshot switches the group off. Groups come from "cimom" configuration elements, whose
 * parser is at the end.
 */
#include "cimqueryclass.h"

#include "cimxmlhandler.h"
#include "configmap.h"
#include "metadata.h"
#include "resultinstance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

// Its constructor registers it for the "cimom" element, so the registration happens during static
// initialisation.
CIMXMLConfigParser cimXMLConfigParser;

std::atomic<int> CIMQueryClass::nextRequestId{0};
SVC1_Once CIMQueryClass::initOnce = SVC1_ONCE_INIT;
// Set once by initializeLock() and from then on just read, by makeRequest().
bool CIMQueryClass::lock = false;
SVC1_Lock CIMQueryClass::cimLock;

namespace {

// Ends just after the opening quote of the ID attribute. messageHead() appends the number, and
// each document that uses it must therefore begin by closing that quote.
constexpr const char *kMessageHead =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">\n<MESSAGE ID=\"";
// The size in bytes up to which readChallenge() accepts a file.
constexpr size_t kChallengeLimit = 4096;

// The first seven entries run parallel to kSettingDefaults and to the field arrays in reset(), so
// the order must change in all of them together. The eighth has no default or field: it is offered
// as a property name and read from the environment by initializeLock().
const char *const kSettingNames[] = {"CIM_AUTH",     "CIM_USERID",   "CIM_PASSWORD", "CIM_HOSTNAME",
                                     "CIM_PORT",     "CIM_SSL_PORT", "CIM_SSL",      "VEV_DP_LOCK_CIM_ACCESS"};
const char *const kSettingDefaults[] = {"LOCAL", "", "", "localhost", "5988", "5989", "NO"};

std::string messageHead() { return std::string(kMessageHead) + std::to_string(CIMQueryClass::nextId()); }

// The CIM status of an ERROR element as the group's error code.
PERF_OBJECT_ERROR_CODE mapCimStatus(int code) {
    // Zero is not expected here, since internalCollectData() treats it as an empty but successful
    // answer.
    switch (code) {
    case 2: return AUTHENTICATION_FAILED;
    case 3: return NAMESPACE_ERROR;
    case 5:
    case 6: return OBJECT_NOT_FOUND;
    default: return GENERIC_ERROR;
    }
}

// Holds the process-wide CIM lock when access is serialised.
class CimAccess {
public:
    // A null lock_ records that nothing was taken, so the destructor then releases nothing.
    explicit CimAccess(bool take, SVC1_Lock *lock, TRC1_Descriptor &trc1_fn_) : lock_(take ? lock : nullptr), trc_(trc1_fn_) {
        if (lock_) {
            SVC1_GetLock(lock_);
            TRC1(TRC1_DETAIL, "Locking access for CIM");
        }
    }
    ~CimAccess() {
        if (lock_) {
            SVC1_ReleaseLock(lock_);
            // The TRC1 macro expects a descriptor of this name in scope, which is why the stored
            // reference gets a local alias.
            TRC1_Descriptor &trc1_fn_ = trc_;
            TRC1(TRC1_DETAIL, "released lock for access to CIM");
        }
    }
    // A copy would release the same lock a second time.
    CimAccess(const CimAccess &) = delete;
    CimAccess &operator=(const CimAccess &) = delete;

private:
    SVC1_Lock *lock_;
    TRC1_Descriptor &trc_;
};

std::string processUser() {
    char user[64] = "";
    SVC1_Info(5, user, sizeof(user));
    return user;
}

} // namespace

// ---- Base64 and escaping --------------------------------------------------------------

namespace {

// One input group of the encoder. Unused bytes must be zero, because encodeRaw() mixes bits of
// neighbouring bytes without looking at count.
struct TempBase64Bucket {
    unsigned char bytes[3];
    int count; // valid bytes, 1 to 3
};

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Cuts 24 bits into four values of 6 bits. "Man" is 77, 97, 110 and gives 19, 22, 5, 46, which the
// alphabet turns into "TWFu".
void encodeRaw(const TempBase64Bucket &bucket, unsigned char values[4]) {
    values[0] = bucket.bytes[0] >> 2;
    values[1] = static_cast<unsigned char>(((bucket.bytes[0] & 0x03) << 4) | (bucket.bytes[1] >> 4));
    values[2] = static_cast<unsigned char>(((bucket.bytes[1] & 0x0f) << 2) | (bucket.bytes[2] >> 6));
    values[3] = bucket.bytes[2] & 0x3f;
}

// Positions that hold no input bits become padding: a lone "M" gives "TQ==", and two bytes give
// one equals sign.
void encodeToBuffer(const TempBase64Bucket &bucket, const unsigned char values[4], std::string &output) {
    output += kAlphabet[values[0]];
    output += kAlphabet[values[1]];
    output += bucket.count >= 2 ? kAlphabet[values[2]] : '=';
    output += bucket.count == 3 ? kAlphabet[values[3]] : '=';
}

} // namespace

// Returns 1 on success. Null or empty input returns 0 and leaves the output empty.
int encodeBase64(const char *input, std::string &output) {
    TRC1_FUNCTION();
    output.clear();
    if (!input || !*input) {
        TRC1(TRC1_ERROR, "No input string was provided");
        return 0;
    }
    const size_t length = strlen(input);
    // Rounds up to whole groups of three: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters.
    output.reserve((length + 2) / 3 * 4);
    for (size_t i = 0; i < length; i += 3) {
        TempBase64Bucket bucket{{0, 0, 0}, 0};
        for (size_t j = 0; j < 3 && i + j < length; ++j) {
            bucket.bytes[j] = static_cast<unsigned char>(input[i + j]);
            ++bucket.count;
        }
        unsigned char values[4];
        encodeRaw(bucket, values);
        encodeToBuffer(bucket, values, output);
    }
    return 1;
}

// Escapes text for use in XML. It appends to the output without clearing it, so the caller passes
// an empty string unless it wants to extend one; null input changes nothing.
void sanitizeString(const char *input, std::string &output) {
    if (!input) return;
    // Read as unsigned, so that the bytes of UTF-8 sequences, which are 128 or more, are not taken
    // for control characters by the comparison with 32.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(input); *p; ++p) {
        switch (*p) {
        case '"': output += "&quot;"; break;
        case '&': output += "&amp;"; break;
        case '\'': output += "&apos;"; break;
        case '<': output += "&lt;"; break;
        case '>': output += "&gt;"; break;
        default:
            if (*p < 32) output += "&#" + std::to_string(*p) + ";";
            else output += static_cast<char>(*p);
        }
    }
}

// ---- the query class ------------------------------------------------------------------

void CIMQueryClass::initializeLock() {
    TRC1_FUNCTION();
    SVC1_InitializeLock(&cimLock);
    // Only the exact value YES turns serialising on; an unset variable or another spelling leaves
    // it off.
    const char *value = SVC1_GetEnv("VEV_DP_LOCK_CIM_ACCESS", nullptr);
    lock = value && strcmp(value, "YES") == 0;
    TRC1(TRC1_STATE, lock ? "Locking access to CIM" : "NOT Locking access to CIM");
}

// Makes the original group, which is its own master. An empty filter still counts as a filter,
// because hasFilter_ looks at the pointer and not at the text.
CIMQueryClass::CIMQueryClass(const char *application, const char *attributeGroup, const char *ns,
                             const char *className, const char *filter)
    : ResultsManager(application, attributeGroup, VY_CIM), className_(className ? className : ""),
      filter_(filter ? filter : ""), hasFilter_(filter != nullptr), master_(this) {
    TRC1_FUNCTION();
    splitNamespace(ns);
    // Must come before reset(), which for a filtered group already sends requests and may need
    // cimLock.
    SVC1_InitializeOnce(&initOnce, initializeLock, "CIMQueryClass");
    reset();
}

// Makes a subnode's group. The query definition is copied, but the settings are not: reset() looks
// them up under the subnode's own key. Copying master_ means that a copy of a copy still points at
// the original.
CIMQueryClass::CIMQueryClass(const CIMQueryClass *source, const char *subnodeKey)
    : ResultsManager(source, subnodeKey), className_(source->className_), namespaceList_(source->namespaceList_),
      namespacePath_(source->namespacePath_), filter_(source->filter_), hasFilter_(source->hasFilter_),
      master_(source->master_) {
    TRC1_FUNCTION();
    reset();
    SVC1_InitializeOnce(&initOnce, initializeLock, "CIMQueryClass");
}

CIMQueryClass::~CIMQueryClass() {
    TRC1_FUNCTION();
    // The listener ends before the object it hands indications to.
    stopListener();
    // Needs the settings to reach the server; a group that was switched off has none and leaves
    // the server alone.
    if (hasFilter_ && settings()) cleanCIMListener();
    // The master is used here, so it must outlive its copies.
    if (master_ && master_ != this) master_->forgetServer(this);
    clearResultSet();
}

// Accepts both kinds of slash and drops empty parts, so "/root//cimv2" and "root\cimv2" both give
// the parts root and cimv2 and the path "root/cimv2". It appends to both members, so a second call
// would extend them.
void CIMQueryClass::splitNamespace(const char *ns) {
    std::string component;
    for (const char *p = ns ? ns : "";; ++p) {
        // The terminating zero is treated as a separator too, so that the last part is stored
        // before the loop ends.
        if (*p == '/' || *p == '\\' || *p == '\0') {
            if (!component.empty()) namespaceList_.push_back(component);
            component.clear();
            if (*p == '\0') break;
        } else {
            component += *p;
        }
    }
    for (size_t i = 0; i < namespaceList_.size(); ++i) namespacePath_ += (i ? "/" : "") + namespaceList_[i];
}

// The same path for the CIMObject header, with the slash percent-encoded: root and cimv2 give
// "root%2Fcimv2".
std::string CIMQueryClass::objectPath() const {
    std::string path;
    for (size_t i = 0; i < namespaceList_.size(); ++i) path += (i ? "%2F" : "") + namespaceList_[i];
    return path;
}

// Hands out a shared snapshot. A caller can go on using it while reset() installs a new one; null
// means that the group is disabled.
std::shared_ptr<const CIMSettings> CIMQueryClass::settings() const {
    std::lock_guard<std::mutex> guard(settingsLock_);
    return settings_;
}

void CIMQueryClass::printResults() {
    TRC1_FUNCTION();
    TRC1(TRC1_STATE, "Instances and Values for CIM class");
    if (TRC1_ON(TRC1_STATE)) printResultInstances();
}

VYClientClass *CIMQueryClass::subnodeCopy(const char *subnodeKey, VYClientClassList *) {
    return new CIMQueryClass(this, subnodeKey);
}

List *CIMQueryClass::getPropertyNames() {
    List *names = ResultsManager::getPropertyNames();
    std::lock_guard<std::mutex> guard(settingsLock_);
    // The flag keeps repeated calls from adding the names again, and the lock makes testing and
    // setting it one step.
    if (!propertyNamesAdded_) {
        for (const char *name : kSettingNames) names->add(strdup(name));
        propertyNamesAdded_ = true;
    }
    return names;
}

// Looks in the configuration, then in the environment, and then takes the default. An empty value
// counts as not set in the first two places, so it cannot override a later one.
std::string CIMQueryClass::getConfigProperty(const char *name, const char *dflt) {
    if (configMap) {
        if (const char *raw = getConfigurationPropertyInternal(name); raw && *raw) {
            char *value = getConfigurationProperty(name);
            if (value) {
                std::string out = value;
                // The value is a heap copy owned by this function, so it is freed before either
                // way out.
                free(value);
                if (!out.empty()) return out;
            }
        }
    }
    const char *env = SVC1_GetEnv(name, nullptr);
    if (env && *env) return env;
    return dflt;
}

// Reloads the settings and, for a filtered group, renews the subscription. A group without a
// subnode key reads the general configuration; a subnode reads the entry whose index belongs to
// its key.
void CIMQueryClass::reset() {
    TRC1_FUNCTION();
    ResultsManager::reset();
    std::shared_ptr<CIMSettings> fresh;
    const char *subnodeKey = getSubnodeKey();
    if (!subnodeKey) {
        fresh = std::make_shared<CIMSettings>();
        // Same order as kSettingNames, because the loop pairs them by index.
        std::string *fields[] = {&fresh->cimAuth,  &fresh->cimUserId,  &fresh->cimPassword, &fresh->cimHostName,
                                 &fresh->cimPort, &fresh->cimSslPort, &fresh->cimSsl};
        for (int i = 0; i < 7; ++i) *fields[i] = getConfigProperty(kSettingNames[i], kSettingDefaults[i]);
    } else {
        const char *pcEnv = SVC1_GetEnv("ZRB_PRODUCT_CODE", nullptr);
        std::string pc = pcEnv ? pcEnv : "";
        AttributeGroupMeta *meta = getAttributeGroupMeta();
        const char *type = meta ? meta->subnodeType() : nullptr;
        // Stays null as well when the product code or the subnode type is missing, which disables
        // the group in the same way as an unknown key.
        char *index = (!pc.empty() && type) ? getSubnodeIndex(pc.c_str(), subnodeKey, type) : nullptr;
        if (!index) {
            TRC1(TRC1_ERROR, "ERROR: Could not find config index for subnode AG, pc = %s, key = %s, pfx = %s", pc.c_str(),
                 subnodeKey, type ? type : "");
            TRC1(TRC1_ERROR, "Disabling this attribute group");
            setObjectStatus(PERF_OBJECT_INACTIVE);
            setErrorCode(SUBNODE_NOT_FOUND_IN_CONFIG);
            std::lock_guard<std::mutex> guard(settingsLock_);
            // Clearing the snapshot is what stops the group: makeRequest(), internalCollectData()
            // and initIndicationFilter() return at once without it.
            settings_.reset();
            return;
        }
        fresh = std::make_shared<CIMSettings>();
        std::string *fields[] = {&fresh->cimAuth,  &fresh->cimUserId,  &fresh->cimPassword, &fresh->cimHostName,
                                 &fresh->cimPort, &fresh->cimSslPort, &fresh->cimSsl};
        for (int i = 0; i < 7; ++i) {
            // Here a null value takes the default, while an empty one is kept, unlike in
            // getConfigProperty().
            char *value = getSubnodeConfigurationVariable(pc.c_str(), type, kSettingNames[i], index);
            *fields[i] = value ? value : kSettingDefaults[i];
            free(value);
        }
        free(index);
        // Brings back a group that an earlier reset disabled for want of its entry. Error codes
        // with another cause are left as they are.
        if (getErrorCode() == SUBNODE_NOT_FOUND_IN_CONFIG) {
            setObjectStatus(PERF_OBJECT_ACTIVE);
            setErrorCode(OBJECT_ACTIVE);
        }
    }
    {
        // The finished object is published in one assignment, so no reader sees half-filled
        // settings. It must precede the filter set-up, which reads them through settings().
        std::lock_guard<std::mutex> guard(settingsLock_);
        settings_ = fresh;
    }
    if (hasFilter_) {
        // The listener's address scope follows the first filtered group set up.
        YHT1_SetListenScope(fresh->cimAuth == "LOCAL" ? YHT1_SCOPE_LOOPBACK : YHT1_SCOPE_ANY);
        // Done before the subscription exists, so that the master already knows the sender when
        // the first indication arrives.
        if (master_) master_->rememberServer(this, fresh->cimHostName);
        initIndicationFilter();
    }
}

// ---- documents -------------------------------------------------------------------------

std::string CIMQueryClass::enumerateInstancesDocument() {
    std::string doc = messageHead();
    doc += "\" PROTOCOLVERSION=\"1.0\">\n<SIMPLEREQ>\n<IMETHODCALL NAME=\"EnumerateInstances\">\n<LOCALNAMESPACEPATH>";
    for (const std::string &c : namespaceList_) doc += "<NAMESPACE NAME=\"" + c + "\"/>";
    doc += "</LOCALNAMESPACEPATH>\n<IPARAMVALUE NAME=\"ClassName\"><CLASSNAME NAME=\"" + className_;
    doc += "\"/></IPARAMVALUE>\n<IPARAMVALUE NAME=\"LocalOnly\"><VALUE>FALSE</VALUE></IPARAMVALUE>\n"
           "<IPARAMVALUE NAME=\"DeepInheritance\"><VALUE>";
    doc += "FALSE";
    doc += "</VALUE></IPARAMVALUE>\n</IMETHODCALL>\n</SIMPLEREQ>\n</MESSAGE>\n</CIM>\n";
    return doc;
}

// Overwrites the output. Names and values are inserted as they stand, so a value that may hold
// markup characters must be escaped beforehand, as initIndicationFilter() does with the query.
void CIMQueryClass::makeCreateInstanceRequest(const char *className, const CIMProperties &properties,
                                              std::string &output) {
    output = messageHead();
    output += "\" PROTOCOLVERSION=\"1.0\">\n<SIMPLEREQ>\n<IMETHODCALL NAME=\"CreateInstance\">\n<LOCALNAMESPACEPATH>\n";
    for (const std::string &c : namespaceList_) output += "<NAMESPACE NAME=\"" + c + "\"/>\n";
    output += "</LOCALNAMESPACEPATH>\n<IPARAMVALUE NAME=\"NewInstance\">\n<INSTANCE CLASSNAME=\"";
    output += className;
    output += "\"\n>";
    for (const auto &p : properties)
        output += "<PROPERTY NAME=\"" + p.first + "\" TYPE=\"string\"><VALUE>" + p.second + "</VALUE></PROPERTY>\n";
    output += "</INSTANCE>\n";
    output += "</IPARAMVALUE>\n</IMETHODCALL>\n</SIMPLEREQ>\n</MESSAGE>\n</CIM>\n";
}

// The keys must repeat the values used at creation, or the server will not find the instance. They
// too are inserted unescaped.
void CIMQueryClass::makeDeleteInstanceRequest(const char *className, const CIMProperties &keys, std::string &output) {
    output = messageHead();
    output += "\" PROTOCOLVERSION=\"1.0\">\n<SIMPLEREQ>\n<IMETHODCALL NAME=\"DeleteInstance\">\n<LOCALNAMESPACEPATH>\n";
    for (const std::string &c : namespaceList_) output += "<NAMESPACE NAME=\"" + c + "\"/>\n";
    output += "</LOCALNAMESPACEPATH>\n<IPARAMVALUE NAME=\"InstanceName\">\n<INSTANCENAME CLASSNAME=\"";
    output += className;
    output += "\">\n";
    for (const auto &k : keys)
        output += "<KEYBINDING NAME=\"" + k.first + "\"><KEYVALUE>" + k.second + "</KEYVALUE></KEYBINDING>\n";
    output += "</INSTANCENAME>\n";
    output += "</IPARAMVALUE>\n</IMETHODCALL>\n</SIMPLEREQ>\n</MESSAGE>\n</CIM>\n";
}

namespace {

// Writes a reference to a filter or handler by its four keys. The class name appears twice, as the
// class of the instance and as its CreationClassName key.
void referenceBlock(std::string &doc, const char *cls, const char *name, const std::string &host) {
    doc += "<VALUE.REFERENCE>\n<INSTANCENAME CLASSNAME=\"";
    doc += cls;
    doc += "\">\n";
    const std::pair<const char *, std::string> keys[] = {
        {"SystemCreationClassName", "CIM_ComputerSystem"}, {"SystemName", host}, {"CreationClassName", cls}, {"Name", name}};
    for (const auto &k : keys) {
        doc += "<KEYBINDING NAME=\"";
        doc += k.first;
        doc += "\">\n<KEYVALUE VALUETYPE=\"string\">" + k.second + "</KEYVALUE>\n</KEYBINDING>\n";
    }
    doc += "</INSTANCENAME>\n</VALUE.REFERENCE>\n";
}

void namespaceLine(std::string &doc, const std::vector<std::string> &list) {
    doc += "<LOCALNAMESPACEPATH>";
    for (const std::string &c : list) doc += "<NAMESPACE NAME=\"" + c + "\"/>";
    doc += "</LOCALNAMESPACEPATH>\n";
}

} // namespace

// Links the filter and the handler into a subscription. Both must already exist on the server
// under these names.
std::string CIMQueryClass::subscriptionCreateDocument(const CIMSettings &s) {
    std::string doc = messageHead() + "\" PROTOCOLVERSION=\"1.0\">\n<SIMPLEREQ>\n";
    doc += "<IMETHODCALL NAME=\"CreateInstance\">\n";
    namespaceLine(doc, namespaceList_);
    doc += "<IPARAMVALUE NAME=\"NewInstance\">\n<INSTANCE CLASSNAME=\"CIM_IndicationSubscription\">\n";
    doc += "<PROPERTY.REFERENCE NAME=\"Filter\" REFERENCECLASS=\"CIM_IndicationFilter\">\n";
    referenceBlock(doc, "CIM_IndicationFilter", "VEV CIM Listener", s.cimHostName);
    doc += "</PROPERTY.REFERENCE>\n<PROPERTY.REFERENCE NAME=\"Handler\" REFERENCECLASS=\"CIM_IndicationHandlerCIMXML\">\n";
    referenceBlock(doc, "CIM_IndicationHandlerCIMXML", "VEV CIM Handler", s.cimHostName);
    doc += "</PROPERTY.REFERENCE>\n</INSTANCE>\n</IPARAMVALUE>\n</IMETHODCALL>\n</SIMPLEREQ>\n</MESSAGE>\n</CIM>\n";
    return doc;
}

// A subscription has no name of its own: its keys are the two references, so this document must
// name the same pair as subscriptionCreateDocument().
std::string CIMQueryClass::subscriptionDeleteDocument(const CIMSettings &s) {
    std::string doc = messageHead() + "\" PROTOCOLVERSION=\"1.0\">\n<SIMPLEREQ>\n";
    doc += "<IMETHODCALL NAME=\"DeleteInstance\">\n";
    namespaceLine(doc, namespaceList_);
    doc += "<IPARAMVALUE NAME=\"InstanceName\">\n<INSTANCENAME CLASSNAME=\"CIM_IndicationSubscription\">\n";
    doc += "<KEYBINDING NAME=\"Filter\">\n";
    referenceBlock(doc, "CIM_IndicationFilter", "VEV CIM Listener", s.cimHostName);
    doc += "</KEYBINDING>\n<KEYBINDING NAME=\"Handler\">\n";
    referenceBlock(doc, "CIM_IndicationHandlerCIMXML", "VEV CIM Handler", s.cimHostName);
    doc += "</KEYBINDING>\n</INSTANCENAME>\n</IPARAMVALUE>\n</IMETHODCALL>\n</SIMPLEREQ>\n</MESSAGE>\n</CIM>\n";
    return doc;
}

std::string CIMQueryClass::exportResponseDocument() {
    return messageHead() +
           "\" PROTOCOLVERSION=\"1.0\">\n<SIMPLEEXPRSP>\n<EXPMETHODRESPONSE NAME=\"ExportIndication\">\n"
           "<IRETURNVALUE></IRETURNVALUE>\n</EXPMETHODRESPONSE>\n</SIMPLEEXPRSP>\n</MESSAGE>\n</CIM>\n";
}

// ---- the exchange ----------------------------------------------------------------------

bool CIMQueryClass::readChallenge(const std::string &path, time_t refusedAt, std::string &content) {
    TRC1_FUNCTION();
    // The path comes from the server's answer, so it must be printable ASCII before it is opened,
    // traced or sent back in a header.
    bool printablePath = !path.empty();
    for (unsigned char c : path)
        if (c < 0x20 || c > 0x7e) printablePath = false;
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
    // from hanging on a FIFO.
    int fd = printablePath ? open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY) : -1;
    if (fd < 0) {
        TRC1(TRC1_ERROR, "Failed to open file %s\n", printablePath ? path.c_str() : "(not printable)");
        return false;
    }
    struct stat st {};
    // Holds the first reason for refusal; while it stays null the file is acceptable. The tests
    // use the open descriptor and not the path, so they describe the very file that is read below.
    const char *why = nullptr;
    if (fstat(fd, &st) != 0) why = "cannot be examined";
    else if (!S_ISREG(st.st_mode)) why = "is not a regular file";
    else if (st.st_nlink != 1) why = "has more than one link";
    else if (st.st_uid != geteuid()) why = "is not owned by the agent's user";
    else if (st.st_mode & (S_IRWXG | S_IRWXO)) why = "is open to group or others";
    else if (st.st_mtim.tv_sec < refusedAt) why = "is older than the refused request";
    else if (st.st_size > static_cast<off_t>(kChallengeLimit)) why = "is larger than 4 KiB";
    if (!why) {
        // One byte more than the limit, so that a file that grew after fstat is noticed: 4096
        // bytes pass, while a total of 4097 ends the loop and is refused.
        char buffer[kChallengeLimit + 1];
        ssize_t total = 0, n = 0;
        while (total <= static_cast<ssize_t>(kChallengeLimit) &&
               (n = read(fd, buffer + total, sizeof(buffer) - static_cast<size_t>(total))) > 0)
            total += n;
        if (n < 0) why = "cannot be read";
        else if (total > static_cast<ssize_t>(kChallengeLimit)) why = "is larger than 4 KiB";
        else {
            // The content is placed inside a quoted header value, where a quote would end the
            // value early and a line break would start a new header. A trailing newline is
            // therefore refused as well.
            for (ssize_t i = 0; i < total && !why; ++i)
                if (buffer[i] < 0x20 || buffer[i] > 0x7e || buffer[i] == '"') why = "holds more than printable text";
            if (!why) content.assign(buffer, static_cast<size_t>(total));
        }
    }
    // Reached on both outcomes, so the descriptor is closed before the result is decided.
    close(fd);
    if (why) {
        TRC1(TRC1_ERROR, "Failed to open file %s\n", path.c_str());
        TRC1(TRC1_ERROR, "The challenge file %s %s; it is not used", path.c_str(), why);
        return false;
    }
    return true;
}

// Posts one document and returns true as soon as a response body was read. An error reported
// inside that body is left to the caller. On failure the response keeps its old content and an
// error code is set, except when there are no settings.
bool CIMQueryClass::makeRequest(const char *method, const std::string &objectPath, const std::string &body,
                                std::string &response) {
    TRC1_FUNCTION();
    std::shared_ptr<const CIMSettings> s = settings();
    if (!s) return false;
    // Held until the function returns, so both attempts of a local log-on run under one lock.
    CimAccess access(lock, &cimLock, trc1_fn_);

    YHT1_Client *client = nullptr;
    YHT1_Status stc = YHT1_NewClient(&client, 2, 0, 0);
    if (stc != 0) {
        TRC1(TRC1_ERROR, "Error: Unable to create YHT1 client stc=%x, using default", stc);
        // The exchange still goes on, with a null client.
        client = nullptr;
    } else {
        char work[64] = "";
        if (YHT1_ClientOptions(client, 400, 0, work) != 0) TRC1(TRC1_ERROR, "Failed to set default client options");
    }

    const bool local = s->cimAuth == "LOCAL";
    // Local authentication takes two rounds: the first is refused with a challenge and the second
    // answers it. Basic credentials would not change on a retry, so they get one.
    int attempts = local ? 2 : 1;
    std::string authorization;
    std::string user;
    if (!local) {
        std::string pair = s->cimUserId + ":" + s->cimPassword;
        std::string encoded;
        encodeBase64(pair.c_str(), encoded);
        authorization = "Basic " + encoded;
    } else {
        user = processUser();
        authorization = "Local " + user;
    }
    // Local authentication needs the challenge file to be on this machine, so the configured host
    // name is not used for it.
    const std::string host = local ? "localhost" : s->cimHostName;
    const bool ssl = s->cimSsl == "YES";
    const std::string url =
        std::string(ssl ? "https://" : "http://") + host + ":" + (ssl ? s->cimSslPort : s->cimPort) + "/cimom";
    // Further header lines travel inside the Cache-Control value, separated by line breaks, in the
    // same way as in the listener's reply.
    const std::string control = std::string("no-cache\r\nCIMProtocolVersion: 1.0\r\nCIMOperation: MethodCall\r\nCIMMethod: ") +
                                method + "\r\nCIMObject: " + objectPath;
    bool result = false;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // Built anew in each round, because the authorization text may have been replaced and the
        // entries point into it.
        YHT1_Header headers[3] = {
            {YHT1_HDR_AUTHORIZATION, static_cast<int32_t>(authorization.size()), authorization.c_str()},
            {YHT1_HDR_CONTENT_TYPE, 15, "application/xml"},
            {YHT1_HDR_CACHE_CONTROL, static_cast<int32_t>(control.size()), control.c_str()}};
        YHT1_Activity *activity = nullptr;
        stc = YHT1_NewActivity(client, &activity, url.c_str(), static_cast<int>(url.size()), 2, 3, headers);
        if (stc != 0) {
            TRC1(TRC1_ERROR, "Failed new activity = %08x", stc);
            setErrorCode(stc == YHT1_STC_HOST_UNKNOWN   ? HOST_NAME_RESOLUTION_FAILED
                         : stc == YHT1_STC_NO_CONNECTION ? CONNECTION_FAILURE
                                                         : GENERIC_ERROR);
            // No activity was created, so there is nothing to delete and the loop is left
            // directly.
            break;
        }
        bool again = false;
        stc = YHT1_CreateEntity(activity, 185, body.size());
        if (stc != 0) {
            TRC1(TRC1_ERROR, "Failed create entity = %08x", stc);
            setErrorCode(GENERIC_ERROR);
        } else {
            YHT1_Put(activity, body.data(), body.size());
            YHT1_HeaderList *answerHeaders = nullptr;
            // Noted before the request goes out. With 100 here, a challenge file stamped 100 is
            // accepted and one stamped 99 is taken for a leftover.
            const time_t sentAt = time(nullptr);
            stc = YHT1_RequestActivity(activity, &answerHeaders);
            if (stc == 0) {
                const char *description = nullptr;
                size_t length = 0;
                YHT1_OpenEntity(activity, &description, &length);
                response.assign(length, '\0');
                size_t got = length;
                YHT1_Get(activity, response.data(), &got);
                // Cut to the bytes actually delivered, which may be fewer than the announced
                // length.
                response.resize(got);
                result = true;
            } else if (stc == YHT1_STC_NOT_AUTHORIZED && local && attempt + 1 < attempts) {
                again = true; // without a challenge the same text goes again
                for (YHT1_ResponseHeader *h = answerHeaders ? answerHeaders->first : nullptr; h; h = h->link) {
                    if (h->code != YHT1_HDR_WWW_AUTHENTICATE) continue;
                    std::vector<std::string> pieces;
                    std::string piece;
                    // Splits the header text at the quotes and drops empty pieces. The text Local
                    // "/tmp/x" gives "Local " and "/tmp/x", so the path is the second piece.
                    for (const char *p = h->text;; ++p) {
                        if (*p == '"' || *p == '\0') {
                            if (!piece.empty()) pieces.push_back(piece);
                            piece.clear();
                            if (*p == '\0') break;
                        } else {
                            piece += *p;
                        }
                    }
                    // A challenge that cannot be used ends the exchange: clearing again prevents a
                    // second round that could not succeed.
                    if (pieces.empty()) {
                        setErrorCode(GENERIC_ERROR);
                        again = false;
                        break;
                    }
                    std::string content;
                    if (pieces.size() < 2) {
                        TRC1(TRC1_ERROR, "Failed to open file %s\n", "");
                        setErrorCode(GENERIC_ERROR);
                        again = false;
                        break;
                    }
                    if (!readChallenge(pieces[1], sentAt, content)) {
                        setErrorCode(GENERIC_ERROR);
                        again = false;
                        break;
                    }
                    // Answers the challenge with user, path and file content joined by colons
                    // inside quotes. The path holds no quote because the text was split there, and
                    // readChallenge() has ruled one out in the content.
                    authorization = "Local\nPegasusAuthorization: Local \"" + user + ":" + pieces[1] + ":" + content + "\"";
                }
            } else if (stc == YHT1_STC_NOT_AUTHORIZED) {
                TRC1(TRC1_ERROR, "Authentication failed = %08x", stc);
                if (TRC1_ON(TRC1_DETAIL))
                    for (YHT1_ResponseHeader *h = answerHeaders ? answerHeaders->first : nullptr; h; h = h->link)
                        TRC1_ALWAYS("header code=%d offset=%d length=%d link=%p text=%s", h->code, h->offset, h->length,
                                    static_cast<void *>(h->link), h->text);
                // Reached when Basic credentials are refused, or when the second local round is
                // refused too.
                setErrorCode(AUTHENTICATION_FAILED);
            } else {
                TRC1(TRC1_ERROR, "Failed request activity = %08x", stc);
                setErrorCode(GENERIC_ERROR);
            }
        }
        // Each round has its own activity, which is deleted before the next round or the end; the
        // client is shared by the rounds and goes last.
        YHT1_DeleteActivity(activity);
        if (result || !again) break;
    }
    if (client) YHT1_DeleteClient(client);
    return result;
}

// Polls the server once and sets the error code from the outcome. A filtered group returns at
// once, as its data arrives through indicationReceived().
void CIMQueryClass::internalCollectData(const char *) {
    TRC1_FUNCTION();
    if (hasFilter_) return;
    if (!settings()) return;
    std::string document = enumerateInstancesDocument();
    TRC1(TRC1_STATE, "Enumerating CIM Class %s\n", className_.c_str());
    std::string response;
    // makeRequest() has already set a code for the failure, so it is not overwritten here.
    if (!makeRequest("EnumerateInstances", objectPath(), document, response)) return;
    ListCursor cursor = getMetricCursor();
    CIMXMLHandler handler(&cursor, getMetricCount());
    parseCIMXML(response.data(), response.size(), &handler);
    std::vector<ResultInstance *> rows = handler.takeInstances();
    // The rows are not deleted here; they are handed to the result set.
    for (ResultInstance *row : rows) addResultInstance(row);
    // Rows take precedence over an error in the same answer. Without rows, a zero status means
    // that the class has no instances, and another status is translated by mapCimStatus().
    if (!rows.empty()) {
        setErrorCode(OBJECT_ACTIVE);
    } else if (handler.getErrorCode() == 0) {
        setErrorCode(NO_INSTANCES_RETURNED);
    } else {
        TRC1(TRC1_DETAIL, "Error code=%d description=%s", handler.getErrorCode(), handler.getErrorDescription());
        setErrorCode(mapCimStatus(handler.getErrorCode()));
    }
}

// ---- the "cimom" element ---------------------------------------------------------------

CIMXMLConfigParser::CIMXMLConfigParser() { registerXMLConfigParser("cimom", this); }

CIMXMLConfigParser::~CIMXMLConfigParser() = default;

// Opens a group at "cimom" and adds the "metric" elements that follow to it. Metrics met while no
// group is open are ignored.
void CIMXMLConfigParser::startElement(const char *name, HashMap *attributes) {
    TRC1_FUNCTION();
    if (strcmp(name, "cimom") == 0) {
        // A null name means that no group is made for this element, and current_ stays as it was.
        const char *group = newGroupName(attributes, "cimom", current_ ? current_->getAttributeGroup() : nullptr, trc1_fn_);
        if (!group) return;
        const char *filter = attributeOf(attributes, "filter");
        // The filter decides the kind of group: null gives a polled one. The constructor runs
        // reset(), so a filtered group sends its subscription requests here, before its metrics
        // have been read.
        current_ = std::make_unique<CIMQueryClass>(attributeOf(attributes, "app"), group, attributeOf(attributes, "ns"),
                                                   attributeOf(attributes, "class"), filter);
        return;
    }
    if (strcmp(name, "metric") == 0 && current_) {
        auto *metric = new Metric();
        XMLConfigParser::initializeMetric(metric, attributes);
        current_->addMetricObject(metric);
    }
}

void CIMXMLConfigParser::endElement(const char *name) {
    TRC1_FUNCTION();
    if (strcmp(name, "cimom") != 0 || !current_) return;
    // Ownership leaves the parser here, once the metrics of the element have been added.
    addToGlobalQueryClassList(std::move(current_), "cimom", trc1_fn_);
}
