// What the hub's test files share: a table of statements and what the rewriter makes of them.
#pragma once

#include "hub_sql.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hub {

struct RewriteCase {
    const char *in;
    const char *sql;                  // null: refused
    std::vector<std::string> values;
    const char *masked = nullptr;     // null: the input unchanged
};

// Each case's rewritten text and bound values, or its refusal with a reason.
template <size_t N> void expectRewrites(const RewriteCase (&cases)[N])
{
    for (const RewriteCase &c : cases) {
        RewrittenSql out;
        std::string reason;
        bool ok = rewriteStatement(c.in, out, reason);
        if (c.sql == nullptr) {
            EXPECT_FALSE(ok) << c.in;
            EXPECT_FALSE(reason.empty()) << c.in;
            continue;
        }
        ASSERT_TRUE(ok) << c.in << ": " << reason;
        EXPECT_EQ(out.sql, c.sql) << c.in;
        std::vector<std::string> values;
        for (const SqlValue &v : out.values) values.push_back(v.text);
        EXPECT_EQ(values, c.values) << c.in;
        EXPECT_EQ(out.masked, c.masked ? c.masked : c.in);
    }
}

} // namespace hub
