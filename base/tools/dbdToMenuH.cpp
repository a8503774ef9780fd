// dbdToMenuH: the C header of the menus a .dbd defines.
#include <filesystem>

#include "dbdToolMain.h"

// Exit status comes from dbdToolMain: 0 on success, 1 after printing any thrown error.
int main(int argc, char **argv)
{
    return dbdToolMain(argc, argv,
        "[-I dir]... [-S macros] [-D depfile] [-o out.h] menuXxx.dbd [out.h]",
        [](dbdGen::Options &o) {
            // Only one input plus an optional output is accepted. Zero, three or more positional
            // arguments are a usage error, which is reported with the usage line.
            if (o.args.empty() || o.args.size() > 2)
                throw dbdGen::UsageError("expected one .dbd file and at most one output file");
            // A second positional argument replaces any output named with -o.
            if (o.args.size() == 2)
                o.output = o.args[1];
            const std::string &in = o.args[0];
            // The header name is taken from the output if one is given, otherwise from the input.
            // For example, menuScan.dbd gives the stem menuScan.
            std::string stem = std::filesystem::path(o.output.empty() ? in : o.output).stem();
            dbdGen::Database db;
            db.load(in, o.includeDirs, o.macros);
            // An input that declares any record type is refused.
            if (ellCount(&db->recordTypeList))
                throw dbdGen::Error(in + " defines record types; use dbdToRecordtypeH");
            dbdGen::writeOutput(o.output, dbdGen::menuHeader(db.get(), stem));
            if (!o.depfile.empty())
                dbdGen::writeDepfile(o.depfile, o.output,
                                     dbdGen::includedFiles(in, o.includeDirs));
        });
}
