/* dbLoadTemplate: a substitution file names database files and the macro sets to load
 * each with.
 *
 *   global { SYS = "A" }
 *   file "unit.db" {
 *       pattern { P, N }
 *               { "X:", 1 }
 *   }
 *   file unit.db { { P = "Z:", N = 3 } }
 *
 * The whole file is read first; a syntax error loads nothing. The loads then run as one:
 * if any fails, every record this file loaded is removed again. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "dbStaticLib.h"
#include "dbStaticPvt.h"
#include "errlog.h"
#include "macLib.h"

using namespace dbStatic;

extern "C" {
/* Most variables one pattern may name. */
int dbTemplateMaxVars = 100;
}

namespace {

using Macros = std::vector<std::pair<std::string, std::string>>;

// Token kinds produced by next(): Word is an unquoted run of characters, Str is the inside of a
// quoted string, Punct is one of the four characters { } , = and End marks the end of the text.
enum class T { Word, Str, Punct, End };

// One token with the line it starts on, which every error message uses; an End token has empty
// text.
struct Tk {
    T type = T::End;
    std::string text;
    int line = 0;
};

// Thrown by fail() and caught only in dbLoadTemplate, which reports it once and returns before any
// database is loaded.
struct SubError {
    std::string message;
    int line;
};

// One database load: the expanded file name, the complete macro set for that load, and the line of
// the set's opening brace, which is shown in the error context while it loads.
struct Job {
    std::string file;
    Macros macros;
    int line;
};

class SubParser {
public:
    // Only a reference to text is kept, so the caller's string must outlive the parser; the name
    // and the command macros are copied.
    SubParser(const std::string &name, const std::string &text, const Macros &cmd)
        : name_(name), text_(text), cmd_(cmd)
    {
    }

    // Reads the whole text in one pass and returns the loads in file order; a syntax error throws
    // SubError out of here, so no partial job list is ever returned.
    std::vector<Job> parse()
    {
        std::vector<Job> jobs;
        for (;;) {
            Tk t = next();
            if (t.type == T::End)
                break;
            // Globals accumulate in globals_ and are copied into each job when its set is read, so
            // a global block affects only the sets that come after it.
            if (t.type == T::Word && t.text == "global") {
                Macros defs = definitions("global");
                for (auto &d : defs)
                    set(globals_, d);
                continue;
            }
            if (t.type != T::Word || t.text != "file")
                fail(t, "expected 'file' or 'global' but found " + describe(t));
            Tk f = next();
            if (f.type != T::Word && f.type != T::Str)
                fail(f, "expected a database file name after 'file' but found " + describe(f));
            // The name may be quoted or bare and is expanded before the body is read, so it sees
            // only the globals defined above it.
            std::string file = expandName(f);
            expect("{", f, "after the file name");
            fileBody(file, jobs);
        }
        return jobs;
    }

private:
    [[noreturn]] void fail(const Tk &t, const std::string &msg) { throw SubError{msg, t.line}; }

    static std::string describe(const Tk &t)
    {
        switch (t.type) {
        case T::End: return "the end of the file";
        case T::Str: return "\"" + t.text + "\"";
        default: return "'" + t.text + "'";
        }
    }

    // Replaces the value of a name already present, in place, or appends a new pair, so each name
    // appears once and keeps the position of its first definition while the latest value wins.
    static void set(Macros &m, const std::pair<std::string, std::string> &d)
    {
        for (auto &x : m)
            if (x.first == d.first) {
                x.second = d.second;
                return;
            }
        m.push_back(d);
    }

