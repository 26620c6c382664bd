// The instance configuration file: where it lives, reading it, and replacing it atomically.
#include "pxj_stream_internal.h"

#include "ywn.h"
#include "ywn_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PXJ {
namespace {

// Finds, reads and replaces the one configuration file that belongs to a product and instance on
// this host. Reading builds the path, loads the whole file, parses it into a private list and
// hands the result to the AgentConfig only as the last step, so a failed read or parse leaves the
// model as it was. Writing goes the other way: it looks up the instance, forms its text in memory
// and passes it to ywn::replaceFile. A malformed file is also noted in a per-thread text that
// callers can fetch afterwards.
bool isSafeNamePart(const std::string &text) {
    // A slash would lead into another folder, and a NUL would cut the path short where it is
    // passed as a C string.
    return text.find('/') == std::string::npos && text.find('\0') == std::string::npos;
}

std::string shortHostName() {
    char buf[256 + 1] = {};
    // One byte less than the buffer is offered, so the zeroed last byte ends the name even if the
    // call fills the rest.
    if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
    std::string host(buf);
    // A host called alpha.site gives alpha; a name that begins with a dot becomes empty, which
    // getConfigFilePath refuses.
    size_t dot = host.find('.');
    if (dot != std::string::npos) host.resize(dot);
    return host;
}


} // namespace

bool getConfigFilePath(const std::string &productCode, const std::string &instanceName, std::string &path) {
    TRC1_FUNCTION();
    if (productCode.empty() || !isSafeNamePart(productCode)) {
        TRC1(TRC1_ERROR, "invalid product code \"%s\" for the instance configuration file", productCode.c_str());
        return false;
    }
    if (!isSafeNamePart(instanceName)) {
        TRC1(TRC1_ERROR, "invalid instance name \"%s\" for the instance configuration file", instanceName.c_str());
        return false;
    }
    const char *home = SVC1_GetEnv("BRENLOWHOME", nullptr);
    if (!home || !*home) {
        TRC1(TRC1_ERROR, "BRENLOWHOME is not set: cannot locate the configuration file of product %s",
             productCode.c_str());
        return false;
    }
    std::string host = shortHostName();
    if (host.empty()) {
        TRC1(TRC1_ERROR, "the host name is not known: %s", strerror(errno));
        return false;
    }
    // The checks are done, so path is changed only on success. With home /opt/b, host alpha,
    // product AB and instance one, it becomes /opt/b/config/alpha_AB_one.cfg; with an empty
    // instance name, /opt/b/config/alpha_AB.cfg.
    path = home;
    if (path.back() != '/') path += '/';
    path += "config/" + host + "_" + productCode;
    if (!instanceName.empty()) path += "_" + instanceName;
    path += ".cfg";
    return true;
}

namespace {
thread_local std::string lastMalformedText;
} // namespace

const std::string &ConfigParser::lastMalformed() { return lastMalformedText; }

bool ConfigParser::parseConfig(const std::string &productCode, const std::string &instanceName,
                               AgentConfig *agentConfig) {
    TRC1_FUNCTION();
    // Cleared before anything can fail, so a missing file does not show the fault of an earlier
    // call.
    lastMalformedText.clear();
    if (!agentConfig) {
        TRC1(TRC1_ERROR, "no configuration to read product %s into", productCode.c_str());
        return false;
    }
    std::string path;
    if (!getConfigFilePath(productCode, instanceName, path)) return false;
    std::string text;
    int err = 0;
    if (!detail::readWholeFile(path, text, err)) {
        TRC1(TRC1_ERROR, "cannot read configuration file %s: %s", path.c_str(), strerror(err));
        return false;
    }
    std::vector<std::unique_ptr<InstanceConfig>> instances;
    std::string error;
    if (!detail::readInstances(text, instances, error)) {
        TRC1(TRC1_ERROR, "malformed configuration file %s, %s", path.c_str(), error.c_str());
        lastMalformedText = path + " is malformed (" + error + ")";
        return false;
    }
    if (instances.size() > 1) {
        TRC1(TRC1_ERROR, "malformed configuration file %s: it holds %zu instances, not one", path.c_str(),
             instances.size());
        lastMalformedText = path + " is malformed (it holds " + std::to_string(instances.size()) + " instances, not one)";
        return false;
    }
    // The file is the named instance's whatever its text calls it; an empty file is an
    // instance without sections.
    std::unique_ptr<InstanceConfig> instance;
    if (instances.empty()) {
        instance = std::make_unique<InstanceConfig>(instanceName);
    } else {
        instance = std::move(instances[0]);
        if (instance->getName() != instanceName)
            TRC1(TRC1_STATE, "configuration file %s names instance \"%s\", read as \"%s\"", path.c_str(),
                 instance->getName().c_str(), instanceName.c_str());
        // Must come before replaceInstance, which picks the instance to replace by name.
        instance->setName(instanceName);
    }
    // Destroys the previous instance of this name, so pointers to it or its sections no longer
    // hold.
    agentConfig->replaceInstance(std::move(instance));
    TRC1(TRC1_DETAIL, "read configuration file %s", path.c_str());
    return true;
}

bool ConfigWriter::writeConfig(const AgentConfig *agentConfig, const std::string &productCode,
                               const std::string &instanceName) {
    TRC1_FUNCTION();
    // A null agentConfig and an unknown name take the same error path.
    const InstanceConfig *instance = agentConfig ? agentConfig->getInstance(instanceName) : nullptr;
    if (!instance) {
        TRC1(TRC1_ERROR, "no instance \"%s\" of product %s to write", instanceName.c_str(), productCode.c_str());
        return false;
    }
    std::string path;
    if (!getConfigFilePath(productCode, instanceName, path)) return false;

    // Only the one instance goes to its file.
    std::string text;
    detail::appendInstance(text, *instance);

    // Replaced whole (a crash or a full disk leaves either the old file or the new one). The
    // file holds the instance's (encrypted) secrets: owner only, unless the file that is
    // replaced was given other permissions.
    if (const int err = ywn::replaceFile(path, text, 0600, true)) {
        TRC1(TRC1_ERROR, "cannot write configuration file %s: %s", path.c_str(), strerror(err));
        return false;
    }
    TRC1(TRC1_DETAIL, "wrote configuration file %s", path.c_str());
    return true;
}

namespace detail {

// Reads until read() returns 0, as a short read does not mean the end. When opening fails text is
// untouched, but a later read error leaves the bytes read so far in it; err is set only on
// failure.
bool readWholeFile(const std::string &path, std::string &text, int &err) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return false;
    }
    text.clear();
    char buf[16384];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before close(), which may change errno.
            err = errno;
            close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

} // namespace detail
} // namespace PXJ
