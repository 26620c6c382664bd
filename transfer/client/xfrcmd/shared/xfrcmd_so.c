/* libxfrcmd.so is made of xfrcmdcore whole; this unit adds nothing. */
typedef int xfrcmd_so_unit;
