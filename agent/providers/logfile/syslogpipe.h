/*
 * The syslog pipe of a log monitor on the .conf road.
 *
 * With AutoInitSyslog on, RWGConfig::setupSyslogPipe (called by the RWGConfig constructor)
 * makes a FIFO for the monitor under /tmp/.vantrel/, appends a marked forwarding block to the
 * system's syslog daemon configuration so that the daemon copies every message into it, and
 * has the daemon take the block up; the metafile then names the FIFO as one more source.
 * Neither the FIFO nor the block is ever removed: a later set-up for the same FIFO finds its
 * path in the file and changes nothing.
 *
 * Accepted as they are found: the pipe folder and the FIFO only when lstat shows a directory
 * or FIFO of the agent's own user without group or other access (anyone else could read every
 * system message, forge events, or point the daemon at another file), and pipe-name parts only
 * when none holds a character that the daemon's file or the metafile reads as syntax.
 *
 * The daemon: syslogd and syslog-ng reread their file on SIGHUP; syslog-ng first checks the
 * extended file (--syntax-only) where it is installed, and a refused file gets its original
 * text back.  rsyslogd rereads its file only when restarted, and a daemon without a pid file
 * cannot be reached: the error trace then says it must be restarted.  Only a process whose
 * program is the daemon that reads the changed file is signalled (a stale pid file names
 * another process).
 */
#ifndef AGENT_PROVIDERS_LOGFILE_SYSLOGPIPE_H
#define AGENT_PROVIDERS_LOGFILE_SYSLOGPIPE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

// The daemons with a line-oriented selector file (syslogd, rsyslogd), and syslog-ng.
enum class SyslogDaemonKind { Selector, SyslogNg };

// The selector files, tried in this order.
extern const char *const syslogConfFiles[2];
// Used only when none of syslogConfFiles exists.
extern const char kSyslogNgConfFile[];
// The files that may hold the daemon's process id, tried in this order.
extern const char *const syslogPidFiles[4];
// The folder of every syslog pipe, mode 0700.
extern const char kSyslogPipeDir[];
extern const char kSyslogPipeStartMarker[];
extern const char kSyslogPipeEndMarker[];

// The first of syslogConfFiles whose status can be read (left in *status), or null.
const char *findSyslogConf(struct stat *status);

// False when the text holds "/", white space, a control character, "|", ";", a quotation
// mark or a backslash: the pipe's path goes into the daemon's file and into the metafile.
bool syslogPipeNamePartIsSafe(std::string_view part);

// The FIFO's file name: application_instance_[subnodeType_subnodeKey_]group.pipe.
std::string syslogPipeFileName(std::string_view application, std::string_view instance, const char *subnodeType,
                               const char *subnodeKey, std::string_view group);

// The name of the first source a syslog-ng configuration text defines at its top level, as
// written (a quoted name keeps its quotation marks); empty when it defines none.
std::string syslogNgFirstSource(std::string_view text);

// The lines between the markers.  source is used in syslog-ng mode only.
std::string syslogPipeBlock(SyslogDaemonKind kind, const std::string &pipePath, const std::string &source);

// The file name of the program a process runs (/proc/<pid>/exe), or empty when it cannot be
// read (no such process).
std::string syslogProcessProgram(pid_t pid);

enum class SyslogNgCheck { Accepted, Refused, NotInstalled };
// Has syslog-ng check the file (--syntax-only); output receives what it printed.
SyslogNgCheck checkSyslogNgConf(const char *file, std::string &output);

#endif
