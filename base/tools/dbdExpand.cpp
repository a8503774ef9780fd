// dbdExpand: one flat .dbd from an application's definitions, includes resolved.
#include "dbdToolMain.h"

int main(int argc, char **argv)
{
    return dbdToolMain(argc, argv,
        "[-I dir]... [-S macros] [-D depfile] [-o out.dbd] file.dbd...",
        [](dbdGen::Options &o) {
            if (o.args.empty())
                throw dbdGen::UsageError("no .dbd file given");
            dbdGen::Database db;
            std::vector<std::string> deps;
            for (const auto &in : o.args) {
                // Every input loads into the same database, so a later file can use menus and
                // record types from an earlier one; a failed load throws Error naming the file.
                db.load(in, o.includeDirs, o.macros);
                // Duplicate checks run only within one input, so a file included by two inputs is
                // listed twice.
                for (auto &f : dbdGen::includedFiles(in, o.includeDirs))
                    deps.push_back(f);
            }
            // Output is written only after every input has loaded.
            dbdGen::writeOutput(o.output, dbdGen::expandedDbd(db.get()));
            if (!o.depfile.empty())
                dbdGen::writeDepfile(o.depfile, o.output, deps);
        });
}
