/*
 * The tool's option scan: the values of the command line with the checks made while
 * reading them.  A command-line error gives its exit code and the text to print (the usage
 * text after an option letter that is not accepted).  The value of -P is wiped from the
 * argument area once read, so other local users cannot see it in the process list.
 */
#ifndef XC_OPTIONS_H
#define XC_OPTIONS_H

#include <optional>
#include <string>

struct XcOptions {
    std::string productCode, configPath, version, instance, platform, password, passwordFile;
    std::optional<std::string> envFile, rspFile, nlsKey;
    bool stream = false, external = false;
};

/* The usage text. */
std::string xcUsage();
/* 0 to go on, else the exit code with message set.  argv[1..argc-1] are read (argc >= 2). */
int xcScanOptions(int argc, char **argv, XcOptions &options, std::string &message);

#endif