    /* File names may use the command's macros and the globals. */
    std::string expandName(const Tk &t)
    {
        // A name with no '$' is returned unchanged and no macro handle is created.
        if (t.text.find('$') == std::string::npos)
            return t.text;
        MAC_HANDLE *mac = nullptr;
        if (macCreateHandle(&mac, nullptr))
            fail(t, "cannot create a macro handle");
        // Warnings are suppressed so an undefined macro is reported only through the negative
        // result below, together with the file and line.
        macSuppressWarning(mac, 1);
        for (auto &m : cmd_)
            macPutValue(mac, m.first.c_str(), m.second.c_str());
        for (auto &m : globals_)
            macPutValue(mac, m.first.c_str(), m.second.c_str());
        // The output buffer is four times the input plus 1024 bytes, e.g. 1104 bytes for a
        // 20-character name.
        std::vector<char> buf(t.text.size() * 4 + 1024);
        long n = macExpandString(mac, t.text.c_str(), buf.data(), (long)buf.size());
        macDeleteHandle(mac);
        if (n < 0)
            fail(t, "file name \"" + t.text + "\" uses an undefined macro (expanded: \"" +
                        std::string(buf.data()) + "\")");
        return buf.data();
    }

    // Reads a file block after its opening brace up to the closing brace and appends one job per
    // value set. A pattern stays in force for every later set until the next pattern and applies
    // only within this block.
    void fileBody(const std::string &file, std::vector<Job> &jobs)
    {
        std::vector<std::string> pattern;
        bool havePattern = false;
        for (;;) {
            Tk t = next();
            if (t.type == T::Punct && t.text == "}")
                return;
            if (t.type == T::Word && t.text == "pattern") {
                expect("{", t, "after 'pattern'");
                // A new pattern replaces the previous one entirely; an empty pattern still sets
                // havePattern, so the sets after it must then be empty too.
                pattern.clear();
                havePattern = true;
                for (;;) {
                    Tk n = next();
                    if (n.type == T::Punct && n.text == "}")
                        break;
                    if (n.type == T::Punct && n.text == ",")
                        continue;
                    if (n.type != T::Word && n.type != T::Str)
                        fail(n, "expected a macro name in the pattern but found " + describe(n));
                    pattern.push_back(n.text);
                }
                // Checked only after the whole list has been read, and reported at the line of the
                // 'pattern' word.
                if ((int)pattern.size() > dbTemplateMaxVars)
                    fail(t, "pattern names " + std::to_string(pattern.size()) +
                                " variables; at most " + std::to_string(dbTemplateMaxVars) +
                                " (dbTemplateMaxVars) are allowed");
                continue;
            }
            Tk open = t;
            // The word of the old form is only warned about and skipped; the token after it must
            // then open the set.
            if (t.type == T::Word || t.type == T::Str) {
                /* An old form puts a word before each set. */
                errlogPrintf("Warning: dbLoadTemplate: \"%s\" line %d: the word '%s' before a "
                             "set of values is ignored (deprecated form)\n",
                             name_.c_str(), t.line, t.text.c_str());
                open = next();
            }
            if (open.type != T::Punct || open.text != "{")
                fail(open, "expected 'pattern', '{' or '}' in the body of file \"" + file +
                               "\" but found " + describe(open));
            Job job;
            job.file = file;
            job.line = open.line;
            job.macros.reserve(cmd_.size() + globals_.size() + pattern.size() + 4);
            // Precedence comes from the order of the set() calls: command macros first, then
            // globals, then the set's own values, each replacing a name already present. Example:
            // command P=A, global P=B and a set giving P=C yield P=C; without the set's P the
            // result is P=B.
            job.macros = cmd_;
            for (auto &g : globals_)
                set(job.macros, g);
            if (havePattern) {
                std::vector<Tk> values;
                for (;;) {
                    Tk v = next();
                    if (v.type == T::Punct && v.text == "}")
                        break;
                    if (v.type == T::Punct && v.text == ",")
                        continue;
                    if (v.type != T::Word && v.type != T::Str)
                        fail(v, "expected a value but found " + describe(v));
                    values.push_back(v);
                }
                // Values are matched to the pattern by position, so the counts must be equal:
                // pattern { P, N } followed by { "X:" } fails with 1 value against 2 variables.
                if (values.size() != pattern.size())
                    fail(open, "this set has " + std::to_string(values.size()) +
                                   " values but the pattern names " +
                                   std::to_string(pattern.size()) + " variables");
                for (size_t i = 0; i < values.size(); i++)
                    set(job.macros, {pattern[i], values[i].text});
            } else {
                // Without a pattern, each set is read as NAME=value pairs.
                Macros defs = definitionsBody();
                for (auto &d : defs)
                    set(job.macros, d);
            }
            jobs.push_back(std::move(job));
        }
    }

