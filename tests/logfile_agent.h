// An agent with log-file groups for the end-to-end tests: the description is written for each
// test (one group per case, each over its own files), with Performance_Object_Status and the
// two log-file status groups; helpers read its rows and events and write the watched files
// as a program logging by name would.
#ifndef TESTS_LOGFILE_AGENT_H
#define TESTS_LOGFILE_AGENT_H

#include "process_helper.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <csignal>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

inline std::string xmlEscape(const std::string &text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

inline std::string shellQuote(const std::string &text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline std::vector<std::string> splitLines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Appends the bytes to the file by name (opened, written, closed), creating it as needed.
inline void appendToFile(const std::string &path, const std::string &bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return;
    }
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) ADD_FAILURE() << "write " << path;
    close(fd);
}

// The "//SOURCE FILE" line of a plain file tailed from its end, polled every second.
// restart is "" or "RESTARTFROMTOP" (then the file is read from its start); extra options
// go before the poll interval.
inline std::string sourceLine(const std::string &path, const std::string &restart = "", const std::string &extra = "") {
    return "//SOURCE FILE '" + path + "' TAIL" + restart + " EraseRestart=Y" + extra +
           " CompareByAllMatches FileMonitorFrequency=1\n";
}

// One attribute line with a single filter: name, regex, template.
inline std::string attributeLine(const std::string &name, const std::string &regex, const std::string &templ,
                                 const std::string &kind = "MatchRegEx") {
    return name + " Z 256 +FILTER={" + kind + "(0," + regex + "),REPLACEFIRST(" + templ + ")}\n";
}

// A metafile: the application line, the table line (group name), the sources, the attributes.
inline std::string logMetafile(const std::string &table, const std::string &sources, const std::string &attributes,
                               int maximumAttributeSize = 4096) {
    return "//APPL ZRB\n//NAME " + table + " E MaximumAttributeSize=" + std::to_string(maximumAttributeSize) + "\n" +
           sources + "//ATTRIBUTES NEWLINE\n" + attributes;
}

// One log_monitor group: its rows carry Log_Source and Log_Name, then one text column per
// attribute (the metafile's attribute lines of the same names, in order).
struct LogGroup {
    LogGroup(std::string name_, std::string table_, bool pure_, std::string metafile_,
             std::vector<std::string> attributes_ = {"Msg"}, std::string app_ = "ZRB", std::string subnodeType_ = "")
        : name(std::move(name_)), table(std::move(table_)), pure(pure_), metafile(std::move(metafile_)),
          attributes(std::move(attributes_)), app(std::move(app_)), subnodeType(std::move(subnodeType_)) {}
    std::string name;  // attribute group name
    std::string table; // its table (K07...)
    bool pure = true;
    std::string metafile;
    std::vector<std::string> attributes = {"Msg"};
    std::string app = "ZRB";
    std::string subnodeType; // a group of this subnode type: its copies watch their subnode's files
};

