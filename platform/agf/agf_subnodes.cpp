// The framework's subnode calls, and the registry they fill.
#include "agf_subnodes.h"

#include "afx.h"
#include "agf_framework.h"
#include "agf_text.h"
#include "ywn.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

namespace agf {

namespace {

// Longest subnode name, in bytes without the terminating null. usableMsn checks the C callers'
// names against it and add checks it again, so a caller that goes straight to the registry meets
// the same bound.
constexpr size_t kMaxMsn = 32;
// Bounds the feature list of both register calls. The variadic call allows two texts more, since
// its count includes the affinity and its version.
constexpr int kMaxFeatures = 16;

// Looks at no more than 33 bytes, so an overlong name is refused without being read to its end: 32
// characters give n = 32 and pass, 33 or more give n = 33 and fail. Null and empty names fail too.
bool usableMsn(const char *msn) {
    if (!msn) return false;
    size_t n = strnlen(msn, kMaxMsn + 1);
    return n > 0 && n <= kMaxMsn;
}

} // namespace

SubnodeRegistry &SubnodeRegistry::instance() {
    static SubnodeRegistry &registry = *new SubnodeRegistry(); // outlives static destructors
    return registry;
}

// Keeps at most one entry per name, which setHost and remove rely on when they look for a single
// match. Only the name is checked here; the register calls check the other texts before they get
// this far.
bool SubnodeRegistry::add(Subnode subnode) {
    if (subnode.msn.empty() || subnode.msn.size() > kMaxMsn) return false;
    std::lock_guard<std::mutex> g(mutex_);
    for (Subnode &s : subnodes_) {
        if (s.msn != subnode.msn) continue;
        // The host texts move into the newcomer before it overwrites the entry. Without this,
        // registering a subnode again would blank what setHost stored, as the register calls leave
        // these fields empty.
        subnode.hostInformation = std::move(s.hostInformation);
        subnode.hostLocation = std::move(s.hostLocation);
        subnode.hostAddress = std::move(s.hostAddress);
        s = std::move(subnode);
        return true;
    }
    subnodes_.push_back(std::move(subnode));
    return true;
}

// Fills in an existing entry and never creates one, so a subnode has to be registered before its
// host data can be set.
bool SubnodeRegistry::setHost(std::string_view msn, const std::string &information,
                              const std::string &location, const std::string &address) {
    std::lock_guard<std::mutex> g(mutex_);
    for (Subnode &s : subnodes_) {
        if (s.msn != msn) continue;
        s.hostInformation = information;
        s.hostLocation = location;
        s.hostAddress = address;
        return true;
    }
    return false;
}

bool SubnodeRegistry::remove(std::string_view msn) {
    std::lock_guard<std::mutex> g(mutex_);
    return std::erase_if(subnodes_, [msn](const Subnode &s) { return s.msn == msn; }) > 0;
}

bool SubnodeRegistry::contains(std::string_view msn) {
    std::lock_guard<std::mutex> g(mutex_);
    return std::any_of(subnodes_.begin(), subnodes_.end(),
                       [msn](const Subnode &s) { return s.msn == msn; });
}

// Returns a copy, so that a caller can take its time over the entries, as the subnodes verb does
// while writing to a client, without holding up registrations.
std::vector<Subnode> SubnodeRegistry::list() {
    std::lock_guard<std::mutex> g(mutex_);
    return subnodes_;
}

void SubnodeRegistry::clear() {
    std::lock_guard<std::mutex> g(mutex_);
    subnodes_.clear();
}

} // namespace agf

using agf::Framework;
using agf::Subnode;
using agf::SubnodeRegistry;

