// qvxctl, the command-line host (see ycx_host.cpp).
#include "ycx_internal.h"

int main(int argc, char **argv) { return ycx::hostMain(argc, argv); }
