/*
 * The entry of an MFX option plug-in: the host's services behind PropsHost, and the frame
 * every entry shares (one PropertyManager, the command's stages, the final message spec).
 */
#ifndef PROPS_ENTRY_H
#define PROPS_ENTRY_H

#include "dp_plugin.h"
#include "props_manager.h"

#include <functional>

/* PropsHost over the command-line host's helpers (libycx61). */
class YcxPropsHost : public PropsHost {
public:
    explicit YcxPropsHost(subcmd_soap_request_params *params) : params_(params) {}
    std::optional<std::string> displayMsg(const std::string &id, const std::vector<std::string> &parameters,
                                          const std::string &file, bool print, bool lineBreak) override;
    void printText(std::string_view text) override;
    int request(const std::string &sql, std::string &response) override;
    char prompt(const std::string &file, const std::string &id) override;
    bool loggedIn() override;
    int hubVersion(std::string &version, bool &given) override;

private:
    subcmd_soap_request_params *params_;
};

/* The frame of an entry: the manager over the host's arguments; when it is ready, stages;
 * then processed 'Y' and the final message spec in *request.  The manager's status. */
int propsRunCommand(int argc, char **argv, char **request, char *processed, subcmd_soap_request_params *params,
                    const std::function<void(PropertyManager &)> &stages);

#endif