extern "C" {

int AFX_Subnode_RegisterEx(const char *msn, const char *productCode, const char *version,
                           const char *affinity, int affinityVersion, int featureCount,
                           const char *const *features) {
    TRC1_FUNCTION();
    bool featuresUsable = featureCount >= 0 && featureCount <= agf::kMaxFeatures &&
                          (featureCount == 0 || features);
    std::string call = "AFX_Subnode_RegisterEx(" + agf::show(msn) + "," + agf::show(productCode) + "," +
                       agf::show(version) + "," + agf::show(affinity) + "," +
                       std::to_string(affinityVersion) + "," + std::to_string(featureCount);
    Subnode s;
    // The features are read only when the count is 0 to 16 and the array is there. The loop ends
    // at the first unusable text: with three features and a null second one, the recorded call
    // shows the first and "(null)" but not the third.
    for (int i = 0; featuresUsable && i < featureCount; ++i) {
        call += "," + agf::show(features[i]);
        if (!agf::usableText(features[i])) featuresUsable = false;
        else s.features.emplace_back(features[i]);
    }
    // Recorded before the arguments are judged, so refused calls show up as well.
    Framework::instance().recordCall(call + ")");
    // Product, version, affinity and features may be empty but not null or longer than kMaxText;
    // the subnode name must also not be empty. The checks have to come before the assignments
    // below, because a std::string cannot be made from a null pointer.
    if (!agf::usableMsn(msn) || !agf::usableText(productCode) || !agf::usableText(version) ||
        !agf::usableText(affinity) || !featuresUsable) {
        TRC1(TRC1_ERROR, "refused to register subnode %s", agf::show(msn).c_str());
        return AFX_SUBNODE_NOT_DONE;
    }
    s.msn = msn;
    s.product = productCode;
    s.version = version;
    s.affinity = affinity;
    s.affinityVersion = std::to_string(affinityVersion);
    // The result can be ignored: add refuses only a name that is empty or too long, and usableMsn
    // has ruled out both.
    SubnodeRegistry::instance().add(std::move(s));
    TRC1(TRC1_STATE, "registered subnode %s", msn);
    return AFX_SUBNODE_OK;
}

int AFX_Subnode_Register_nAff(const char *msn, const char *productCode, const char *version,
                              int count, ...) {
    TRC1_FUNCTION();
    std::string call = "AFX_Subnode_Register_nAff(" + agf::show(msn) + "," + agf::show(productCode) + "," +
                       agf::show(version) + "," + std::to_string(count);
    // The texts: the affinity, the affinity version, then the feature names.
    bool usable = count >= 2 && count <= agf::kMaxFeatures + 2;
    std::vector<std::string> texts;
    // The variable arguments are touched only when count is plausible, 2 to 18. The function
    // cannot tell how many were really passed, so the caller must pass exactly count arguments,
    // each a const char pointer.
    if (usable) {
        va_list ap;
        va_start(ap, count);
        // Goes on after an unusable text, so the recorded call shows every argument. texts then
        // holds fewer than count entries, which does no harm because the call is refused before
        // they are indexed.
        for (int i = 0; i < count; ++i) {
            const char *text = va_arg(ap, const char *);
            call += "," + agf::show(text);
            if (!agf::usableText(text)) usable = false;
            else texts.emplace_back(text);
        }
        va_end(ap);
    }
    Framework::instance().recordCall(call + ")");
    if (!usable || !agf::usableMsn(msn) || !agf::usableText(productCode) ||
        !agf::usableText(version)) {
        TRC1(TRC1_ERROR, "refused to register subnode %s", agf::show(msn).c_str());
        return AFX_SUBNODE_NOT_DONE;
    }
    Subnode s;
    s.msn = msn;
    s.product = productCode;
    s.version = version;
    // Every text was usable here, so texts has count entries, at least two. A count of 2 leaves
    // the features empty; a count of 5 gives three.
    s.affinity = texts[0];
    s.affinityVersion = texts[1];
    s.features.assign(texts.begin() + 2, texts.end());
    SubnodeRegistry::instance().add(std::move(s));
    TRC1(TRC1_STATE, "registered subnode %s", msn);
    return AFX_SUBNODE_OK;
}

int AFX_SubnodeRegisterHost(const char *msn, const char *hostInformation,
                            const char *hostLocation, const char *hostAddress) {
    TRC1_FUNCTION();
    Framework::instance().recordCall("AFX_SubnodeRegisterHost(" + agf::show(msn) + "," +
                                     agf::show(hostInformation) + "," + agf::show(hostLocation) + "," +
                                     agf::show(hostAddress) + ")");
    // setHost comes last in the chain because its arguments turn into strings, which needs the
    // null checks to have passed. It also makes the call fail for a subnode that is not
    // registered.
    if (!agf::usableMsn(msn) || !agf::usableText(hostInformation) ||
        !agf::usableText(hostLocation) || !agf::usableText(hostAddress) ||
        !SubnodeRegistry::instance().setHost(msn, hostInformation, hostLocation, hostAddress)) {
        TRC1(TRC1_ERROR, "refused host data for subnode %s", agf::show(msn).c_str());
        return AFX_SUBNODE_NOT_DONE;
    }
    return AFX_SUBNODE_OK;
}

int AFX_Subnode_SendRequest(void) {
    Framework::instance().recordCall("AFX_Subnode_SendRequest()");
    return AFX_SUBNODE_OK; // registrations take effect at once: nothing is left to send
}

int AFX_Subnode_Deregister(const char *msn) {
    TRC1_FUNCTION();
    Framework::instance().recordCall("AFX_Subnode_Deregister(" + agf::show(msn) + ")");
    // Only a name that could never have been registered is refused: null, empty or longer than 32
    // characters.
    if (!agf::usableMsn(msn)) return AFX_SUBNODE_NOT_DONE;
    // A subnode that was never registered (or is gone already) is deregistered too: the
    // agent retries a failed deregistration forever.
    if (SubnodeRegistry::instance().remove(msn)) TRC1(TRC1_STATE, "deregistered subnode %s", msn);
    return AFX_SUBNODE_OK;
}

} // extern "C"
