// The metafile reader and the matcher are hidden inside the engine's library: their tests
// compile them in.
#include "../logmatch.cpp"
#include "../logmetafile.cpp"
