// The one translation unit that builds the test programs' precompiled headers.