// The description: Performance_Object_Status, Log_File_Status, Log_File_RegEx_Statistics and
// the groups; with a subnode type, also the configuration discovery group of that type.
inline std::string logAgentDescription(const std::vector<LogGroup> &groups, const std::string &subnodeType = "") {
    std::ostringstream x;
    // "NAME:TYPE:SIZE" as an attr element.
    auto writeAttribute = [&x](const std::string &spec) {
        const size_t c1 = spec.find(':'), c2 = spec.rfind(':');
        x << "      <attr name=\"" << spec.substr(0, c1) << "\" type=\"" << spec.substr(c1 + 1, c2 - c1 - 1)
          << "\" size=\"" << spec.substr(c2 + 1) << "\"/>\n";
    };
    x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<agent>\n";
    if (!subnodeType.empty()) x << "  <repeatable_section name=\"" << subnodeType << "\"/>\n";
    x << "  <appl name=\"K07\" nodeType=\"K07\" hostName=\"\" hostType=\"\" affinity=\"%K07.DYNAMIC\" "
         "agentVersion=\"01.00.00\" version=\"01.00.00\" service=\"K07Agent\" internalAgentVersion=\"1\"/>\n"
         "  <metadata>\n"
         "    <ag name=\"Performance_Object_Status\" table=\"K07POBJST\">\n";
    for (const char *a : {"Timestamp:1:16", "ATTRGRP:1:64", "OBJNAME:1:64", "OBJTYPE:0:4", "OBJSTTS:0:4", "ERRCODE:0:4",
                          "COLSTRT:1:16", "COLFINI:1:16", "COLDURA:0:4", "COLAVGD:0:4", "REFRINT:0:4", "NUMCOLL:0:4",
                          "CACHEHT:0:4", "CACHEMS:0:4", "CACHPCT:0:4", "INTSKIP:0:4"}) {
        writeAttribute(a);
    }
    x << "    </ag>\n    <ag name=\"Log_File_Status\" table=\"K07LFSTAT\">\n"
         "      <attr name=\"Timestamp\" type=\"1\" size=\"16\"/>\n";
    for (const char *a : {"TBLNAME:1:16", "FILNAME:1:256", "REPATRN:1:256", "FILTYPE:0:4", "FILSTAT:0:4",
                          "RECMTCH:0:4", "RECUNMT:0:4", "RECPROC:0:4", "OFFSET:7:8", "FILSIZE:7:8", "LASTMOD:1:16",
                          "CODEPG:1:32", "REMHOST:1:256"}) {
        writeAttribute(a);
    }
    x << "    </ag>\n    <ag name=\"Log_File_RegEx_Statistics\" table=\"K07LFREGX\">\n"
         "      <attr name=\"Timestamp\" type=\"1\" size=\"16\"/>\n";
    for (const char *a : {"TBLNAME:1:63", "ATRNAME:1:63", "FLTRNUM:0:4", "CPUTAVG:0:4", "CPUTIME:7:8", "CPUTMAX:0:4",
                          "CPUTMIN:0:4", "COUNT:7:8", "COUNTMA:7:8", "COUNTUN:7:8", "REGXPAT:1:512", "LASTMAT:1:16",
                          "LASTUMA:1:16", "RSTTYPE:0:4"}) {
        writeAttribute(a);
    }
    x << "    </ag>\n";
    if (!subnodeType.empty())
        x << "    <ag name=\"Config_Discovery\" table=\"K07CFGD\" discovery_attribute_group=\"true\">\n"
             "      <attr name=\"Timestamp\" type=\"1\" size=\"16\"/><attr name=\"Subnode_Key\" type=\"1\" size=\"64\"/>\n"
             "      <attr name=\"Subnode_Type\" type=\"1\" size=\"8\"/><attr name=\"Subnode_Affinity\" type=\"1\" "
             "size=\"32\"/>\n"
             "      <attr name=\"Subnode_Version\" type=\"1\" size=\"16\"/><attr name=\"Subnode_Status\" type=\"1\" "
             "size=\"8\"/>\n"
             "      <attr name=\"Subnode_MSN\" type=\"1\" size=\"32\"/>\n    </ag>\n";
    for (const LogGroup &g : groups) {
        x << "    <ag name=\"" << g.name << "\" table=\"" << g.table << "\"" << (g.pure ? " pure=\"true\"" : "")
          << (g.subnodeType.empty() ? "" : " subnode_type=\"" + g.subnodeType + "\"") << ">\n"
          << "      <attr name=\"Timestamp\" type=\"1\" size=\"16\"/>\n"
             "      <attr name=\"Log_Source\" type=\"1\" size=\"256\"/>\n"
             "      <attr name=\"Log_Name\" type=\"1\" size=\"256\"/>\n";
        for (const std::string &a : g.attributes) x << "      <attr name=\"" << a << "\" type=\"1\" size=\"256\"/>\n";
        x << "    </ag>\n";
    }
    x << "  </metadata>\n";
    if (!subnodeType.empty())
        x << "  <config_discovery app=\"K07\" ag=\"Config_Discovery\" subnode_type=\"" << subnodeType
          << "\" subnode_affinity_value=\"%K07.DYNAMIC\">\n"
             "    <metric name=\"Subnode_Key\" type=\"STRING_DATA\" visible=\"true\"/>\n"
             "    <metric name=\"Subnode_Type\" type=\"STRING_DATA\" visible=\"true\"/>\n"
             "    <metric name=\"Subnode_Affinity\" type=\"STRING_DATA\" visible=\"true\"/>\n"
             "    <metric name=\"Subnode_Version\" type=\"STRING_DATA\" visible=\"true\"/>\n"
             "    <metric name=\"Subnode_Status\" type=\"STRING_DATA\" visible=\"true\"/>\n"
             "    <metric name=\"Subnode_MSN\" type=\"STRING_DATA\" visible=\"true\"/>\n"
             "  </config_discovery>\n";
    for (const LogGroup &g : groups) {
        x << "  <log_monitor app=\"" << g.app << "\" ag=\"" << g.name
          << "\" sourceMapAttr=\"Log_Source\" sourceDescMapAttr=\"Log_Name\">\n"
          << "    <mdl_stream>\n" << xmlEscape(g.metafile) << "    </mdl_stream>\n"
          << "    <metric name=\"Log_Source\" type=\"STRING_DATA\" size=\"256\" visible=\"true\"/>\n"
             "    <metric name=\"Log_Name\" type=\"STRING_DATA\" size=\"256\" visible=\"true\"/>\n";
        for (const std::string &a : g.attributes)
            x << "    <metric name=\"" << a << "\" metricName=\"" << a
              << "\" type=\"STRING_DATA\" size=\"256\" visible=\"true\"/>\n";
        x << "  </log_monitor>\n";
    }
    x << "</agent>\n";
    return x.str();
}

