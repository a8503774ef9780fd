// Shared frame of the generator programs: options, error reporting and exit status.
#ifndef INC_dbdToolMain_H
#define INC_dbdToolMain_H

#include <cstdio>
#include <exception>
#include <functional>

#include "dbdGen.h"

// Runs body with the parsed options; any failure is reported on stderr with the program's
// name and gives exit status 1, leaving no partial output behind.
inline int dbdToolMain(int argc, char **argv, const char *usage,
                       const std::function<void(dbdGen::Options &)> &body)
{
    const char *prog = argc > 0 ? argv[0] : "dbdTool";
    try {
        dbdGen::Options o = dbdGen::parseOptions(argc, argv);
        body(o);
        return 0;
    } catch (const dbdGen::UsageError &e) {
        std::fprintf(stderr, "%s: %s\nusage: %s %s\n", prog, e.what(), prog, usage);
    } catch (const dbdGen::Error &e) {
        std::fprintf(stderr, "%s: %s\n", prog, e.what());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", prog, e.what());
    }
    return 1;
}

#endif
