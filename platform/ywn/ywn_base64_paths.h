// The Base64 code's paths, for its tests: 2 the AVX2 and SSSE3 blocks, 1 the SSSE3 blocks,
// 0 the plain loop.  svc1Base64Paths(widest) uses at most that path from now on (never one the
// processor lacks) and returns the widest path then in use.
#ifndef YWN_BASE64_PATHS_H
#define YWN_BASE64_PATHS_H

extern "C" int svc1Base64Paths(int widest);

#endif
