// dbdToRecordtypeH: the C header of a record type from its .dbd.
#include <filesystem>

#include "dbdToolMain.h"

int main(int argc, char **argv)
{
    return dbdToolMain(argc, argv,
        "[-I dir]... [-S macros] [-D depfile] [-o out.h] xxxRecord.dbd [out.h]",
        [](dbdGen::Options &o) {
            if (o.args.empty() || o.args.size() > 2)
                throw dbdGen::UsageError("expected one .dbd file and at most one output file");
            if (o.args.size() == 2)
                o.output = o.args[1];
            const std::string &in = o.args[0];
            std::string stem = std::filesystem::path(o.output.empty() ? in : o.output).stem();
            dbdGen::Database db;
            // Menus of other files (menuScan ...) are only referred to; the header
            // holds the record type's own.
            db->ignoreMissingMenus = 1;
            db->loadCdefs = 1;
            db.load(in, o.includeDirs, o.macros);
            std::string text = dbdGen::recordtypeHeader(db.get(), stem, {});
            dbdGen::writeOutput(o.output, text);
            if (!o.depfile.empty())
                dbdGen::writeDepfile(o.depfile, o.output,
                                     dbdGen::includedFiles(in, o.includeDirs));
        });
}