// An event request left running on a table: its rows as they come.
class EventWatch {
public:
    EventWatch(const std::string &control, const std::string &dir, const std::string &table)
        : process_({binDir() + "/agfctl", "events", table, "--count", "100000", "--timeout", "300"},
                   {{"AGF_CONTROL", control}}, dir) {
        // The header line comes once the request is open.
        open_ = eventually(20, [&] { return !process_.out().empty(); });
    }
    bool open() const { return open_; }
    std::vector<Row> rows() const { return parseRows(process_.out(), true); }
    // One column of every row so far.
    std::vector<std::string> column(const std::string &name) const {
        std::vector<std::string> out;
        for (const Row &r : rows()) out.push_back(r.count(name) ? r.at(name) : "");
        return out;
    }
    std::string err() const { return process_.err(); }

private:
    mutable Process process_;
    bool open_ = false;
};

// A running agent over a description of log groups in dir (its trace in dir/trace.log); with
// a launcher, started through it ("setpriv ... --").  The refresh, cache and collection
// intervals are a second unless userDefaults: then the agent runs with the ones a user gets.
class LogAgent {
public:
    LogAgent(const std::string &dir, const std::string &description,
             std::map<std::string, std::string> extra = {}, const std::string &launcher = "",
             bool userDefaults = false)
        : dir_(dir), control_(dir + "/agf.sock") {
        writeFile(dir + "/agent.xml", description);
        if (!userDefaults)
            extra.insert({{"VEV_DP_REFRESH_INTERVAL", "1"},
                          {"VEV_DP_CACHE_TTL", "1"},
                          {"VEV_DP_GARBAGE_COLLECTION_INTERVAL", "1"},
                          {"VEV_DISCOVERY_ATTRIBUTE_GROUP_UPDATE_INTERVAL", "1"}});
        const std::string instance = extra.count("ZRB_INSTANCE_NAME") ? extra["ZRB_INSTANCE_NAME"] : "logs";
        process_ = std::make_unique<Process>(
            std::vector<std::string>{"/bin/sh", "-c", "exec " + launcher + " " + binDir() + "/cdpagent host_" + instance},
            agentEnv(dir, instance, dir + "/agent.xml", extra), dir);
        started_ = agentAnswers(control_);
    }
    ~LogAgent() {
        process_->signal(SIGTERM);
        const Exit e = process_->wait(30);
        EXPECT_TRUE(e.exited && e.status == 0) << "the agent ended badly: " << process_->err();
    }
    bool started() const { return started_; }
    const std::string &dir() const { return dir_; }
    const std::string &control() const { return control_; }
    Process &process() { return *process_; }
    Result ctl(const std::vector<std::string> &args) const { return agfctl(control_, args); }
    std::vector<Row> sample(const std::string &table, const std::string &subnode = "") const {
        std::vector<std::string> args = {"sample", table};
        if (!subnode.empty()) args.insert(args.end(), {"--subnode", subnode});
        return parseRows(ctl(args).out);
    }
    // The group's row of Performance_Object_Status (empty when none).
    Row objectStatus(const std::string &group) const {
        for (Row &r : sample("K07POBJST"))
            if (r["ATTRGRP"] == group) return r;
        return {};
    }
    std::string errorCode(const std::string &group) const { return objectStatus(group)["ERRCODE"]; }
    bool waitForCode(const std::string &group, const std::string &code, double seconds = 15) const {
        return eventually(seconds, [&] { return errorCode(group) == code; });
    }
    // The Log_File_Status row of a file (empty when none).
    Row fileStatus(const std::string &path) const {
        for (Row &r : sample("K07LFSTAT"))
            if (r["FILNAME"] == path) return r;
        return {};
    }
    std::string trace() const { return readFile(dir_ + "/trace.log"); }

private:
    std::string dir_, control_;
    std::unique_ptr<Process> process_;
    bool started_ = false;
};

// Log_File_Status's time stamp of a time: CYYMMDDhhmmss in local time, then milliseconds.
inline std::string statusTimeStamp(time_t when) {
    tm local{};
    localtime_r(&when, &local);
    char text[32];
    strftime(text, sizeof text, "%y%m%d%H%M%S", &local);
    return std::string(local.tm_year >= 100 ? "1" : "0") + text + "000";
}

} // namespace e2e

#endif