    // Reads an opening brace and then a NAME=value list; this is used for global blocks.
    Macros definitions(const char *what)
    {
        Tk open = next();
        if (open.type != T::Punct || open.text != "{")
            fail(open, std::string("expected '{' after '") + what + "' but found " + describe(open));
        return definitionsBody();
    }

    /* NAME = value [,] ... } */
    Macros definitionsBody()
    {
        // Commas between pairs are optional, and a name repeated within one block keeps its last
        // value.
        Macros defs;
        for (;;) {
            Tk n = next();
            if (n.type == T::Punct && n.text == "}")
                return defs;
            if (n.type == T::Punct && n.text == ",")
                continue;
            if (n.type != T::Word && n.type != T::Str)
                fail(n, "expected NAME=value but found " + describe(n));
            Tk eq = next();
            if (eq.type != T::Punct || eq.text != "=")
                fail(eq, "expected '=' after macro name " + n.text + " but found " + describe(eq));
            Tk v = next();
            if (v.type != T::Word && v.type != T::Str)
                fail(v, "expected a value for macro " + n.text + " but found " + describe(v));
            set(defs, {n.text, v.text});
        }
    }

    // Reads one token and throws unless it is exactly the punctuation p; 'where' completes the
    // message.
    void expect(const char *p, const Tk &after, const char *where)
    {
        Tk t = next();
        if (t.type != T::Punct || t.text != p)
            fail(t, std::string("expected '") + p + "' " + where + " but found " + describe(t));
        (void)after;
    }

    // Skips whitespace and '#' comments, counting newlines into line_ along the way, then returns
    // one token starting at pos_.
    Tk next()
    {
        for (;;) {
            while (pos_ < text_.size() && isspace((unsigned char)text_[pos_])) {
                if (text_[pos_] == '\n')
                    line_++;
                pos_++;
            }
            if (pos_ >= text_.size()) {
                Tk t;
                t.line = line_;
                return t;
            }
            // A '#' starts a comment only where a token could start; inside a quoted string it is
            // kept as text.
            if (text_[pos_] == '#') {
                while (pos_ < text_.size() && text_[pos_] != '\n')
                    pos_++;
                continue;
            }
            break;
        }
        Tk t;
        t.line = line_;
        char c = text_[pos_];
        if (strchr("{},=", c)) {
            t.type = T::Punct;
            t.text = std::string(1, c);
            pos_++;
            return t;
        }
        // Both quote characters are accepted, and a string ends only at the character that opened
        // it, so "it's" is one string.
        if (c == '"' || c == '\'') {
            size_t j = pos_ + 1;
            std::string s;
            for (;;) {
                // Strings cannot span lines. This also keeps line_ correct, because newlines are
                // counted only between tokens.
                if (j >= text_.size() || text_[j] == '\n')
                    fail(t, std::string("unterminated quoted string: a closing ") + c +
                                " is missing on this line");
                // A backslash and the character after it are copied together and unchanged, so an
                // escaped quote does not end the string and the escape stays in the value.
                if (text_[j] == '\\' && j + 1 < text_.size()) {
                    s += text_[j];
                    s += text_[j + 1];
                    j += 2;
                    continue;
                }
                if (text_[j] == c)
                    break;
                s += text_[j++];
            }
            t.type = T::Str;
            t.text = std::move(s);
            pos_ = j + 1;
            return t;
        }
        // A word runs until whitespace, punctuation, a quote or '#', so a=b lexes as three tokens.
        size_t j = pos_;
        while (j < text_.size() && !isspace((unsigned char)text_[j]) &&
               !strchr("{},=\"'#", text_[j]))
            j++;
        t.type = T::Word;
        t.text = text_.substr(pos_, j - pos_);
        pos_ = j;
        return t;
    }

