/* Exception frames of the basic services (see pfm1.h). */
#include "pfm1.h"

#include <stdio.h>
#include <stdlib.h>

static _Thread_local PFM1_Context pfm_context;

PFM1_Context *PFM1_Thread(void) { return &pfm_context; }

int pfm___cleanup(PFM1_Context *ctx, PFM1_Frame *frame, int setjmp_value)
{
    /* A jump arrives here with the frame already unlinked and its status stored by PFM1__Raise, so
       the frame must not be linked again. */
    if (setjmp_value != 0) return frame->status;
    frame->status = 0;
    frame->next = ctx->top;
    /* The chain holds the caller's own storage, so the frame must be dropped before that function
       returns, or a later raise would jump into a dead stack frame. */
    ctx->top = frame;
    return PFM1_SET;
}

void PFM1__Raise(PFM1_Context *ctx, int status)
{
    PFM1_Frame *frame = ctx->top;
    if (frame == NULL) {
        fprintf(stderr, "unhandled fault 0x%08X: no exception frame on this thread\n", (unsigned)status);
        abort();
    }
    ctx->top = frame->next;
    frame->next = NULL;
    /* 0 and PFM1_SET would read as "point just set" at the frame. */
    frame->status = (status == 0 || status == PFM1_SET) ? 0x1C000001 : status;
    /* The 1 only marks a jump; the status travels in the frame. */
    longjmp(frame->jump, 1);
}

void PFM1__DropFrame(PFM1_Context *ctx, PFM1_Frame *frame, const char *source, int line)
{
    (void)source;
    (void)line;
    for (PFM1_Frame **link = &ctx->top; *link != NULL; link = &(*link)->next) {
        if (*link == frame) {
            *link = frame->next;
            frame->next = NULL;
            return;
        }
    }
}

void PFM1_Allow(void) { pfm_context.allowed++; }
