/*
 * The agent's two shared code sets: RETURN_CODE, the outcome of an application or action
 * (with ReturnCodeListElement, which translates an outside application's numeric return
 * code into an outcome and a message), and PERF_OBJECT_ERROR_CODE, the last error of a
 * query object, with its name table for trace lines.
 */
#ifndef AGENT_CORE_RETURNCODE_H
#define AGENT_CORE_RETURNCODE_H

#include <cstdint>
#include <memory>

#include "list.h"

// Outcome of an application or action; 0 is success.
enum RETURN_CODE : int32_t {
    SUCCESS = 0,
    // What a translation holds before its type text is read.
    UNMAPPED = 1,
    GENERAL_ERROR = 2,
    WARNING = 3,
    NOT_RUNNING = 4,
    DEPENDENT_NOT_RUNNING = 5,
    ALREADY_RUNNING = 6,
    PREREQ_NOT_RUNNING = 7,
    TIMED_OUT = 8,
    DOESNT_EXIST = 9,
    // Any type text the agent does not know.
    UNKNOWN_TYPE = 10,
    DEPENDENT_STILL_RUNNING = 11,
    INSUFFICIENT_USER_AUTHORITY = 12,
};

// One "rc" translation of a take-action, application-ping or socket-client definition;
// the definition keeps its translations in a chain.
class ReturnCodeListElement : public ListElement {
public:
    // rcText: the application's code as a decimal integer (leading sign and digits, 0 when
    // it does not start with a number); msgText: copied; typeText: the outcome's name,
    // compared without regard to case ("OK" and "SUCCESS" both give SUCCESS, an unknown
    // name UNKNOWN_TYPE).  A null text reads as an empty one.
    ReturnCodeListElement(const char *rcText, const char *msgText, const char *typeText);
    ~ReturnCodeListElement() override;

    ReturnCodeListElement(const ReturnCodeListElement &) = delete;
    ReturnCodeListElement &operator=(const ReturnCodeListElement &) = delete;

    int32_t getApplicationReturnCode() const { return applicationReturnCode_; }
    RETURN_CODE getMappedReturnCode() const { return mappedReturnCode_; }
    // Owned by the element; never null.
    const char *getMessage() const { return message_.get(); }

private:
    int32_t applicationReturnCode_ = 0;
    RETURN_CODE mappedReturnCode_ = UNMAPPED;
    std::unique_ptr<char[]> message_;
};

// The last error of a query object; 0 means no error.
enum PERF_OBJECT_ERROR_CODE : int32_t {
    OBJECT_ACTIVE = 0,
    GENERIC_ERROR = 1,
    OBJECT_NOT_FOUND = 2,
    COUNTER_NOT_FOUND = 3,
    NAMESPACE_ERROR = 4,
    OBJECT_CURRENTLY_UNAVAILABLE = 5,
    COM_LIBRARY_INIT_FAILURE = 6,
    SECURITY_INIT_FAILURE = 7,
    IWBEM_LOCATOR_FAILURE = 8,
    PROXY_SECURITY_FAILURE = 9,
    NO_INSTANCES_RETURNED = 10,
    ASSOCIATOR_QUERY_FAILED = 11,
    REFERENCE_QUERY_FAILED = 12,
    NO_RESPONSE_RECEIVED = 13,
    CANNOT_FIND_JOINED_QUERY = 14,
    CANNOT_FIND_JOIN_ATTRIBUTE_IN_QUERY_1_RESULTS = 15,
    CANNOT_FIND_JOIN_ATTRIBUTE_IN_QUERY_2_RESULTS = 16,
    QUERY_1_NOT_A_SINGLETON = 17,
    QUERY_2_NOT_A_SINGLETON = 18,
    NO_INSTANCES_RETURNED_IN_QUERY_1 = 19,
    NO_INSTANCES_RETURNED_IN_QUERY_2 = 20,
    CANNOT_FIND_ROLLUP_AG = 21,
    CANNOT_FIND_ROLLUP_ATTRIBUTE = 22,
    FILE_OFFLINE = 23,
    NO_HOSTNAME = 24,
    MISSING_LIBRARY = 25,
    ATTRIBUTE_COUNT_MISMATCH = 26,
    ATTRIBUTE_NAME_MISMATCH = 27,
    COMMON_DATA_PROVIDER_NOT_STARTED = 28,
    CALLBACK_REGISTRATION_ERROR = 29,
    MDL_LOAD_ERROR = 30,
    AUTHENTICATION_FAILED = 31,
    HOST_NAME_RESOLUTION_FAILED = 32,
    SUBNODE_UNAVAILABLE = 33,
    SUBNODE_NOT_FOUND_IN_CONFIG = 34,
    ATTRIBUTE_ERROR = 35,
    CLASSPATH_ERROR = 36,
    CONNECTION_FAILURE = 37,
    FILTER_SYNTAX_ERROR = 38,
    FILE_NAME_MISSING = 39,
    SQL_QUERY_ERROR = 40,
    SQL_FILTER_QUERY_ERROR = 41,
    SQL_DB_QUERY_ERROR = 42,
    SQL_DB_FILTER_QUERY_ERROR = 43,
    PORT_OPEN_FAILED = 44,
    ACCESS_DENIED = 45,
    TIMEOUT = 46,
    NOT_IMPLEMENTED = 47,
    REQUESTED_A_BAD_VALUE = 48,
    RESPONSE_TOO_BIG = 49,
    GENERAL_RESPONSE_ERROR = 50,
    SCRIPT_NONZERO_RETURN = 51,
    SCRIPT_NOT_FOUND = 52,
    SCRIPT_LAUNCH_ERROR = 53,
    CONF_FILE_DOES_NOT_EXIST = 54,
    CONF_FILE_ACCESS_DENIED = 55,
    INVALID_CONF_FILE = 56,
    NVQ_INITIALIZATION_FAILED = 57,
    CANNOT_OPEN_FORMAT_FILE = 58,
    FORMAT_FILE_SYNTAX_ERROR = 59,
    REMOTE_HOST_UNAVAILABLE = 60,
    EVENT_LOG_DOES_NOT_EXIST = 61,
    PING_FILE_DOES_NOT_EXIST = 62,
    NO_PING_DEVICE_FILES = 63,
    PING_DEVICE_LIST_FILE_MISSING = 64,
    SNMP_MISSING_PASSWORD = 65,
    DISABLED = 66,
    URLS_FILE_NOT_FOUND = 67,
    XML_PARSE_ERROR = 68,
    NOT_INITIALIZED = 69,
    ICMP_SOCKETS_FAILED = 70,
    DUPLICATE_CONF_FILE = 71,
};

// Number of PERF_OBJECT_ERROR_CODE values (0 .. PERF_OBJECT_ERROR_CODE_COUNT - 1).
inline constexpr int PERF_OBJECT_ERROR_CODE_COUNT = 72;

// The name of each code, indexed by the code; callers pass codes of the enumeration only.
extern const char *const PERF_OBJECT_ERROR_CODE_STRING[PERF_OBJECT_ERROR_CODE_COUNT];

#endif
