// The subnodes the agent registered through the AFX_Subnode_ calls, for the subnodes verb
// and for requests that target a subnode.
#ifndef AGF_SUBNODES_H
#define AGF_SUBNODES_H

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace agf {

struct Subnode {
    std::string msn; // managed-system name, 1 to 32 characters
    std::string product;
    std::string version;
    std::string affinity;
    std::string affinityVersion;
    std::vector<std::string> features;
    std::string hostInformation; // the three host texts: empty until registered
    std::string hostLocation;
    std::string hostAddress;
};

class SubnodeRegistry {
public:
    static SubnodeRegistry &instance();

    // A new subnode goes last; registering a known one again replaces what it registered
    // (its host data stay).  False for a name or text the registry does not take.
    bool add(Subnode subnode);
    // False when the subnode is not registered.
    bool setHost(std::string_view msn, const std::string &information,
                 const std::string &location, const std::string &address);
    // Whether the subnode was registered (and is no longer).
    bool remove(std::string_view msn);
    bool contains(std::string_view msn);
    std::vector<Subnode> list();
    // At the end of a run of the main loop.
    void clear();

private:
    SubnodeRegistry() = default;

    std::mutex mutex_;
    std::vector<Subnode> subnodes_;
};

} // namespace agf

#endif // AGF_SUBNODES_H
