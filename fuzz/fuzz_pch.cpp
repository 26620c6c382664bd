// The one translation unit that builds the fuzz targets' precompiled headers.
