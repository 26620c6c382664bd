/* XFRAGF: the extension module that starts and stops the agent side of the transfer
 * service.  Only cnt1entd is exported; the framework finds the two entries by their names in
 * the module record. */
#include "xfr_agent.h"
#include "ygb_module.h"

static uint32_t XFRXINIT(void) { return xfr_agent_initV3(); }
static uint32_t XFRXSTOP(void) { return xfr_agent_stopV3(); }

static const YGB_ModuleEntry xfragf_entries[2] = {
    {"XFRXINIT", XFRXINIT},
    {"XFRXSTOP", XFRXSTOP},
};

static const YGB_ModuleRecord xfragf_record = {"XFRAGF", xfragf_entries, 2};

int cnt1entd(void) { return YGB1_RegisterModule(&xfragf_record, 0); }
