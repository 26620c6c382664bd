// The host's services for the option framework, and the frame of the eleven entries.
#include "props_entry.h"

#include "dp_spec.h"
#include "ywn.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

std::optional<std::string> YcxPropsHost::displayMsg(const std::string &id, const std::vector<std::string> &parameters,
                                                    const std::string &file, bool print, bool lineBreak) {
    std::vector<char *> p;
    // The array only borrows the strings' buffers, which stay valid because parameters outlives
    // the call.
    for (const std::string &v : parameters) p.push_back(const_cast<char *>(v.c_str()));
    char *text = ::displayMsg(id.c_str(), p.empty() ? nullptr : p.data(), file.c_str(), print ? 1 : 0,
                              static_cast<int>(p.size()), lineBreak ? 1 : 0);
    if (!text) return std::nullopt;
    std::string out(text);
    // The message text is released with delete[], but the answer in request with free; the two
    // must not be swapped.
    delete[] text;
    return out;
}

void YcxPropsHost::printText(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

int YcxPropsHost::request(const std::string &sql, std::string &response) {
    char *answer = nullptr;
    int status = 0;
    int result = issueSoapRequest(params_, sql.c_str(), 0, &answer, &status);
    // A null answer becomes an empty response, so callers judge success by the returned result.
    // The separate status value is not passed on.
    response = answer ? answer : "";
    std::free(answer);
    return result;
}

char YcxPropsHost::prompt(const std::string &file, const std::string &id) {
    return getUserReq(nullptr, file.c_str(), id.c_str());
}

bool YcxPropsHost::loggedIn() { return getUserAuthorization() != 0; }

int YcxPropsHost::hubVersion(std::string &version, bool &given) {
    char *text = nullptr;
    int status = getHubrexVersion(params_, nullptr, nullptr, &text, 1);
    // given keeps a missing version apart from an empty one, since both leave version empty.
    given = text != nullptr;
    version = text ? text : "";
    delete[] text;
    return status;
}

int propsRunCommand(int argc, char **argv, char **request, char *processed, subcmd_soap_request_params *params,
                    const std::function<void(PropertyManager &)> &stages) {
    TRC1_FUNCTION();
    std::vector<std::string> args;
    // A null argument becomes an empty string, so later arguments keep their positions.
    for (int i = 0; i < argc && argv; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    YcxPropsHost host(params);
    PropertyManager manager(host, args);
    // The stages are skipped if the manager rejected the arguments, but the processed flag, the
    // message and the status are still handed back to the caller.
    if (manager.statusOK()) stages(manager);
    if (processed) *processed = 'Y';
    deploy::clearBuffer(request);
    deploy::writeSpec(request, manager.getStatusMessage(deploy::kRequestBufferSize));
    return manager.status();
}
