/*
 * Checks how a configured return code entry, given as three texts, turns into a number, a message
 * and a RETURN_CODE, and how such entries link into a list. Texts that cannot be read lead to
 * defined fallback values: 0 for the number, an empty message and UNKNOWN_TYPE for the type. The
 * last test is separate from these and compares the table of error code names with the enumerators
 * that index it.
 */
#include "returncode.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>

namespace {

// The whole text has to match, with only upper and lower case ignored. "OK " with its trailing
// blank is therefore unknown, as are the empty and the null text. Both "OK" and "Success" mean
// SUCCESS.
TEST(ReturnCodeTest, TypeTextsMapWithoutRegardToCase) {
    struct Case {
        const char *type;
        RETURN_CODE expected;
    };
    const Case cases[] = {
        {"OK", SUCCESS},
        {"ok", SUCCESS},
        {"Success", SUCCESS},
        {"SUCCESS", SUCCESS},
        {"GENERAL_ERROR", GENERAL_ERROR},
        {"warning", WARNING},
        {"NOT_RUNNING", NOT_RUNNING},
        {"Dependent_Not_Running", DEPENDENT_NOT_RUNNING},
        {"ALREADY_RUNNING", ALREADY_RUNNING},
        {"PREREQ_NOT_RUNNING", PREREQ_NOT_RUNNING},
        {"timed_out", TIMED_OUT},
        {"DOESNT_EXIST", DOESNT_EXIST},
        {"DEPENDENT_STILL_RUNNING", DEPENDENT_STILL_RUNNING},
        {"INSUFFICIENT_USER_AUTHORITY", INSUFFICIENT_USER_AUTHORITY},
        {"FAILED", UNKNOWN_TYPE},
        {"UNMAPPED", UNKNOWN_TYPE},
        {"OK ", UNKNOWN_TYPE},
        {"", UNKNOWN_TYPE},
        {nullptr, UNKNOWN_TYPE},
    };
    for (const Case &c : cases) {
        ReturnCodeListElement element("0", "m", c.type);
        EXPECT_EQ(element.getMappedReturnCode(), c.expected) << (c.type ? c.type : "(null)");
    }
}

// Reading takes an optional sign and the digits after it and stops at the first other character:
// "12abc" gives 12, and "0x10" gives 0 because it stops at the x. Without leading digits the
// result is 0. A number outside 32 bits is held at the nearest limit, so 99999999999 becomes
// 2147483647.
TEST(ReturnCodeTest, ApplicationCodeIsReadFromLeadingDigits) {
    struct Case {
        const char *rc;
        int32_t expected;
    };
    const Case cases[] = {
        {"-1", -1}, {"12abc", 12}, {"+7", 7}, {"abc", 0}, {"", 0}, {nullptr, 0}, {"0x10", 0},
        {"99999999999", INT32_MAX}, {"-99999999999", INT32_MIN}, {"2147483647", INT32_MAX},
    };
    for (const Case &c : cases) {
        ReturnCodeListElement element(c.rc, "m", "OK");
        EXPECT_EQ(element.getApplicationReturnCode(), c.expected) << (c.rc ? c.rc : "(null)");
    }
}

TEST(ReturnCodeTest, MessageIsTheElementsOwnCopy) {
    // An array and not a literal, so that the caller's text can be changed after the element is
    // built.
    char message[] = "Service stopped";
    ReturnCodeListElement element("3", message, "NOT_RUNNING");
    // An element that had kept the pointer would now read "Xervice stopped".
    message[0] = 'X';
    EXPECT_STREQ(element.getMessage(), "Service stopped");
    // A null message reads back as an empty string, so callers can print it without a check.
    ReturnCodeListElement noMessage("3", nullptr, "NOT_RUNNING");
    EXPECT_STREQ(noMessage.getMessage(), "");
}

// Elements are linked directly to each other, and a cursor can start from the first one without a
// separate list object. Both live on the stack here, so walking them must not delete them.
TEST(ReturnCodeTest, TranslationsChainAsListElements) {
    ReturnCodeListElement first("0", "ok", "OK"), second("1", "bad", "GENERAL_ERROR");
    first.setNextElement(&second);
    // Serves both as the code expected next and as the number of elements met: codes 0 and 1 in
    // that order leave it at 2.
    int seen = 0;
    ListCursor cursor(&first);
    for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext()) {
        auto *element = static_cast<ReturnCodeListElement *>(cursor.getCurrentElement());
        EXPECT_EQ(element->getApplicationReturnCode(), seen++);
    }
    EXPECT_EQ(seen, 2);
}

