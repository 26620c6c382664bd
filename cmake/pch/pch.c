/* The one C translation unit that builds the C sources' precompiled header. */
