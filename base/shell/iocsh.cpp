/* The IOC shell: command and variable tables, reading lines, argument conversion. */
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <stdio_ext.h>
#endif

#ifdef VEXA_HAVE_READLINE
#include <readline/history.h>
#include <readline/readline.h>
#endif

#include "envDefs.h"
#include "epicsString.h"
#include "errlog.h"
#include "macLib.h"

#include "iocsh.h"
#include "iocshParse.h"

extern "C" {
// Null until set from outside; convertArg reads through it on every iocshArgPdbbase conversion, so
// a later assignment takes effect from the next command on.
struct dbBase **iocshPpdbbase = nullptr;
}

namespace {

/* `< file` inside `< file` ...: a script that includes itself stops here instead of
 * running out of descriptors. */
constexpr int maxNesting = 32;

// A registered command: the definition used to convert words and print help, and the function that
// receives the converted buffers.
struct Command {
    const iocshFuncDef *def;
    iocshCallFunc func;
};

void helpCallFunc(const iocshArgBuf *args);
void varCallFunc(const iocshArgBuf *args);
// Never reached from a command line, because runLine recognises the word exit before any table
// lookup.
void exitCallFunc(const iocshArgBuf *) {}

// help takes every word after its name as an argv list, so any number of glob patterns can follow.
const iocshArg helpArg0 = {"[command ...]", iocshArgArgv};
const iocshArg *const helpArgs[] = {&helpArg0};
const iocshFuncDef helpFuncDef = {"help", 1, helpArgs};

// The brackets only shape the help line; each argument arrives as null when its word is missing.
const iocshArg varArg0 = {"[variable", iocshArgString};
const iocshArg varArg1 = {"[value]]", iocshArgString};
const iocshArg *const varArgs[] = {&varArg0, &varArg1};
const iocshFuncDef varFuncDef = {"var", 2, varArgs};

/* Handled by the shell itself; registered so that help lists it. */
const iocshFuncDef exitFuncDef = {"exit", 0, nullptr};

class Tables {
public:
    std::mutex lock;
    std::map<std::string, Command> commands;     // sorted: help lists them in order
    std::map<std::string, const iocshVarDef *> variables;

