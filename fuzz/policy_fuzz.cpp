// Feeds arbitrary bytes to the authorization policy reader, a fresh profile per input.  Where
// the reader accepts the text, the writer's text must read back to the same units, and
// written again it must be the same text.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "gsv_aagp.h"
#include "gsv_aagpxml.h"

namespace {

[[noreturn]] void broken(const char *what, const std::string &detail) {
    fprintf(stderr, "policy_fuzz: %s\n%s\n", what, detail.c_str());
    abort();
}

std::unique_ptr<AccessAuthorizationGroupProfile> freshProfile() {
    auto p = std::make_unique<AccessAuthorizationGroupProfile>(nullptr);
    p->clearAADB();
    p->resetDefaultUser();
    return p;
}

int readInto(AccessAuthorizationGroupProfile &p, const char *text, size_t size) {
    auto req = std::make_unique<GSV_XMLreq_t>();
    memset(req.get(), 0, sizeof(GSV_XMLreq_t));
    req->xmlText = text;
    req->xmlLength = static_cast<int>(size);
    req->requester = GSV_AAGP_OWN_LOAD;
    req->profile = &p;
    return GSV_AccessAuthorizationGroupPolicyProcessor(req.get());
}

// Units with the default user as "default", without the categories' defining group, and
// without categories that grant no service (the writer leaves them out: they decide nothing).
std::vector<std::string> comparable(AccessAuthorizationGroupProfile &p) {
    std::vector<std::string> units;
    char *id = nullptr;
    std::string defaultId = p.getDefaultUser(&id) > 0 ? id : "";
    std::string pendingCategory, categoryKey;
    p.walkUnits([&](const AAGP_Unit_t &u) {
        if (!pendingCategory.empty() && u.type == AAGP_SERVICE && std::string(u.key).rfind(categoryKey + "#", 0) == 0)
            units.push_back(pendingCategory);
        pendingCategory.clear();
        if (u.type == AAGP_CATEGORY) {
            pendingCategory = "3|" + std::string(u.key) + "|" + u.name + "|*";
            categoryKey = u.key;
            return;
        }
        std::string name = u.name;
        if (u.type == AAGP_USER && name == defaultId) name = "default";
        units.push_back(std::to_string(u.type) + "|" + (u.type == AAGP_USER ? "#" + name : std::string(u.key)) + "|" +
                        name + "|" + (u.type == AAGP_CATEGORY ? "*" : u.detail ? u.detail : "-"));
    });
    return units;
}

std::string joined(const std::vector<std::string> &v) {
    std::string s;
    for (const std::string &x : v) s += x + "\n";
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16) return 0;
    auto p = freshProfile();
    if (readInto(*p, reinterpret_cast<const char *>(data), size) != 0) return 0;
    char *text = nullptr;
    int length = 0;
    if (p->outputAADB(&text, &length) != 1000) broken("the writer failed", "");
    std::string written(text, static_cast<size_t>(length));
    free(text);
    auto q = freshProfile();
    if (readInto(*q, written.data(), written.size()) != 0) broken("the written text does not read", written);
    if (comparable(*p) != comparable(*q))
        broken("the written text reads back to other units", written + "\n--\n" + joined(comparable(*p)) + "--\n" +
                                                                 joined(comparable(*q)));
    if (q->outputAADB(&text, &length) != 1000) broken("the writer failed on what it wrote", written);
    std::string again(text, static_cast<size_t>(length));
    free(text);
    if (again != written) broken("the text written twice differs", written + "\n--\n" + again);
    return 0;
}
