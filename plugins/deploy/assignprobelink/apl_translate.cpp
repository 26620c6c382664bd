// The connection properties of assignprobelink in the agent's own keys, and the single-node
// connection request.
#include "assignprobelink.h"

#include "dp_agent.h"
#include "dp_config.h"
#include "dp_spec.h"
#include "dp_trace.h"
#include "pxj_config.h"
#include "ywn.h"

#include <cstring>
#include <memory>

namespace apl {

// The three 30-entry tables are parallel: row i holds the user's key, its Windows name and its
// name elsewhere, so an entry added, dropped or moved in one must be changed in all three. Row 16,
// for example, ties BACKUP to "HSB Flag" and HSB. Keys here must be in upper case, because
// validateKey compares them with an upper-cased key.
const char *const validQVXProperties[30] = {
    "ENCRYPT",       "KEY",           "IP_TUBE",      "IP_STUBE",     "PROTOCOL",       "PROTOCOL1",
    "PROTOCOL2",     "PROTOCOL3",     "IP_TUBE_PORT", "IP_STUBE_PORT", "PORT",          "SERVER",
    "SNA_NETNAME",   "SNA_LOGMODE",   "SNA_LUNAME",   "SNA_TPNAME",   "BACKUP",         "BSERVER",
    "BPROTOCOL",     "BPROTOCOL1",    "BPROTOCOL2",   "BPROTOCOL3",   "BIP_TUBE_PORT",  "BIP_STUBE_PORT",
    "BSNA_NETNAME",  "BSNA_LOGMODE",  "BSNA_LUNAME",  "BSNA_TPNAME",  "BPORT",          "BIND_TO_NIC"};
// Several rows may share a name: PROTOCOL and PROTOCOL1 both become Protocol1, and IP_TUBE_PORT
// and PORT both become IPTUBE_Port.
const char *const rspQVXWProperties[30] = {
    "SSLEnable",        "EncryptionKey",    "IPTUBE_Partition", "IPSTUBE_Partition", "Protocol1",       "Protocol1",
    "Protocol2",        "Protocol3",        "IPTUBE_Port",      "IPSTUBE_Port",      "IPTUBE_Port",     "IPTUBE_Host",
    "SNA_Netname",      "SNA_Logmode",      "SNA_LUName",       "SNA_TPName",        "HSB Flag",        "HSB_IPTUBE_Host",
    "HSB_Protocol1",    "HSB_Protocol1",    "HSB_Protocol2",    "HSB_Protocol3",     "HSB_IPTube_Port", "HSB_IPSTube_Port",
    "HSB_SNA_Netname",  "HSB_SNA_Logmode",  "HSB_SNA_LUNname",  "HSB_SNA_TPName",    "HSB_TCPIP_Port",  ""};
const char *const rspQVXUProperties[30] = {
    "SECURITY",        "INSTALL_ENCRYPTION_KEY", "YRP_PARTITIONNAME",  "YRP_SPARTITIONNAME",  "NETWORKPROTOCOL",
    "NETWORKPROTOCOL", "BK1NETWORKPROTOCOL",     "BK2NETWORKPROTOCOL", "IPTUBEPORTNUMBER",    "IPSTUBEPORTNUMBER",
    "IPTUBEPORTNUMBER", "HOSTNAME",              "NETNAME",            "LOGMODE",             "LUNAME",
    "TPNAME",          "HSB",                    "MIRROR",             "HSNETWORKPROTOCOL",   "HSNETWORKPROTOCOL",
    "BK1HSNETWORKPROTOCOL", "BK2HSNETWORKPROTOCOL", "HSIPTUBEPORTNUMBER", "HSIPSTUBEPORTNUMBER", "HSNETNAME",
    "HSLOGMODE",       "HSLUNAME",               "HSTPNAME",           "HSPORTNUMBER",        "PRIMARYIP"};
// The row number returned by protocolRow also indexes the two host-key tables below, so the order
// of the four must agree. IP.UDP is row 2, which gives TCPIP_Host and HSB_TCPIP_Host.
const char *const serverProtocols[4] = {"IP.TUBE", "IP.STUBE", "IP.UDP", "SNA"};
const char *const serverWProperties[4] = {"IPTUBE_Host", "IPSTUBE_Host", "TCPIP_Host", "SNA_Netname"};
const char *const bServerWProperties[4] = {"HSB_IPTUBE_Host", "HSB_IPSTUBE_Host", "HSB_TCPIP_Host", "HSB_SNA_Netname"};

namespace {

const char kSection[] = "PXJACONN";
// Matched both against the user's keys and, on Windows, against translated entry keys: "Protocol1"
// upper-cased is PROTOCOL1, so one list serves both.
const char *const kPrimaryProtocolKeys[] = {"PROTOCOL", "PROTOCOL1", "PROTOCOL2", "PROTOCOL3"};
const char *const kBackupProtocolKeys[] = {"BPROTOCOL", "BPROTOCOL1", "BPROTOCOL2", "BPROTOCOL3"};

// Only the key is upper-cased, so the entries of the list must already be in upper case to match.
bool oneOf(const std::string &key, const char *const *list, int n) {
    std::string up = upperAscii(key);
    for (int i = 0; i < n; ++i)
        if (up == list[i]) return true;
    return false;
}

// The row of a protocol (compared ignoring case) in serverProtocols, -1 for none.
int protocolRow(const std::string &protocol) {
    std::string up = upperAscii(protocol);
    for (int i = 0; i < 4; ++i)
        if (up == serverProtocols[i]) return i;
    return -1;
}

std::string trimmedUtf8(const PXJ::String &s) {
    PXJ::String t(s);
    t.trim();
    return t.toUTF8();
}

// Without a parameter the spec carries just the number; translateProperties uses that form for an
// empty value (19) and names the offending text with 18.
std::string failSpec(int number, const char *parameter = nullptr) {
    deploy::MessageSpec spec(number, 'E', 'S');
    if (parameter) spec.param(parameter);
    return spec.str();
}

} // namespace

// On an unknown key translated is left untouched. A return of 0 does not promise a non-empty name,
// since a table row may hold an empty string. The value is not looked at.
int validateKey(const PXJ::String &key, PXJ::String &translated, const PXJ::String &) {
    std::string up = upperAscii(key.toUTF8());
    for (int i = 0; i < 30; ++i) {
        if (up != validQVXProperties[i]) continue;
        translated = PXJ::String::fromUTF8(state().windowsNode ? rspQVXWProperties[i] : rspQVXUProperties[i]);
        return 0;
    }
    return 1;
}

void parseURL(const PXJ::String &address) {
    TRC1_FUNCTION();
    State &s = state();
    std::string text = address.toUTF8();
    if (text.empty()) {
        TRC1(TRC1_DETAIL, "URL length = 0 >>>> value check failed in the calling function! ");
        return;
    }
    std::string rest = text;
    // The protocol must be cut off before the port is searched for, otherwise the colon of "://"
    // could be taken for the port separator.
    size_t sep = text.find("://");
    if (sep != std::string::npos) {
        std::string protocol = trimmedUtf8(PXJ::String::fromUTF8(text.substr(0, sep)));
        rest = trimmedUtf8(PXJ::String::fromUTF8(text.substr(sep + 3)));
        // An address such as "://hub1" clears the protocol, unlike one with no "://" at all, which
        // leaves it alone.
        if (protocol.empty()) {
            s.hostProtocol = PXJ::String();
            TRC1(TRC1_DETAIL, "no protocol was passed in url [%s]", text.c_str());
        } else if (protocolRow(protocol) >= 0) {
            s.hostProtocol = PXJ::String::fromUTF8(protocol);
            TRC1(TRC1_DETAIL, "protocol set to [%s]", protocol.c_str());
        } else {
            TRC1(TRC1_ERROR, "ERROR - invalid protocl [%s] in url [%s]", protocol.c_str(), text.c_str());
        }
    }
    // The last colon separates the port. The host is cut there even when the port is refused, so
    // "hub1:abc" still yields HUB1 while hostPort is not written.
    size_t colon = rest.rfind(':');
    if (colon != std::string::npos) {
        std::string port = trimmedUtf8(PXJ::String::fromUTF8(rest.substr(colon + 1)));
        int value = 0;
        // Only a whole number above zero is stored, and it is stored as the trimmed text, not as
        // the converted number.
        if (PXJ::String::fromUTF8(port).convertToInt(value) && value > 0)
            s.hostPort = PXJ::String::fromUTF8(port);
        else
            TRC1(TRC1_ERROR, "Invalid port value [%d]", value);
        rest = rest.substr(0, colon);
    }
    std::string host = trimmedUtf8(PXJ::String::fromUTF8(rest));
    if (!host.empty()) s.hostName = PXJ::String::fromUTF8(host).toUpper();
}

int encryptSecretSettings(PXJ::Array<PXJ::String> &keys, PXJ::Array<PXJ::String> &values) {
    // The loop stops at the shorter array. A failure returns at once, with earlier secrets already
    // replaced by their ciphertext, so the arrays should be dropped after an 8.
    for (unsigned i = 0; i < keys.getSize() && i < values.getSize(); ++i) {
        if (!isSecretEntry(keys[i].toUTF8())) continue;
        PXJ::String cipher;
        char scratch[16] = {};
        char *message = scratch;
        if (encryptString(values[i], cipher, &message) != 0) return 8;
        values[i] = cipher;
    }
    return 0;
}

// Works through the properties in the order given and stops at the first bad one, so entries is
// only complete when 0 is returned. One property may give several entries, and a later one may
// rename the key of an earlier one.
int translateProperties(std::vector<Entry> &entries, std::string &spec) {
    TRC1_FUNCTION();
    State &s = state();
    entries.clear();
    for (size_t i = 0; i < s.properties.size(); ++i) {
        const char *argument = s.properties[i];
        // The converted buffer is owned here and freed at the end of each pass; a null result
        // means the argument could not be converted and ends the translation with 6.
        std::unique_ptr<char[]> converted(convertToUTF8(argument));
        std::string text = converted ? converted.get() : "";
        if (!converted) {
            TRC1(TRC1_ERROR, "ERROR - malformed parameter [%s]", deploy::traceableArgument(argument).c_str());
            spec = failSpec(18, argument);
            return 6;
        }
        // The secrecy check comes before any trace of the converted text, so a secret argument is
        // logged only as the obscured placeholder.
        if (deploy::isSecretArgument(text)) {
            TRC1(TRC1_DETAIL, "   arg = [%s]", deploy::kObscuredArgument);
        } else {
            TRC1(TRC1_DETAIL, "config arg after UTF8 conversion = [%s]", text.c_str());
            TRC1(TRC1_DETAIL, "orignal string = [%s]", argument);
        }
        // Only the first '=' splits, so "KEY=a=b" gives the value "a=b". Without an '=' the whole
        // text becomes the key and the value is empty, which is refused below with 19; "=x" has no
        // key and is refused with 18.
        size_t eq = text.find('=');
        std::string key = text.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : text.substr(eq + 1);
        if (key.empty()) {
            TRC1(TRC1_ERROR, "ERROR - malformed parameter [%s]", deploy::traceableArgument(text).c_str());
            spec = failSpec(18, text.c_str());
            return 6;
        }
        if (value.empty()) {
            TRC1(TRC1_ERROR, "ERROR, user entered null value for property");
            spec = failSpec(19);
            return 6;
        }
        // SERVER is handled apart from the table, because its value can hold a protocol, a host
        // and a port that each need their own entry.
        if (upperAscii(key) != "SERVER") {
            PXJ::String translated;
            if (validateKey(PXJ::String::fromUTF8(key), translated, PXJ::String::fromUTF8(value)) != 0) {
                TRC1(TRC1_ERROR, "ERROR - Invalid property [%s]", key.c_str());
                spec = failSpec(18, key.c_str());
                return 6;
            }
            std::string translatedKey = translated.toUTF8();
            if (upperAscii(key) == "KEY") {
                // The encryption key keeps its case and travels encrypted.
                PXJ::String plain = PXJ::String::fromUTF8(value), cipher;
                char message[16] = {};
                char *m = message;
                if (encryptString(plain, cipher, &m) != 0) {
                    spec = deploy::kInternalErrorSpec;
                    return 8;
                }
                entries.push_back({kSection, translatedKey, cipher.toUTF8()});
            } else {
                // Values other than the encryption key are stored in upper case, so
                // "PROTOCOL=ip.udp" is kept as IP.UDP.
                std::string upValue = PXJ::String::fromUTF8(value).toUpper().toUTF8();
                entries.push_back({kSection, translatedKey, upValue});
                int p = protocolRow(upValue);
                // On Windows the host key depends on the protocol, which may come after the host.
                // With SERVER=hub1 then PROTOCOL=IP.STUBE, the host was first stored as
                // IPTUBE_Host; row 1 now renames it to IPSTUBE_Host. In the same way BSERVER=hub2
                // then BPROTOCOL=SNA turns HSB_IPTUBE_Host into HSB_SNA_Netname.
                if (s.windowsNode && p >= 0 && i > 0 && entries.size() > 1) {
                    bool primary = oneOf(key, kPrimaryProtocolKeys, 4), backup = oneOf(key, kBackupProtocolKeys, 4);
                    const char *from = primary ? "IPTUBE_Host" : backup ? "HSB_IPTUBE_Host" : nullptr;
                    // The bound leaves out the last entry, which is the protocol just added. A
                    // null from, for a key that names no protocol, skips the loop.
                    for (size_t e = 0; from && e + 1 < entries.size(); ++e) {
                        if (entries[e].key != from) continue;
                        entries[e].key = primary ? serverWProperties[p] : bServerWProperties[p];
                        break;
                    }
                }
            }
            continue;
        }
        // A value without a colon is a bare host name. It is stored as typed, whereas a host taken
        // from an address by parseURL is upper-cased.
        if (value.find(':') == std::string::npos) {
            std::string hostKey = "HOSTNAME";
            if (s.windowsNode) {
                hostKey = serverWProperties[0];
                // This covers the opposite order, protocol before host: after PROTOCOL=SNA the
                // host goes under SNA_Netname. The first protocol entry decides, and an unknown
                // protocol there keeps IPTUBE_Host.
                for (const Entry &e : entries) {
                    if (!oneOf(e.key, kPrimaryProtocolKeys, 4)) continue;
                    int p = protocolRow(e.value);
                    if (p >= 0) hostKey = serverWProperties[p];
                    break;
                }
            }
            entries.push_back({kSection, hostKey, value});
            continue;
        }
        s.url = PXJ::String::fromUTF8(value);
        parseURL(s.url);
        std::string protocol = s.hostProtocol.toUTF8(), host = s.hostName.toUTF8(), port = s.hostPort.toUTF8();
        if (protocol.empty() && host.empty() && port.empty()) {
            TRC1(TRC1_ERROR, "ERROR - host not specified [%s]", value.c_str());
            spec = failSpec(18, "SERVER");
            return 6;
        }
        // parseURL stores only protocols found in the table, so -1 here means none is set. The
        // host then falls back to row 0, IPTUBE_Host, on Windows.
        int p = protocol.empty() ? -1 : protocolRow(protocol);
        if (p >= 0)
            entries.push_back({kSection, s.windowsNode ? "Protocol1" : "NETWORKPROTOCOL",
                               s.windowsNode ? protocol : lowerAscii(protocol)});
        if (!host.empty())
            entries.push_back({kSection, s.windowsNode ? serverWProperties[p >= 0 ? p : 0] : "HOSTNAME", host});
        if (!port.empty()) entries.push_back({kSection, s.windowsNode ? "IPTUBE_Port" : "IPTUBEPORTNUMBER", port});
    }
    return 0;
}

// On a failed check or encryption *request receives the message spec instead of a query and
// *sendRequest is not touched, so the caller must look at the return code before treating *request
// as something to send.
int setupStandardAgentConfigQuery(char **request, char *sendRequest) {
    TRC1_FUNCTION();
    State &s = state();
    std::string context, environment, spec;
    if (s.propertyGiven) {
        std::vector<Entry> entries;
        int rc = translateProperties(entries, spec);
        if (rc != 0) {
            deploy::writeSpec(request, spec);
            return rc;
        }
        PXJ::AgentConfig model;
        PXJ::InstanceConfig *instance = model.createInstance("");
        for (const Entry &e : entries) {
            // The section is created on first use and then found again, so all entries end up in
            // one PXJACONN section.
            PXJ::ConfigSection *section = instance->getSection(e.section, "");
            if (!section) section = instance->addSection(e.section);
            TRC1(TRC1_DETAIL, "added property [%s=%s] to config object", e.key.c_str(),
                 deploy::traceableValue(e.key, e.value).c_str());
            // The library keeps no entry without a name (BIND_TO_NIC on Windows has none).
            if (!section->writeEntry(e.key, e.value))
                TRC1(TRC1_ERROR, "the entry [%s] without a name is left out", deploy::traceableValue(e.key, e.value).c_str());
        }
        PXJ::ConfigWriter(true).writeStream(&model, context);
    }
    // The record may be null; node and product then become empty strings. allAgents takes
    // precedence over the record's product.
    DeployAgentInfo *record = m_currentAgentInfo;
    deploy::SqlStatement q;
    q.sql("SELECT GTRANSID, RETVAL, RETMSGID, RETMSGPARM FROM PXJ.PXJDPLY WHERE NODEID = ")
        .literal(record ? record->node : "")
        .sql(" AND PRODUCT = ")
        .literal(s.allAgents ? "ALL" : record ? record->product : "")
        .sql(" AND COMMAND = ")
        .literal("PROBELINKSET");
    // CONTEXT and CMDOPTIONS are added only when the user gave properties or environment settings,
    // so an absent part is left out of the query rather than sent empty.
    if (s.propertyGiven) q.sql(" AND CONTEXT = ").literal(context);
    if (s.environmentGiven) {
        PXJ::Array<PXJ::String> sections, keys, values;
        if (parseEnvOptions(s.environment.data(), static_cast<int>(s.environment.size()), sections, keys, values,
                            false) != 0) {
            TRC1(TRC1_ERROR, "ERROR - malformed parameter [%d]", static_cast<int>(keys.getSize()));
            deploy::writeSpec(request, "045E@S");
            return 6;
        }
        // Encryption has to come before setupEnvCDS, which renders these values into the stream
        // that goes into the query.
        if (encryptSecretSettings(keys, values) != 0) {
            deploy::writeSpec(request, deploy::kInternalErrorSpec);
            return 8;
        }
        PXJ::String stream;
        setupEnvCDS(sections, keys, values, stream);
        environment = stream.toUTF8();
        q.sql(" AND CMDOPTIONS = ").literal(environment);
    }
    // Set before the request is written, so it keeps this value even when writeRequest fails and 8
    // is returned; 'Y' is set only after a successful write.
    m_currentQueryType = kConnectionRequestSent;
    deploy::traceConfigText("connection request", q.raw());
    if (!deploy::writeRequest(request, q)) return 8;
    *sendRequest = 'Y';
    return 0;
}

} // namespace apl