    std::string name_;
    const std::string &text_;
    Macros cmd_;
    Macros globals_;
    size_t pos_ = 0;
    int line_ = 1;
};

// The check uses access() with R_OK, so a file that exists but cannot be read counts as missing.
bool fileExists(const std::string &p)
{
    return access(p.c_str(), R_OK) == 0;
}

/* Database files are found as named, else next to the substitution file. */
std::string locate(const std::string &file, const std::string &subFile)
{
    // Empty names, absolute paths and names readable from the current directory are returned
    // unchanged.
    if (file.empty() || file[0] == '/' || fileExists(file))
        return file;
    // Example: with substitution file /ioc/db/x.substitutions and unit.db not readable from here,
    // the result is /ioc/db/unit.db if that file is readable.
    size_t slash = subFile.rfind('/');
    if (slash != std::string::npos) {
        std::string beside = subFile.substr(0, slash + 1) + file;
        if (fileExists(beside))
            return beside;
    }
    // Otherwise the name goes to readDatabase as written, to be searched on the path that
    // dbLoadTemplate sets.
    return file;
}

} // namespace

// Returns 0 when every load succeeded. It returns -1 on a usage error, when no database definition
// is loaded, on an unreadable file, on bad command macros, on a syntax error or on a failed load.
extern "C" int dbLoadTemplate(const char *sub_file, const char *cmd_collect)
{
    if (!sub_file || !*sub_file) {
        printf("Usage: dbLoadTemplate \"file\", \"macros\"\n");
        return -1;
    }
    if (!pdbbase) {
        errlogPrintf("dbLoadTemplate: dbLoadDatabase not called\n");
        return -1;
    }
    // The whole file is read into memory in binary mode before parsing starts.
    std::ifstream in(sub_file, std::ios::binary);
    if (!in) {
        errlogPrintf("Error: dbLoadTemplate: cannot open substitution file \"%s\"\n", sub_file);
        return -1;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();

    Macros cmd;
    if (cmd_collect && *cmd_collect) {
        char **pairs = nullptr;
        if (macParseDefns(nullptr, cmd_collect, &pairs) < 0) {
            errlogPrintf("Error: dbLoadTemplate: bad macro definitions \"%s\"\n", cmd_collect);
            return -1;
        }
        // The parsed result is walked as name/value pairs until a null name is reached; a pair
        // with a null value is skipped.
        for (char **p = pairs; p && p[0]; p += 2)
            if (p[1])
                cmd.emplace_back(p[0], p[1]);
        free(pairs);
    }

    std::vector<Job> jobs;
    try {
        // Parsing happens before beginLoad, so a SubError returns from here with nothing loaded.
        SubParser parser(sub_file, text, cmd);
        jobs = parser.parse();
    } catch (const SubError &e) {
        errlogPrintf("Error: %s\n    in substitution file \"%s\" line %d\n", e.message.c_str(),
                     sub_file, e.line);
        return -1;
    }

    /* Database files are searched as dbLoadRecords searches them. */
    const char *env = getenv("EPICS_DB_INCLUDE_PATH");
    // Without the environment variable, the search path is the current directory.
    dbPath(pdbbase, env && *env ? env : ".");
    beginLoad(pdbbase);
    bool ok = true;
    // The loads stop at the first failing job, and endLoad then receives ok=false.
    for (const Job &job : jobs) {
        // Pushed around each load so that messages from the database reader name the substitution
        // file and the set's line. It is popped before the status is checked, so the context stack
        // stays balanced when a load fails.
        pushErrorContext("loaded by dbLoadTemplate from \"" + std::string(sub_file) + "\" line " +
                         std::to_string(job.line));
        long status = readDatabase(&pdbbase, locate(job.file, sub_file).c_str(), nullptr,
                                   nullptr, &job.macros, nullptr);
        popErrorContext();
        if (status) {
            ok = false;
            break;
        }
    }
    endLoad(pdbbase, ok);
    return ok ? 0 : -1;
}
