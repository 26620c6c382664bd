/*
 * Raises faults through two nested cleanup points and links frames by hand to check the chain.
 * outer sets a point and calls guarded, which sets its own; g_cleaned counts runs of the inner
 * handler, so tests that read it reset it first. Three tests end by checking that top is null,
 * since a frame left linked would point into a finished function's stack.
 */
#include "pfm1.h"

#include <gtest/gtest.h>

namespace {

int g_cleaned = 0;

// A C-style function with a cleanup point that frees what it holds and passes the fault on.
void guarded(int raise_with)
{
    PFM1_Context *ctx = PFM1_Thread();
    PFM1_Frame frame;
    int st = PFM1_SETUP(ctx, &frame);
    if (st != PFM1_SET) {
        g_cleaned++;
        PFM1__Raise(ctx, st);
    }
    if (raise_with != 0) PFM1__Raise(ctx, raise_with);
    PFM1__DropFrame(ctx, &frame, __FILE__, __LINE__);
}

int outer(int raise_with)
{
    PFM1_Context *ctx = PFM1_Thread();
    PFM1_Frame frame;
    int st = PFM1_SETUP(ctx, &frame);
    if (st != PFM1_SET) return st;
    guarded(raise_with);
    PFM1__DropFrame(ctx, &frame, __FILE__, __LINE__);
    return 0;
}

TEST(Pfm1, RaisePassesThroughInnerCleanupToOuterFrame)
{
    g_cleaned = 0;
    EXPECT_EQ(outer(0x1C000007), 0x1C000007);
    EXPECT_EQ(g_cleaned, 1);
    EXPECT_EQ(PFM1_Thread()->top, nullptr);
}

TEST(Pfm1, NoRaiseLeavesNoFrame)
{
    g_cleaned = 0;
    EXPECT_EQ(outer(0), 0);
    EXPECT_EQ(g_cleaned, 0);
    EXPECT_EQ(PFM1_Thread()->top, nullptr);
}

TEST(Pfm1, DropFrameUnlinksAFrameThatIsNotInnermost)
{
    PFM1_Context *ctx = PFM1_Thread();
    PFM1_Frame a, b;
    // Linked without setjmp, so the jump buffers hold nothing usable and no raise may happen until
    // both frames are dropped.
    ASSERT_EQ(pfm___cleanup(ctx, &a, 0), PFM1_SET);
    ASSERT_EQ(pfm___cleanup(ctx, &b, 0), PFM1_SET);
    PFM1__DropFrame(ctx, &a, __FILE__, __LINE__);
    EXPECT_EQ(ctx->top, &b);
    EXPECT_EQ(b.next, nullptr);
    PFM1__DropFrame(ctx, &b, __FILE__, __LINE__);
    EXPECT_EQ(ctx->top, nullptr);
}

TEST(Pfm1, RaiseWithoutFrameAborts)
{
    EXPECT_DEATH(PFM1__Raise(PFM1_Thread(), 0x1C000007), "unhandled fault 0x1C000007");
}

} // namespace
