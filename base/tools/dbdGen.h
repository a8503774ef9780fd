// Build-time generators that turn loaded database definitions into C headers, flattened
// .dbd text and registrar units. The programs in this directory are thin wrappers around
// these functions; tests call them directly too.
#ifndef INC_dbdGen_H
#define INC_dbdGen_H

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "dbStaticLib.h"

namespace dbdGen {

// A generator refused its input; the message names the file or object and the cause.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The command line itself is wrong.
struct UsageError : Error {
    using Error::Error;
};

// Options shared by the programs: -I dir (repeatable), -S macros, -o out, -D depfile.
struct Options {
    std::vector<std::string> includeDirs;
    std::string macros;
    std::string output;          // empty: standard output
    std::string depfile;         // empty: none
    std::vector<std::string> args;
};

// Parses argv; throws UsageError on unknown options or missing values.
Options parseOptions(int argc, char **argv);

// The include path in the loader's form ("a:b:c"), empty when there are no dirs.
std::string includePath(const std::vector<std::string> &dirs);

// Owns a loaded database definition.
class Database {
public:
    Database();
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    // Loads one more file into the same database; throws Error naming the file.
    void load(const std::string &file, const std::vector<std::string> &includeDirs,
              const std::string &macros = std::string());
    DBBASE *get() const { return pbase; }
    DBBASE *operator->() const { return pbase; }

private:
    DBBASE *pbase;
};

// Names of the menus the database defines, in definition order.
std::vector<std::string> menuNames(const DBBASE *pbase);

// The header of a record-type definition: menus defined with it (all menus of the database
// except those named in skipMenus), the record structure, field indexes and the
// size-and-offset function. stem names the header in its comment ("aiRecord").
std::string recordtypeHeader(const DBBASE *pbase, const std::string &stem,
                             const std::set<std::string> &skipMenus);

// The header of a menu-only definition: one enum per menu.
std::string menuHeader(const DBBASE *pbase, const std::string &stem);

// Everything the database defines, as one .dbd text the loader reads back.
std::string expandedDbd(const DBBASE *pbase);

// The registrar unit <name>_registerRecordDeviceDriver.cpp for an application.
std::string registrarUnit(const DBBASE *pbase, const std::string &name, const std::string &top);

// Files a .dbd pulls in through include statements (found on dirs), the file first.
std::vector<std::string> includedFiles(const std::string &file,
                                       const std::vector<std::string> &dirs);

// Writes text to path through a temporary file, or to stdout when path is empty.
void writeOutput(const std::string &path, const std::string &text);

// Writes a make-style dependency file: target depends on every file in deps.
void writeDepfile(const std::string &path, const std::string &target,
                  const std::vector<std::string> &deps);

// C identifier check for names that end up in generated code.
bool isIdentifier(const std::string &s);

} // namespace dbdGen

#endif
