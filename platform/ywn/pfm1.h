/*
 * Exception frames of the basic services: a fault raised on a thread returns control to the
 * innermost cleanup point that thread set, with the fault's status.
 *
 *     PFM1_Context *ctx = PFM1_Thread();
 *     PFM1_Frame frame;
 *     int st = PFM1_SETUP(ctx, &frame);   // 0x3040003 (PFM1_SET) when the point was just set
 *     if (st != PFM1_SET) { ... free what the frame guards ...; PFM1__Raise(ctx, st); }
 *     ... work that may raise ...
 *     PFM1__DropFrame(ctx, &frame, __FILE__, __LINE__);
 *
 * A raise unlinks the innermost frame before it jumps there, so a handler that passes the
 * fault on reaches the next outer one.  Variables a handler reads after changing them past
 * the cleanup point must be volatile.  Frames are only for C code: a raise never crosses a
 * C++ frame with state to destroy.  A raise with no frame left traces the status and aborts.
 */
#ifndef PFM1_H
#define PFM1_H

#include <setjmp.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PFM1_SET 0x3040003

typedef struct PFM1_Frame {
    jmp_buf jump;
    struct PFM1_Frame *next;
    int status; /* the fault status a raise delivers */
} PFM1_Frame;

typedef struct PFM1_Context {
    PFM1_Frame *top;
    int allowed; /* count of PFM1_Allow calls, for tests */
} PFM1_Context;

/* The calling thread's exception context. */
PFM1_Context *PFM1_Thread(void);
/* With setjmp_value 0: links frame as the innermost and returns PFM1_SET.  Otherwise (the
 * jump of a raise) returns the fault status. */
int pfm___cleanup(PFM1_Context *ctx, PFM1_Frame *frame, int setjmp_value);
/* Unlinks the innermost frame and jumps to it with status (never 0 or PFM1_SET there). */
void PFM1__Raise(PFM1_Context *ctx, int status) __attribute__((noreturn));
/* Unlinks frame wherever it is in the context's chain (nothing when it is not linked). */
void PFM1__DropFrame(PFM1_Context *ctx, PFM1_Frame *frame, const char *source, int line);
/* Marks that a fault was handled and turned into a returned status. */
void PFM1_Allow(void);

/* setjmp may only stand in a comparison; this keeps it there. */
#define PFM1_SETUP(ctx, frame)                                                  \
    (_setjmp((frame)->jump) == 0 ? pfm___cleanup((ctx), (frame), 0)            \
                                 : pfm___cleanup((ctx), (frame), (frame)->status))

#ifdef __cplusplus
}
#endif

#endif /* PFM1_H */
