/* vexaBoot: the boot program of the VME IOC on the host, in the place of the target's system
 * image. It builds the simulated crate, loads the application object (its static
 * initialisers run once, and its undefined symbols resolve against the target carried here),
 * runs the start-up script, then offers the shell until end of input or exit.
 *
 *   vexaBoot [-c crate-file] object [script]
 *
 * A crate file holds one simulated board per line, "<kind> key=value ..." (see <bspSim.h>).
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <bspSim.h>

#include "bootShell.h"

namespace {

void usage()
{
    std::fprintf(stderr, "usage: vexaBoot [-c crate-file] object [script]\n");
    std::exit(2);
}

/* The boards stay for the whole run. */
std::vector<std::shared_ptr<void>> crate;

bool buildCrate(const char *path)
{
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "vexaBoot: cannot open crate file %s\n", path);
        return false;
    }
    std::string line;
    int lineno = 0;
    bool ok = true;
    while (std::getline(in, line)) {
        lineno++;
        size_t b = line.find_first_not_of(" \t\r");
        if (b == std::string::npos || line[b] == '#')
            continue;
        std::string error;
        auto board = bspSim::createBoard(line.substr(b), error);
        if (!board) {
            std::fprintf(stderr, "vexaBoot: %s line %d: %s\n", path, lineno, error.c_str());
            ok = false;
            continue;
        }
        crate.push_back(std::move(board));
    }
    return ok;
}

} // namespace

int main(int argc, char *argv[])
{
    const char *crateFile = nullptr;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (std::strcmp(argv[i], "-c") == 0 && i + 1 < argc)
            crateFile = argv[++i];
        else
            usage();
    }
    if (i >= argc || argc - i > 2)
        usage();
    const char *object = argv[i];
    const char *script = i + 1 < argc ? argv[i + 1] : nullptr;

    if (crateFile && !buildCrate(crateFile))
        return 1;

    void *handle = dlopen(object, RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
        std::fprintf(stderr, "vexaBoot: cannot load %s: %s\n", object, dlerror());
        return 1;
    }
    using FindCommand = const void *(*)(const char *);
    using RunLine = int (*)(const char *);
    auto findCommand = reinterpret_cast<FindCommand>(dlsym(handle, "iocshFindCommand"));
    auto iocshCmd = reinterpret_cast<RunLine>(dlsym(handle, "iocshCmd"));
    if (!findCommand || !iocshCmd)
        std::fprintf(stderr, "vexaBoot: %s has no IOC shell; only calls by name will run\n",
                     object);

    bootShell::Object obj;
    obj.lookup = [](const char *name) { return dlsym(RTLD_DEFAULT, name); };
    obj.isIocshCommand = [findCommand](const char *name) {
        return findCommand && findCommand(name) != nullptr;
    };
    obj.iocshLine = [iocshCmd](const char *line) { iocshCmd(line); };
    bootShell::Shell shell(obj);
    if (script) {
        // The target's image names the script it runs in INIT, where the IOC's statistics
        // read it; as there, the full path of the one this run takes.
        char *full = realpath(script, nullptr);
        setenv("INIT", full ? full : script, 1);
        std::free(full);
        shell.runScript(script);
    }
    shell.interactive();

    // The IOC's own ending (exit handlers), when the object has one.
    if (auto epicsExit = reinterpret_cast<void (*)(int)>(dlsym(handle, "epicsExit")))
        epicsExit(0);
    return 0;
}