// The name table must hold each enumerator's own name at its value.
TEST(ReturnCodeTest, ErrorCodeNamesMatchTheEnumerators) {
// Builds the value and its text from the same word, so the expected name cannot be mistyped apart
// from the enumerator.
#define CODE(name) {name, #name}
    struct Case {
        PERF_OBJECT_ERROR_CODE code;
        const char *name;
    };
    const Case cases[] = {
        CODE(OBJECT_ACTIVE), CODE(GENERIC_ERROR), CODE(OBJECT_NOT_FOUND), CODE(COUNTER_NOT_FOUND),
        CODE(NAMESPACE_ERROR), CODE(OBJECT_CURRENTLY_UNAVAILABLE), CODE(COM_LIBRARY_INIT_FAILURE),
        CODE(SECURITY_INIT_FAILURE), CODE(IWBEM_LOCATOR_FAILURE), CODE(PROXY_SECURITY_FAILURE),
        CODE(NO_INSTANCES_RETURNED), CODE(ASSOCIATOR_QUERY_FAILED), CODE(REFERENCE_QUERY_FAILED),
        CODE(NO_RESPONSE_RECEIVED), CODE(CANNOT_FIND_JOINED_QUERY),
        CODE(CANNOT_FIND_JOIN_ATTRIBUTE_IN_QUERY_1_RESULTS), CODE(CANNOT_FIND_JOIN_ATTRIBUTE_IN_QUERY_2_RESULTS),
        CODE(QUERY_1_NOT_A_SINGLETON), CODE(QUERY_2_NOT_A_SINGLETON), CODE(NO_INSTANCES_RETURNED_IN_QUERY_1),
        CODE(NO_INSTANCES_RETURNED_IN_QUERY_2), CODE(CANNOT_FIND_ROLLUP_AG), CODE(CANNOT_FIND_ROLLUP_ATTRIBUTE),
        CODE(FILE_OFFLINE), CODE(NO_HOSTNAME), CODE(MISSING_LIBRARY), CODE(ATTRIBUTE_COUNT_MISMATCH),
        CODE(ATTRIBUTE_NAME_MISMATCH), CODE(COMMON_DATA_PROVIDER_NOT_STARTED), CODE(CALLBACK_REGISTRATION_ERROR),
        CODE(MDL_LOAD_ERROR), CODE(AUTHENTICATION_FAILED), CODE(HOST_NAME_RESOLUTION_FAILED),
        CODE(SUBNODE_UNAVAILABLE), CODE(SUBNODE_NOT_FOUND_IN_CONFIG), CODE(ATTRIBUTE_ERROR), CODE(CLASSPATH_ERROR),
        CODE(CONNECTION_FAILURE), CODE(FILTER_SYNTAX_ERROR), CODE(FILE_NAME_MISSING), CODE(SQL_QUERY_ERROR),
        CODE(SQL_FILTER_QUERY_ERROR), CODE(SQL_DB_QUERY_ERROR), CODE(SQL_DB_FILTER_QUERY_ERROR),
        CODE(PORT_OPEN_FAILED), CODE(ACCESS_DENIED), CODE(TIMEOUT), CODE(NOT_IMPLEMENTED),
        CODE(REQUESTED_A_BAD_VALUE), CODE(RESPONSE_TOO_BIG), CODE(GENERAL_RESPONSE_ERROR),
        CODE(SCRIPT_NONZERO_RETURN), CODE(SCRIPT_NOT_FOUND), CODE(SCRIPT_LAUNCH_ERROR),
        CODE(CONF_FILE_DOES_NOT_EXIST), CODE(CONF_FILE_ACCESS_DENIED), CODE(INVALID_CONF_FILE),
        CODE(NVQ_INITIALIZATION_FAILED), CODE(CANNOT_OPEN_FORMAT_FILE), CODE(FORMAT_FILE_SYNTAX_ERROR),
        CODE(REMOTE_HOST_UNAVAILABLE), CODE(EVENT_LOG_DOES_NOT_EXIST), CODE(PING_FILE_DOES_NOT_EXIST),
        CODE(NO_PING_DEVICE_FILES), CODE(PING_DEVICE_LIST_FILE_MISSING), CODE(SNMP_MISSING_PASSWORD),
        CODE(DISABLED), CODE(URLS_FILE_NOT_FOUND), CODE(XML_PARSE_ERROR), CODE(NOT_INITIALIZED),
        CODE(ICMP_SOCKETS_FAILED), CODE(DUPLICATE_CONF_FILE),
    };
#undef CODE
    // An enumerator added without a row here changes the count and stops the test.
    ASSERT_EQ(sizeof cases / sizeof cases[0], static_cast<size_t>(PERF_OBJECT_ERROR_CODE_COUNT));
    std::set<int> values;
    for (const Case &c : cases) {
        values.insert(c.code);
        // The bounds are asserted, not just expected, because the code is used as an index into
        // the table right after.
        ASSERT_GE(c.code, 0);
        ASSERT_LT(c.code, PERF_OBJECT_ERROR_CODE_COUNT);
        EXPECT_STREQ(PERF_OBJECT_ERROR_CODE_STRING[c.code], c.name);
    }
    // As many different values as rows, each within the bounds, leave no gap and no duplicate in
    // the numbering.
    EXPECT_EQ(values.size(), static_cast<size_t>(PERF_OBJECT_ERROR_CODE_COUNT)); // 0-71, each once
    // The loop would still pass if enumerators and table were reordered together; these two fixed
    // positions notice a shift in the numbers themselves.
    EXPECT_STREQ(PERF_OBJECT_ERROR_CODE_STRING[33], "SUBNODE_UNAVAILABLE");
    EXPECT_STREQ(PERF_OBJECT_ERROR_CODE_STRING[71], "DUPLICATE_CONF_FILE");
}

} // namespace
