// The one translation unit that builds the libraries' precompiled headers.
