/*
 * The host services the option framework calls, behind an interface the option plug-ins fill
 * with the command-line host's helpers (displayMsg, standard output), so that the framework
 * is tested in process without the host.
 */
#ifndef PROPS_HOST_H
#define PROPS_HOST_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class PropsHost {
public:
    virtual ~PropsHost() = default;
    /* The host's displayMsg: the text of message id of the catalogue file with the
     * parameters, printed (the line ended when lineBreak) when print; nullopt when the host
     * gives no text. */
    virtual std::optional<std::string> displayMsg(const std::string &id, const std::vector<std::string> &parameters,
                                                  const std::string &file, bool print, bool lineBreak) = 0;
    /* Writes text to standard output as it stands. */
    virtual void printText(std::string_view text) = 0;

    /* The host's issueSoapRequest: 0 with the hub's answer, else the failure's status (the
     * answer then empty).  No host: 4. */
    virtual int request(const std::string &, std::string &) { return 4; }
    /* The host's getUserReq: shows message id of file and reads the first character of the
     * answer (0 for none). */
    virtual char prompt(const std::string &, const std::string &) { return 0; }
    /* The host's getUserAuthorization. */
    virtual bool loggedIn() { return false; }
    /* The host's getHubrexVersion: 0 with the version (given false when the hub has none),
     * or 4, 7, 8. */
    virtual int hubVersion(std::string &, bool &given) {
        given = false;
        return 4;
    }
};

#endif
