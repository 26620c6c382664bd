// The hub's database DIR/jqsrv.db: the node tables the clients query (TNODELST, TSYSVAR,
// INODESTS, TSYSINFO, the remote-command table CLACTRMT), the situation and collection groups
// (TGROUP, TGROUPI), their configuration pieces (TCONFPROPS) and distributions (TOBJACCL); the
// deployment groups in DIR/pxj.db (PXJ.TGROUP, TGROUPI, TDPLYBUNDL); each monitoring server's
// application properties (TAPPLPROPS) in a database of its own (hub_query.h); and the hub's users with salted scrypt
// hashes, their rights and their login tokens (kept as SHA-256 hashes), in jqsrv.db or in a
// users file that several hubs share.  Values are always bound, never placed into statement
// texts.
#pragma once

#include <sqlite3.h>

#include <mutex>
#include <string>
#include <vector>

namespace hub {

// The scrypt cost of users' password hashes: N = 2^14.  A user added at another cost (10 to 15;
// the tests use cheap hashes) keeps it in the salt: "n10$" before the random part.
constexpr int kScryptLog2N = 14;
// The rights a user can hold, as `user add --rights` takes them (comma-separated).
constexpr const char kKnownRights[] = "transfer, trace, command, admin";
// The first right of a comma-separated list that is not known ("" when all are; "(empty)"
// for an empty item).  An empty list is a user without rights.
std::string unknownRight(const std::string &rights);

// The version a fresh hub presents (QVXHUB_VERSION sets another): the newest one the
// commands ask the hub for.
inline constexpr char kHubVersion[] = "06.30.00";

// The product code of the hub and remote monitoring servers in INODESTS: the code the command
// plug-ins look servers up by (their DPLY_HUB_PRODUCT default).
inline constexpr char kHubProduct[] = "HS";

class HubDb {
public:
    // Opens (creating) DIR/jqsrv.db and its tables; ok() tells whether that worked.
    // usersFile: the users' and tokens' database; empty for DIR/jqsrv.db.
    explicit HubDb(const std::string &home, const std::string &usersFile = "");
    ~HubDb();
    HubDb(const HubDb &) = delete;
    HubDb &operator=(const HubDb &) = delete;

    bool ok() const { return db_ != nullptr; }
    const std::string &error() const { return error_; }

    // The hub's own rows: its TNODELST entries and XFR_HUBREX_SECURE (kept when a seed set it).
    bool ownRows(const std::string &hubName, const std::string &affinities);
    // The hub's own node status (online, its own thru node, at version, "VV.RR.MM") and its
    // TSYSINFO "System Type" (the system's name and release), unless a seed gave them: the
    // clients look the server of an agent up there.  Its product is kHubProduct; a row an
    // older hub wrote with the product "HUB" is set to it.
    bool ownStatus(const std::string &hubName, const std::string &affinities, const std::string &version = kHubVersion);
    // Runs the statements of a seed file (DIR/pxj.db attached as PXJ).
    bool seed(const std::string &file);
    // Runs the statements of a seed file on a monitoring server's application-property
    // database ("" the hub's).
    bool seedServer(const std::string &server, const std::string &file);

    // Adds or replaces a user: a fresh salt, the scrypt hash of password at cost 2^log2n
    // (kScryptLog2N, or 10 to 15), rights as given ("transfer,trace").  An empty password or
    // a right that is not one of kKnownRights is refused (error() names it).
    bool addUser(const std::string &name, const std::string &password, const std::string &rights,
                 int log2n = kScryptLog2N);
    // True when the user exists and the password hashes to the stored hash, or the password is
    // a live token of that user.
    bool checkLogin(const std::string &name, const std::string &password);
    // True when the user exists and the password hashes to the stored hash.
    bool checkPassword(const std::string &name, const std::string &password);
    // A new token of the user, live until *expires (seconds since the epoch); "" on failure.
    // Only its hash is kept; expired tokens are dropped.
    std::string issueToken(const std::string &name, long ttlSeconds, long long *expires);
    // The user whose live token this is; "" for none.
    std::string tokenUser(const std::string &token);
    const std::string &file() const { return file_; }
    // True when the user holds the right.
    bool hasRight(const std::string &name, const std::string &right);

    std::string sysvar(const std::string &name);
    // A registered node: online with its thru node, product, version and affinities.
    void nodeOnline(const std::string &node, const std::string &thru, const std::string &product,
                    const std::string &version, const std::string &affinities);
    // Nodes that registered and are gone: offline, unless another thru node has them now.
    // At the hub's start: every node reporting through it is offline until it registers with
    // this run of the hub (its predecessor's view of them is stale).
    bool nodesOfflineAtStart(const std::string &thru);
    void nodesOffline(const std::vector<std::string> &gone, const std::string &thru);

private:
    bool exec(sqlite3 *db, const std::string &sql);
    // The statement sql of db, prepared at its first use and kept (the look-ups every relayed
    // call makes); null when it does not prepare.  mutex_ is held.
    sqlite3_stmt *kept(sqlite3 *db, const char *sql);
    struct Kept {
        sqlite3 *db;
        const char *sql; // a literal: compared by address
        sqlite3_stmt *stmt;
    };
    std::vector<Kept> kept_;
    sqlite3 *db_ = nullptr;
    sqlite3 *users_ = nullptr; // the users' database (a connection of its own)
    std::string home_;
    std::string file_;
    std::string error_;
    std::mutex mutex_;
};

// scrypt of password with salt (N 2^log2n, r 8, p 1), 32 bytes as hexadecimal; "" for a cost
// outside 10 to 15.
std::string scryptHex(const std::string &password, const std::string &salt, int log2n = kScryptLog2N);
// The hexadecimal SHA-256 of text.
std::string sha256Hex(const std::string &text);
// Base64url without padding.
std::string base64url(const unsigned char *p, size_t n);

} // namespace hub
