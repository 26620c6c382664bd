/* libxfrv3.so is made of xfrv3core and xfrwire whole; this unit adds nothing. */
typedef int xfrv3_so_unit;
