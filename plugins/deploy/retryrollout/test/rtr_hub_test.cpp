// retryrollout through qvxctl against the real hub.
#include "dp_command_run.h"

#include <gtest/gtest.h>

namespace rtr {
namespace {
TEST(RtrHub, Placeholder) {}
} // namespace
} // namespace rtr
