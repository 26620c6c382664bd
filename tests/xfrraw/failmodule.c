/* FAILMOD: an extension module whose cnt1entd fails, for the agent's tests. */
int cnt1entd(void) { return 3; }