    Tables() { addBuiltins(); }
    void addBuiltins()
    {
        commands["help"] = {&helpFuncDef, helpCallFunc};
        commands["var"] = {&varFuncDef, varCallFunc};
        commands["exit"] = {&exitFuncDef, exitCallFunc};
    }
};

Tables &tables()
{
    // A function-local static is built on first use, so iocshRegister called from static
    // initialisers in other files finds the built-ins in place whatever the initialisation order.
    static Tables t;
    return t;
}

// Copies the entry under the lock so the command runs without it; a command that registers others
// would otherwise block on this non-recursive mutex.
bool findCommand(const char *name, Command &out)
{
    auto &t = tables();
    std::lock_guard guard(t.lock);
    auto it = t.commands.find(name);
    if (it == t.commands.end())
        return false;
    out = it->second;
    return true;
}

void showError(const char *filename, int lineno, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

void showError(const char *filename, int lineno, const char *format, ...)
{
    std::fflush(stdout); // keeps messages in order with what came before
    // A null filename (interactive input, iocshCmd) gives no location prefix.
    if (filename)
        std::fprintf(stderr, "%s line %d: ", filename, lineno);
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void helpCallFunc(const iocshArgBuf *args)
{
    int argc = args[0].aval.ac;
    char **argv = args[0].aval.av;
    // Definitions are copied under the lock and printed after it is released, so slow output never
    // holds up registration.
    std::vector<const iocshFuncDef *> defs;
    {
        auto &t = tables();
        std::lock_guard guard(t.lock);
        for (auto &[name, cmd] : t.commands)
            defs.push_back(cmd.def);
    }
    // argv[0] is "help" itself, so argc 1 means no patterns were given.
    if (argc <= 1) {
        std::printf("Type 'help command_name' to get more information about a particular command.\n");
        int col = 0;
        for (auto *def : defs) {
            int len = int(std::strlen(def->name));
            // Names start on 16-column stops; a name that would reach column 79 starts a new row,
            // and a row ends once it reaches column 64. E.g. "dbl" (3 wide) at column 0 ends at 3
            // and is padded to 16.
            if (col + len >= 79) {
                std::fputc('\n', stdout);
                col = 0;
            }
            std::fputs(def->name, stdout);
            col += len;
            if (col >= 64) {
                std::fputc('\n', stdout);
                col = 0;
            } else {
                do {
                    std::fputc(' ', stdout);
                    col++;
                } while (col % 16 != 0);
            }
        }
        if (col)
            std::fputc('\n', stdout);
        return;
    }
    for (int i = 1; i < argc; i++) {
        for (auto *def : defs) {
            // Each word is a glob, so "help db*" prints every command starting with db; a command
            // matching two patterns prints twice.
            if (!epicsStrGlobMatch(def->name, argv[i]))
                continue;
            std::fputs(def->name, stdout);
            for (int a = 0; a < def->nargs; a++) {
                const iocshArg *arg = def->arg[a];
                // Names containing spaces are quoted to show they are one argument, except the
                // argv one, which stands for many words.
                if (arg->type == iocshArgArgv || !std::strchr(arg->name, ' '))
                    std::printf(" %s", arg->name);
                else
                    std::printf(" '%s'", arg->name);
            }
            std::fputc('\n', stdout);
        }
    }
}

// Only int and double variables are read through pval; any other type is reported instead.
void showVariable(const iocshVarDef *v)
{
    switch (v->type) {
    case iocshArgInt:
        std::printf("%s = %d\n", v->name, *static_cast<int *>(v->pval));
        break;
    case iocshArgDouble:
        std::printf("%s = %g\n", v->name, *static_cast<double *>(v->pval));
        break;
    default:
        std::printf("%s: variable of unsupported type %d\n", v->name, int(v->type));
        break;
    }
}

// Base 0 makes "0x1F" hex and "017" octal. Trailing characters, long long overflow, or values
// outside INT_MIN..UINT_MAX are refused and value is left unchanged.
bool parseInt(const char *text, int &value)
{
    char *end;
    errno = 0;
    long long v = std::strtoll(text, &end, 0);
    /* Up to UINT_MAX so that masks such as 0xFFFFFFFF can be typed. */
    if (end == text || *end || errno == ERANGE || v < INT_MIN || v > (long long)UINT_MAX)
        return false;
    // Values above INT_MAX are stored with the same bit pattern: 0xFFFFFFFF (4294967295) becomes
    // -1.
    value = int(static_cast<unsigned int>(v));
    return true;
}

// Any text strtod accepts in full is taken, including "inf" and "nan"; trailing characters are
// refused.
bool parseDouble(const char *text, double &value)
{
    char *end;
    double v = std::strtod(text, &end);
    if (end == text || *end)
        return false;
    value = v;
    return true;
}

// No name lists every variable in name order; a name alone shows that variable; name and value
// parse and store, leaving the variable as it was when the text is bad.
void varCallFunc(const iocshArgBuf *args)
{
    const char *name = args[0].sval;
    const char *value = args[1].sval;
    std::vector<const iocshVarDef *> vars;
    const iocshVarDef *found = nullptr;
    {
        auto &t = tables();
        std::lock_guard guard(t.lock);
        if (!name) {
            for (auto &[n, v] : t.variables)
                vars.push_back(v);
        } else {
            auto it = t.variables.find(name);
            if (it != t.variables.end())
                found = it->second;
        }
    }
    if (!name) {
        for (auto *v : vars)
            showVariable(v);
        return;
    }
    if (!found) {
        std::fprintf(stderr, "%s -- no such variable.\n", name);
        return;
    }
    if (!value) {
        showVariable(found);
        return;
    }
    switch (found->type) {
    case iocshArgInt: {
        int v;
        if (parseInt(value, v))
            *static_cast<int *>(found->pval) = v;
        else
            std::fprintf(stderr, "Invalid integer value. Var %s not changed.\n", found->name);
        break;
    }
    case iocshArgDouble: {
        double v;
        if (parseDouble(value, v))
            *static_cast<double *>(found->pval) = v;
        else
            std::fprintf(stderr, "Invalid double value. Var %s not changed.\n", found->name);
        break;
    }
    default:
        std::fprintf(stderr, "var: %s has unsupported type %d, not changed.\n",
                     found->name, int(found->type));
        break;
    }
}

/* Converts one word for argument arg; false (after a message) when it does not fit. */
bool convertArg(const char *filename, int lineno, char *word, iocshArgBuf &buf,
                const iocshArg &arg)
{
    // A missing or empty word gives 0 for numbers, so "cmd" and "cmd ''" pass 0 while "cmd x"
    // fails.
    switch (arg.type) {
    case iocshArgInt:
        buf.ival = 0;
        if (word && *word && !parseInt(word, buf.ival)) {
            showError(filename, lineno, "Illegal integer `%s'", word);
            return false;
        }
        return true;
    case iocshArgDouble:
        buf.dval = 0.0;
        if (word && *word && !parseDouble(word, buf.dval)) {
            showError(filename, lineno, "Illegal double `%s'", word);
            return false;
        }
        return true;
    case iocshArgString:
        // Points into the parsed words, which end with runLine; a command must copy anything it
        // keeps.
        buf.sval = word;
        return true;
    case iocshArgPersistentString:
        // The copy passes to the command once it is called; runLine frees it only when a later
        // argument fails to convert.
        buf.sval = word ? strdup(word) : nullptr;
        return true;
    case iocshArgPdbbase:
        /* Whatever is typed, the command gets the loaded database. */
        buf.vval = iocshPpdbbase ? *iocshPpdbbase : nullptr;
        return true;
    default:
        showError(filename, lineno, "Illegal argument type %d", int(arg.type));
        return false;
    }
}

/* Points the process's standard streams at files for the length of one command, so that
 * everything the command prints (by any means, child processes included) lands there. */
class Redirection {
public:
    Redirection() = default;
    Redirection(const Redirection &) = delete;
    Redirection &operator=(const Redirection &) = delete;
    // Restoring in the destructor puts the streams back on every return path of runLine, after the
    // command or included script has finished.
    ~Redirection() { restore(); }

    /* skipInput leaves '<' to the caller (a line that is only an include). */
    bool start(const iocshParse::Line &line, const char *filename, int lineno, bool skipInput)
    {
        int fds[3] = {-1, -1, -1};
        // Every file is opened before any stream is touched, so a failure on one closes the others
        // and leaves all three streams as they were.
        for (int slot = skipInput ? 1 : 0; slot < 3; slot++) {
            auto &r = line.redirect[slot];
            if (!r)
                continue;
            // Output truncates unless written ">>", which appends; new files get mode 0666 less
            // the umask.
            int flags = slot == 0 ? O_RDONLY
                                  : O_WRONLY | O_CREAT | (r->append ? O_APPEND : O_TRUNC);
            fds[slot] = ::open(r->name.c_str(), flags | O_CLOEXEC, 0666);
            if (fds[slot] < 0) {
                showError(filename, lineno, "Can't open \"%s\": %s.", r->name.c_str(),
                          std::strerror(errno));
                for (int fd : fds)
                    if (fd >= 0)
                        ::close(fd);
                return false;
            }
        }
        // Flushing first sends output already buffered to the old destination rather than into the
        // file.
        std::fflush(stdout);
        std::fflush(stderr);
        for (int slot = 0; slot < 3; slot++) {
            if (fds[slot] < 0)
                continue;
            // The original descriptor is copied to 3 or above so it cannot land on 0-2, and
            // close-on-exec keeps it out of child processes.
            saved_[slot] = ::fcntl(slot, F_DUPFD_CLOEXEC, 3);
            ::dup2(fds[slot], slot);
            ::close(fds[slot]);
            // A stdin left at end of file by earlier input would otherwise report EOF before
            // reading the new file.
            if (slot == 0)
                std::clearerr(stdin);
        }
        return true;
    }

    void restore()
    {
        std::fflush(stdout);
        std::fflush(stderr);
        // Only when stdin was redirected.
        if (saved_[0] >= 0)
            discardBufferedInput();
        for (int slot = 0; slot < 3; slot++) {
            if (saved_[slot] < 0)
                continue;
            ::dup2(saved_[slot], slot);
            ::close(saved_[slot]);
            // Reset to -1, so a second restore call does nothing.
            saved_[slot] = -1;
            if (slot == 0)
                std::clearerr(stdin);
        }
    }

private:
    /* What the command left unread of the file must not reach the next reader of stdin. */
    static void discardBufferedInput()
    {
#ifdef __GLIBC__
        __fpurge(stdin);
#else
        std::fflush(stdin);
#endif
    }

    // -1 marks a stream that was not redirected.
    int saved_[3] = {-1, -1, -1};
};

int runScript(const char *pathname, int depth, const char *fromFile, int fromLine);

// Exit ends only the loop that read the line: the script or interactive session it appeared in.
enum class LineResult { Next, Exit };

/* One line from any source. filename is NULL for interactive input and iocshCmd;
 * echo is set for script lines. */
LineResult runLine(const std::string &raw, const char *filename, int lineno, bool echo,
                   int depth)
{
    static const char blanks[] = " \t\r\n\f\v";
    size_t start = raw.find_first_not_of(blanks);
    if (start == std::string::npos)
        return LineResult::Next;
    // Comments are recognised before macro expansion, so a bad macro inside one causes no error;
    // script comments are echoed as written.
    if (raw[start] == '#') {
        if (echo) {
            std::fputs(raw.c_str(), stdout);
            std::fputc('\n', stdout);
        }
        return LineResult::Next;
    }

    // The expanded text is released with free on every return path.
    std::unique_ptr<char, decltype(&std::free)> expanded(macEnvExpand(raw.c_str()), &std::free);
    if (!expanded) {
        errlogFlush(); // macLib's reason first
        showError(filename, lineno, "Line not run: its macros could not be expanded.");
        return LineResult::Next;
    }
    std::string line(expanded.get());
    start = line.find_first_not_of(blanks);
    if (start == std::string::npos)
        return LineResult::Next;
    // Script lines are echoed after expansion, so the output shows the values actually used.
    if (echo) {
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
    }
    // Expansion can yield a line starting with '#', which is skipped as well.
    if (line[start] == '#')
        return LineResult::Next;

    auto parsed = iocshParse::split(line);
    if (!parsed.error.empty()) {
        showError(filename, lineno, "%s", parsed.error.c_str());
        return LineResult::Next;
    }

    if (parsed.words.empty()) {
        /* A line that is only '< file': run that file as a script. */
        if (parsed.redirect[0]) {
            // skipInput leaves '<' to runScript, while '>' and '2>' on the same line apply to the
            // whole included script.
            Redirection redirection;
            if (!redirection.start(parsed, filename, lineno, true))
                return LineResult::Next;
            // The include runs one level deeper; an exit inside it ends only that script, and this
            // line still returns Next.
            runScript(parsed.redirect[0]->name.c_str(), depth + 1, filename, lineno);
        } else if (parsed.redirect[1] || parsed.redirect[2]) {
            showError(filename, lineno, "Illegal redirection.");
        }
        return LineResult::Next;
    }

    // Anything after exit on the line is ignored.
    if (parsed.words[0] == "exit")
        return LineResult::Exit;

    Command cmd;
    if (!findCommand(parsed.words[0].c_str(), cmd)) {
        showError(filename, lineno, "Command %s not found.", parsed.words[0].c_str());
        return LineResult::Next;
    }

    /* argv in the C shape, pointing into the words (which commands may change in place). */
    std::vector<char *> argv;
    // Each word's buffer is writable, so commands may change their words in place.
    for (auto &w : parsed.words)
        argv.push_back(w.data());
    const int argc = int(argv.size());
    argv.push_back(nullptr);

    const iocshFuncDef *def = cmd.def;
    // At least one buffer, so args.data() is valid for commands without arguments.
    std::vector<iocshArgBuf> args(def->nargs > 0 ? def->nargs : 1);
    // Argument i takes word i+1, since word 0 is the command name; for a two-argument command "cmd
    // a b c" converts a and b and drops c.
    for (int i = 0; i < def->nargs; i++) {
        const iocshArg &arg = *def->arg[i];
        if (arg.type == iocshArgArgv) {
            // An argv argument takes the rest of the line starting one word back: for "help a b"
            // at i 0, ac is 3 and av[0] is "help". Definitions after it receive nothing.
            args[i].aval.ac = argc - i;
            args[i].aval.av = argv.data() + i;
            break;
        }
        char *word = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!convertArg(filename, lineno, word, args[i], arg)) {
            // Strings already duplicated for earlier arguments are freed, since the command will
            // never see them.
            for (int j = 0; j < i; j++)
                if (def->arg[j]->type == iocshArgPersistentString)
                    std::free(args[j].sval);
            return LineResult::Next;
        }
    }

    // Redirection comes after conversion, so conversion errors go to the original stderr.
    Redirection redirection;
    if (!redirection.start(parsed, filename, lineno, false))
        return LineResult::Next;
    cmd.func(args.data());
    return LineResult::Next;
}

/* Reads one line of any length without its newline; false at end of input. */
bool readLine(std::FILE *fp, std::string &line)
{
    line.clear();
    char buf[512];
    // fgets splits lines longer than the buffer; pieces are joined until a newline arrives. A last
    // line without a newline still counts.
    while (std::fgets(buf, sizeof buf, fp)) {
        line += buf;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            return true;
        }
    }
    return !line.empty();
}

/* Standard input read a byte at a time, so that nothing is read ahead of the current line:
 * a command whose input is redirected, or a child process, must not lose what follows. */
bool readLineUnbuffered(std::string &line)
{
    line.clear();
    for (;;) {
        char c;
        // EINTR is retried; end of input or another error ends the line, and a partial line is
        // still returned once.
        ssize_t n = ::read(0, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return !line.empty();
        if (c == '\n')
            return true;
        line += c;
    }
}

const char *baseName(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

int runScript(const char *pathname, int depth, const char *fromFile, int fromLine)
{
    // Depth 0 is the top script, so up to maxNesting nested includes run and the next one is
    // refused.
    if (depth > maxNesting) {
        showError(fromFile, fromLine, "Can't open %s: scripts nested deeper than %d levels.",
                  pathname, maxNesting);
        return -1;
    }
    std::FILE *fp = std::fopen(pathname, "r");
    if (!fp) {
        showError(fromFile, fromLine, "Can't open %s: %s", pathname, std::strerror(errno));
        return -1;
    }
    std::unique_ptr<std::FILE, decltype(&std::fclose)> closer(fp, &std::fclose);
    // Messages and echoes name the file without its directory.
    const char *filename = baseName(pathname);
    std::string line;
    int lineno = 0;
    while (readLine(fp, line)) {
        lineno++;
        // A failing line is reported and the script continues; only exit or end of file stops it.
        if (runLine(line, filename, lineno, true, depth) == LineResult::Exit)
            break;
    }
    std::fflush(stdout);
    // 0 even when lines failed; -1 only when the file could not be opened.
    return 0;
}

const char *prompt()
{
    const char *p = envGetConfigParamPtr(&IOCSH_PS1);
    return p ? p : "epics> ";
}

int runInteractive()
{
#ifdef VEXA_HAVE_READLINE
    // readline and its history are used only when stdin is a terminal; piped input goes through
    // readLineUnbuffered.
    const bool useReadline = ::isatty(fileno(stdin));
    if (useReadline) {
        const char *size = envGetConfigParamPtr(&IOCSH_HISTSIZE);
        // History size comes from IOCSH_HISTSIZE; unset, zero, negative or non-numeric values give
        // 50.
        int n = size ? std::atoi(size) : 50;
        using_history();
        stifle_history(n > 0 ? n : 50);
    }
#endif
    std::string line;
    for (;;) {
        bool ok;
#ifdef VEXA_HAVE_READLINE
        if (useReadline) {
            char *text = ::readline(prompt());
            ok = text != nullptr;
            if (ok) {
                line = text;
                // Empty lines are kept out of history.
                if (*text)
                    add_history(text);
                std::free(text);
            }
        } else
#endif
        {
            std::fputs(prompt(), stdout);
            std::fflush(stdout);
            ok = readLineUnbuffered(line);
        }
        if (!ok) {
            // A newline ends the prompt line so later output starts on a fresh line.
            std::fputc('\n', stdout);
            break;
        }
        if (runLine(line, nullptr, 0, false, 0) == LineResult::Exit)
            break;
        std::fflush(stdout);
    }
    std::fflush(stdout);
    return 0;
}

} // namespace

extern "C" void iocshRegister(const iocshFuncDef *piocshFuncDef, iocshCallFunc func)
{
    // A definition without a name or function is refused with a message and nothing changes.
    if (!piocshFuncDef || !piocshFuncDef->name || !func) {
        std::fprintf(stderr, "iocshRegister: incomplete command definition ignored\n");
        return;
    }
    auto &t = tables();
    std::lock_guard guard(t.lock);
    // Replaces any earlier command of the same name, built-ins included.
    t.commands[piocshFuncDef->name] = {piocshFuncDef, func};
}

extern "C" void iocshRegisterVariable(const iocshVarDef *piocshVarDef)
{
    if (!piocshVarDef)
        return;
    auto &t = tables();
    std::lock_guard guard(t.lock);
    // Entries are read until a null name; one without pval is reported and skipped while the rest
    // register, and a repeated name replaces the earlier entry.
    for (; piocshVarDef->name; piocshVarDef++) {
        if (!piocshVarDef->pval) {
            std::fprintf(stderr, "iocshRegisterVariable: variable %s has no address, ignored\n",
                         piocshVarDef->name);
            continue;
        }
        t.variables[piocshVarDef->name] = piocshVarDef;
    }
}

extern "C" void iocshFree(void)
{
    auto &t = tables();
    std::lock_guard guard(t.lock);
    t.commands.clear();
    t.variables.clear();
    // help, var and exit are put back so the shell stays usable.
    t.addBuiltins();
}

extern "C" int iocsh(const char *pathname)
{
    if (pathname)
        return runScript(pathname, 0, nullptr, 0);
    return runInteractive();
}

extern "C" const iocshFuncDef *iocshFindCommand(const char *name)
{
    Command cmd;
    // A null name gives null without a lookup.
    return name && findCommand(name, cmd) ? cmd.def : nullptr;
}

extern "C" int iocshCmd(const char *cmd)
{
    if (!cmd)
        return 0;
    // Runs like interactive input, but an exit line has no effect here; the result is always 0.
    runLine(cmd, nullptr, 0, false, 0);
    std::fflush(stdout);
    return 0;
}
