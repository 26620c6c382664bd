/* The one C translation unit that builds the fuzz targets' C precompiled header. */
