// registerRecordDeviceDriver: the registrar unit of an application from its expanded .dbd.
#include "dbdToolMain.h"

int main(int argc, char **argv)
{
    return dbdToolMain(argc, argv,
        "[-I dir]... [-o out.cpp] app.dbd name [top]",
        [](dbdGen::Options &o) {
            // The tool takes two or three positional arguments: the .dbd file, the registrar name,
            // and an optional top directory that defaults to empty.
            if (o.args.size() < 2 || o.args.size() > 3)
                throw dbdGen::UsageError("expected the .dbd file, the name and the top directory");
            dbdGen::Database db;
            // o.depfile is never read here.
            db.load(o.args[0], o.includeDirs, o.macros);
            std::string top = o.args.size() == 3 ? o.args[2] : std::string();
            dbdGen::writeOutput(o.output, dbdGen::registrarUnit(db.get(), o.args[1], top));
        });
}
