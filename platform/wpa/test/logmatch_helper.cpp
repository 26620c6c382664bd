// The metafile reader, the matcher and the record assembler are hidden inside the engine's
// library: their tests compile them in.
#include "../logmatch.cpp"
#include "../logrequired.cpp"
#include "../logmetafile.cpp"
#include "../logrecords.cpp"
