/* The boot program's shell, as the target's shell reads a start-up script:
 *
 *   dbLoadDatabase("dbd/vexa.dbd")      an IOC-shell command: the whole line goes to iocsh
 *   createQeb("QEB1", 2, "desc")        a call of a global function of the object by name
 *   ip231Create "dac0",0,0              the same, without parentheses
 *   IP231_DRV_DEBUG = 0                 sets a global int of the object
 *   IP231_DRV_DEBUG                     shows it
 *   exit                                ends the shell
 *
 * Arguments are integers (C notation: 10, 0x1F, 017, -3, 'a') or strings in double quotes
 * (C escapes); at most ten. A function receives each integer as a machine word and each
 * string as a pointer, which is how the target's shell calls any function whose parameters
 * are integers and pointers; a function with floating-point parameters cannot be called.
 * An unknown name, a variable called or a function assigned, or an argument that is neither
 * an integer nor a string gets a message, and the script goes on.
 */
#ifndef INC_bootShell_H
#define INC_bootShell_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace bootShell {

constexpr unsigned maxArgs = 10;

struct Arg {
    bool isString = false;
    long number = 0;
    std::string text;
};

/* One line of the call-by-name grammar. */
struct Statement {
    enum Kind { empty, call, assign, bad } kind = empty;
    std::string name;
    std::vector<Arg> args;  // call
    long value = 0;         // assign
    std::string error;      // bad
};

/* Parses a line that is not an IOC-shell command. */
Statement parse(std::string_view line);

/* What the shell needs of the loaded object. */
struct Object {
    /* The address of a global symbol, or null. */
    std::function<void *(const char *name)> lookup;
    /* Whether the IOC shell has a command of that name, and running a line through it. */
    std::function<bool(const char *name)> isIocshCommand;
    std::function<void(const char *line)> iocshLine;
};

/* Where a symbol lives: in code, in writable data, or elsewhere (read-only or unknown). */
enum class SymbolKind { code, writableData, other };
SymbolKind symbolKind(const void *address);

class Shell {
public:
    explicit Shell(Object object) : object_(std::move(object)) {}
    /* Runs one line; false once the line asks to end the shell. where names the line in
     * messages ("st.cmd line 3"), or is empty. */
    bool runLine(const std::string &line, const std::string &where = "");
    /* Runs a script, echoing each line; -1 when it cannot be read. */
    int runScript(const char *path);
    /* Reads lines from standard input with a prompt until end of input or exit. */
    void interactive(const char *prompt = "vexa> ");

private:
    void complain(const std::string &where, const std::string &what);
    Object object_;
};

} // namespace bootShell

#endif
