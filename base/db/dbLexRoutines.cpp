/* Reading .dbd and .db files: the tokenizer with its include stack and macro expansion,
 * the statement parser, and the definition builders. */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dbStaticLib.h"
#include "dbStaticPvt.h"
#include "dbDefs.h"
#include "special.h"
#include "guigroup.h"
#include "errlog.h"
#include "macLib.h"
#include "errSymTbl.h"
#include <algorithm>
#include <climits>

using namespace dbStatic;

namespace {

/* ------------------------------------------------------------------------------------------ */
/* Tokens */

enum class Tok { Word, String, Punct, CDef, End };

// One token, with where it came from: depth is the index in frames_ of the file it was read from,
// which report and warn use to name that file.
struct Token {
    Tok type = Tok::End;
    std::string text;   /* strings: without the quotes, escapes still raw */
    int line = 0;
    size_t depth = 0;   /* include level it came from */
};

/* One file being read. */
struct Frame {
    std::string name;     /* as opened */
    std::string text;
    // pos is the offset of the next unread line; line is the number of the last line read, which
    // report shows for an enclosing file as the line of its include.
    size_t pos = 0;
    int line = 0;
    // The tokens of the current line and the index of the next one to hand out; tokenize refills
    // both for each line.
    std::vector<Token> pending;
    size_t next = 0;
};

// Thrown by fail and caught only in Loader::run; recordtype and field catch it just to free
// partial objects, then rethrow.
struct LoadError {
    std::string message;
    Token at;
};

/* Context lines added by callers (dbLoadTemplate) to every error report. */
thread_local std::vector<std::string> errorContext;

// The characters of unquoted words, so a name such as a:b[1] or a value such as -1.5e+3 needs no
// quotes.
bool isBare(char c)
{
    return isalnum((unsigned char)c) || strchr("_-+:.[]<>;", c) != nullptr;
}

// Reads the whole file with POSIX calls, rejects directories and retries on EINTR. It returns true
// only when read reaches end of file (0); on a read error it returns false, and out may then hold
// part of the file.
bool readFile(const std::string &name, std::string &out)
{
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return false;
    }
    out.clear();
    // st_size is only a size hint; the loop reads until read returns 0 whatever the file's actual
    // length.
    out.reserve((size_t)st.st_size);
    char buf[16384];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            return n == 0;
        }
        out.append(buf, (size_t)n);
    }
}

/* Within one load (a substitution file loads the same files again and again) a file is
 * read once. */
bool readCached(DBBASE *pbase, const std::string &name, std::string &out)
{
    // Outside a load nothing is cached. The cache key is the name exactly as opened, so one file
    // reached by two different names is read twice.
    gphPvt &g = gph(pbase);
    if (g.loadDepth == 0)
        return readFile(name, out);
    auto it = g.fileCache.find(name);
    if (it != g.fileCache.end()) {
        out = it->second;
        return true;
    }
    if (!readFile(name, out))
        return false;
    g.fileCache.emplace(name, out);
    return true;
}

// Reads to end of stream; only ferror decides failure, so an empty stream gives true with empty
// text.
bool readStream(FILE *fp, std::string &out)
{
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
        out.append(buf, n);
    return !ferror(fp);
}

// Splits on ':', trims spaces and tabs, and drops empty parts, so " a : :b" gives {"a", "b"} and a
// null path gives an empty list. The loop runs while start <= size, so the part after a trailing
// colon is looked at too, then dropped as empty.
std::vector<std::string> splitPath(const char *path)
{
    std::vector<std::string> dirs;
    std::string s = path ? path : "";
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find(':', start);
        if (end == std::string::npos)
            end = s.size();
        std::string d = s.substr(start, end - start);
        while (!d.empty() && (d.back() == ' ' || d.back() == '\t'))
            d.pop_back();
        size_t b = d.find_first_not_of(" \t");
        if (b != std::string::npos)
            dirs.push_back(d.substr(b));
        start = end + 1;
    }
    return dirs;
}

// Used only to show the search path in error messages.
std::string joinPath(const std::vector<std::string> &dirs)
{
    std::string s;
    for (size_t i = 0; i < dirs.size(); i++) {
        if (i)
            s += ':';
        s += dirs[i];
    }
    return s;
}

/* C escapes of a quoted field value. */
std::string translateEscapes(const std::string &s)
{
    // Example: "\x4g" gives character 4 followed by g, since \x takes at most two hex digits;
    // "\101" gives 65, since octal takes at most three digits. "\x" with no digit gives x, and a
    // lone backslash at the end stays as it is.
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (c != '\\' || i + 1 >= s.size()) {
            out += c;
            continue;
        }
        c = s[++i];
        switch (c) {
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case 'x': {
            int v = 0, n = 0;
            while (n < 2 && i + 1 < s.size() && isxdigit((unsigned char)s[i + 1])) {
                char h = s[++i];
                v = v * 16 + (isdigit((unsigned char)h) ? h - '0' : (tolower(h) - 'a' + 10));
                n++;
            }
            out += n ? (char)v : 'x';
            break;
        }
        default:
            if (c >= '0' && c <= '7') {
                int v = c - '0', n = 1;
                while (n < 3 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7') {
                    v = v * 8 + (s[++i] - '0');
                    n++;
                }
                out += (char)v;
            } else {
                out += c; /* \" \\ \' \? and anything else: the character itself */
            }
        }
    }
    return out;
}

/* The part of a line before a comment: '#' outside a quoted string. */
size_t commentStart(const std::string &line)
{
    // A backslash inside quotes skips the next character, so \" does not end the string and a '#'
    // after it is still quoted.
    bool quoted = false;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (quoted) {
            if (c == '\\')
                i++;
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '#') {
            // Only a '%' that is the first non-blank character marks a C line; a '%' anywhere else
            // is ignored here.
            return i;
        } else if (c == '%') {
            /* A C line of a record type is copied verbatim, '#' included. */
            size_t b = line.find_first_not_of(" \t");
            if (b == i)
                return std::string::npos;
        }
    }
    return std::string::npos;
}

/* ------------------------------------------------------------------------------------------ */
/* The reader of one load */

class Loader {
public:
    // One Loader reads one top-level file with its includes; frames_ is the stack of open files,
    // and the file on top is the one being read.
    Loader(DBBASE *pbase, MAC_HANDLE *mac, std::string macroText)
        : pbase_(pbase), mac_(mac), macroText_(std::move(macroText))
    {
    }

    /* Reads everything; false after an error was reported. */
    bool run(const std::string &filename, std::string text)
    {
        Frame f;
        f.name = filename;
        f.text = std::move(text);
        frames_.push_back(std::move(f));
        try {
            while (peek().type != Tok::End)
                statement();
            return true;
        } catch (const LoadError &e) {
            report(e);
            return false;
        }
    }

private:
    /* ---- errors ---- */

    [[noreturn]] void fail(const Token &at, const std::string &msg) { throw LoadError{msg, at}; }

    // The error's own frame shows the token's line, and each enclosing frame shows its current
    // line, which is where its include was read. The depth is clamped because frames of finished
    // files may already be popped. Context lines from errorContext come last, the most recently
    // pushed first.
    void report(const LoadError &e)
    {
        std::string s = "Error: " + e.message + "\n";
        size_t depth = std::min(e.at.depth, frames_.empty() ? 0 : frames_.size() - 1);
        for (size_t k = depth + 1; k-- > 0;) {
            if (k >= frames_.size())
                continue;
            int line = (k == depth) ? e.at.line : frames_[k].line;
            s += (k == depth ? "    in file \"" : "    included from \"") + frames_[k].name +
                 "\" line " + std::to_string(line) + "\n";
        }
        if (!macroText_.empty())
            s += "    with macros \"" + macroText_ + "\"\n";
        for (auto it = errorContext.rbegin(); it != errorContext.rend(); ++it)
            s += "    " + *it + "\n";
        errlogMessage(s.c_str());
    }

    // Warnings name only the token's own file and line, without the include chain or the macros.
    void warn(const Token &at, const std::string &msg)
    {
        size_t depth = std::min(at.depth, frames_.size() - 1);
        errlogPrintf("Warning: %s\n    in file \"%s\" line %d\n", msg.c_str(),
                     frames_[depth].name.c_str(), at.line);
    }

    /* ---- tokenizer ---- */

    bool readLine(Frame &f)
    {
        // Consumes one line: drops a trailing CR, cuts the comment, expands macros only when a '$'
        // is present, and tokenizes. A blank line leaves pending empty, and peek then reads on.
        if (f.pos >= f.text.size())
            return false;
        size_t end = f.text.find('\n', f.pos);
        if (end == std::string::npos)
            end = f.text.size();
        std::string line = f.text.substr(f.pos, end - f.pos);
        f.pos = end + 1;
        f.line++;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Comments are cut before expansion, so a '#' that comes from a macro value stays part of
        // the text.
        size_t c = commentStart(line);
        if (c != std::string::npos)
            line.resize(c);
        if (mac_ && line.find('$') != std::string::npos)
            line = expand(line, f);
        tokenize(line, f);
        return true;
    }

    std::string expand(const std::string &line, Frame &f)
    {
        // A negative result from macExpandString marks a failed expansion, and its absolute value
        // is the length. The buffer grows fourfold until the text fits with a terminator: a
        // 100-character line starts at 1024 bytes, then 4096.
        std::vector<char> buf(std::max<size_t>(line.size() * 2 + 256, 1024));
        long n;
        for (;;) {
            n = macExpandString(mac_, line.c_str(), buf.data(), (long)buf.size());
            long len = n < 0 ? -n : n;
            if ((size_t)len + 1 < buf.size())
                break;
            buf.resize(buf.size() * 4);
        }
        std::string out(buf.data());
        // On failure the expanded text is searched for ",undefined" or ",recursive", and the name
        // is taken from the nearest "$(" or "${" before it. Example: in "x$(A,undefined)" the tag
        // is at 4 and "$(" at 1, so the name is "A".
        if (n < 0) {
            Token t;
            t.line = f.line;
            t.depth = frames_.size() - 1;
            for (const char *kind : {"undefined", "recursive"}) {
                std::string tag = std::string(",") + kind;
                size_t p = out.find(tag);
                if (p == std::string::npos)
                    continue;
                size_t open = out.rfind("$(", p);
                size_t open2 = out.rfind("${", p);
                if (open == std::string::npos || (open2 != std::string::npos && open2 > open))
                    open = open2;
                std::string name = open == std::string::npos ? "?" : out.substr(open + 2, p - open - 2);
                if (std::string(kind) == "undefined")
                    fail(t, "macro \"" + name + "\" is undefined (no value given and no default)");
                fail(t, "macro \"" + name + "\" is defined in terms of itself");
            }
            fail(t, "macro expansion failed");
        }
        return out;
    }

    // A '%' takes the rest of the line as one CDef token. A quoted string must close on its own
    // line. Escapes inside it are kept raw, backslash and next character both, so translateEscapes
    // can handle them later.
    void tokenize(const std::string &line, Frame &f)
    {
        f.pending.clear();
        f.next = 0;
        size_t depth = frames_.size() - 1;
        size_t i = 0;
        while (i < line.size()) {
            char c = line[i];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
                i++;
                continue;
            }
            Token t;
            t.line = f.line;
            t.depth = depth;
            if (c == '%') {
                t.type = Tok::CDef;
                t.text = line.substr(i + 1);
                f.pending.push_back(std::move(t));
                break;
            }
            if (strchr("{}(),", c)) {
                t.type = Tok::Punct;
                t.text = std::string(1, c);
                i++;
            } else if (c == '"') {
                size_t j = i + 1;
                std::string s;
                bool closed = false;
                while (j < line.size()) {
                    if (line[j] == '\\' && j + 1 < line.size()) {
                        s += line[j];
                        s += line[j + 1];
                        j += 2;
                        continue;
                    }
                    if (line[j] == '"') {
                        closed = true;
                        break;
                    }
                    s += line[j++];
                }
                if (!closed)
                    fail(t, "unterminated quoted string: a closing '\"' is missing on this line");
                t.type = Tok::String;
                t.text = std::move(s);
                // i moves past the closing quote.
                i = j + 1;
            } else if (isBare(c)) {
                size_t j = i;
                while (j < line.size() && isBare(line[j]))
                    j++;
                t.type = Tok::Word;
                t.text = line.substr(i, j - i);
                i = j;
            } else {
                // An unprintable character is shown as \x followed by two hex digits so that the
                // message stays readable.
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02x", (unsigned char)c);
                std::string ch = isprint((unsigned char)c) ? std::string(1, c) : std::string(hex);
                fail(t, "unexpected character '" + ch + "'");
            }
            f.pending.push_back(std::move(t));
        }
    }

    // Does not consume. When the included file on top is used up it is popped, and reading goes on
    // with the rest of the enclosing file, so a statement can continue across the end of an
    // included file. Only the outermost file's end gives End.
    const Token &peek()
    {
        for (;;) {
            Frame &f = frames_.back();
            if (f.next < f.pending.size())
                return f.pending[f.next];
            if (readLine(f))
                continue;
            if (frames_.size() > 1) {
                frames_.pop_back();
                continue;
            }
            eof_.type = Tok::End;
            eof_.line = f.line;
            eof_.depth = 0;
            // eof_ is a member because a reference is returned; next() copies it.
            return eof_;
        }
    }

    // End is never consumed, so calls after the end keep returning it.
    Token next()
    {
        Token t = peek();
        if (t.type != Tok::End)
            frames_.back().next++;
        return t;
    }

    std::string describe(const Token &t)
    {
        switch (t.type) {
        case Tok::End: return "the end of the file";
        case Tok::String: return "\"" + t.text + "\"";
        case Tok::CDef: return "a '%' line";
        default: return "'" + t.text + "'";
        }
    }

    void expect(const char *punct, const char *what)
    {
        Token t = next();
        if (t.type != Tok::Punct || t.text != punct)
            fail(t, std::string("expected '") + punct + "' " + what + " but found " + describe(t));
    }

    bool accept(const char *punct)
    {
        const Token &t = peek();
        if (t.type == Tok::Punct && t.text == punct) {
            next();
            return true;
        }
        return false;
    }

    /* A name or value: a bare word or a quoted string. */
    Token value(const char *what)
    {
        // Both a bare word and a quoted string are accepted wherever a name or value may appear.
        Token t = next();
        if (t.type != Tok::Word && t.type != Tok::String)
            fail(t, std::string("expected ") + what + " but found " + describe(t));
        return t;
    }

    /* ---- includes and paths ---- */

    std::vector<std::string> &path() { return gph(pbase_).path; }

    // A name containing '/' is opened as given. Otherwise each path directory is tried in order,
    // "." meaning the name unchanged, and the first readable file wins. The new frame goes on top,
    // so the rest of the current line is read only after the included file ends.
    void include()
    {
        Token f = value("a file name after include");
        std::string name = f.text;
        std::string found;
        std::string text;
        bool ok = false;
        if (name.find('/') != std::string::npos) {
            ok = readCached(pbase_, name, text);
            found = name;
        } else {
            for (const auto &d : path()) {
                std::string candidate = d == "." ? name : d + "/" + name;
                if (readCached(pbase_, candidate, text)) {
                    found = candidate;
                    ok = true;
                    break;
                }
            }
        }
        if (!ok)
            fail(f, "include file \"" + name + "\" not found (path \"" + joinPath(path()) + "\")");
        // The depth check stops a file that includes itself from nesting without end.
        if (frames_.size() > 100)
            fail(f, "includes nested more than 100 deep (does \"" + name + "\" include itself?)");
        Frame fr;
        fr.name = found;
        fr.text = std::move(text);
        frames_.push_back(std::move(fr));
    }

    /* ---- statements ---- */

    void statement()
    {
        // path replaces the search path, while addpath appends to it; both last for the rest of
        // the load and beyond, since the path is kept in gph.
        Token kw = next();
        if (kw.type == Tok::CDef)
            return; /* C lines outside a record type have nowhere to go */
        if (kw.type != Tok::Word)
            fail(kw, "expected a statement (record, field, menu, recordtype, device, include, ...) "
                     "but found " + describe(kw));
        const std::string &k = kw.text;
        if (k == "include") include();
        else if (k == "path") path() = splitPath(value("a path after path").text.c_str());
        else if (k == "addpath") {
            for (auto &d : splitPath(value("a path after addpath").text.c_str()))
                path().push_back(d);
        }
        else if (k == "menu") menu();
        else if (k == "recordtype") recordtype();
        else if (k == "device") device();
        else if (k == "driver") simpleList("driver");
        else if (k == "registrar") simpleList("registrar");
        else if (k == "function") simpleList("function");
        else if (k == "variable") variable();
        else if (k == "breaktable") breaktable();
        else if (k == "record" || k == "grecord") record(kw);
        else if (k == "alias") topAlias();
        else {
            // Used only to find a suggestion for the message.
            static const std::vector<std::string> keywords = {
                "include", "path", "addpath", "menu", "recordtype", "device", "driver",
                "registrar", "function", "variable", "breaktable", "record", "grecord", "alias"};
            std::string s = suggest(k, keywords);
            fail(kw, "unknown statement '" + k + "'" +
                         (s.empty() ? std::string() : "; did you mean '" + s + "'?"));
        }
    }

    // include is allowed among the choices. A menu that already exists is still parsed in full, so
    // its errors are reported, but the new definition is discarded.
    void menu()
    {
        expect("(", "after menu");
        Token name = value("a menu name");
        expect(")", "after the menu name");
        expect("{", "to open the menu's choices");
        std::vector<std::pair<std::string, std::string>> choices;
        for (;;) {
            if (accept("}"))
                break;
            Token kw = next();
            if (kw.type == Tok::Word && kw.text == "include") {
                include();
                continue;
            }
            if (kw.type != Tok::Word || kw.text != "choice")
                fail(kw, "expected choice(...) or '}' in menu " + name.text + " but found " +
                             describe(kw));
            expect("(", "after choice");
            Token id = value("a choice name");
            expect(",", "after the choice name");
            Token str = value("a choice string");
            expect(")", "after the choice string");
            for (auto &c : choices)
                if (c.first == id.text)
                    fail(id, "choice " + id.text + " appears twice in menu " + name.text);
            choices.emplace_back(id.text, str.text);
        }
        if (dbFindMenu(pbase_, name.text.c_str()))
            return; /* defined already: the first definition stays */
        addMenu(pbase_, name.text, choices);
    }

    // The unknown case returns -1 cast to dbfType; callers test it with (int)ft < 0.
    static dbfType fieldType(const std::string &s)
    {
        for (const auto &m : pamapdbfType)
            if (s == m.strvalue)
                return m.value;
        return (dbfType)-1;
    }

    // A repeated definition is still built in full, so its errors are reported, and only then
    // discarded. On any error the partial type, with the fields completed so far, is freed before
    // the error is rethrown; field() frees its own half-built field.
    void recordtype()
    {
        expect("(", "after recordtype");
        Token name = value("a record type name");
        expect(")", "after the record type name");
        expect("{", "to open the record type's fields");
        bool duplicate = gph(pbase_).recordTypes.count(name.text) != 0;
        dbRecordType *prt = static_cast<dbRecordType *>(calloc(1, sizeof(dbRecordType)));
        ellInit(&prt->attributeList);
        ellInit(&prt->recList);
        ellInit(&prt->devList);
        ellInit(&prt->cdefList);
        prt->name = dupString(name.text);
        std::vector<dbFldDes *> fields;
        try {
            for (;;) {
                if (accept("}"))
                    break;
                Token kw = next();
                if (kw.type == Tok::CDef) {
                    dbText *pt = static_cast<dbText *>(calloc(1, sizeof(dbText)));
                    pt->text = dupString(kw.text);
                    ellAdd(&prt->cdefList, &pt->node);
                    continue;
                }
                if (kw.type == Tok::Word && kw.text == "include") {
                    include();
                    continue;
                }
                if (kw.type != Tok::Word || kw.text != "field")
                    fail(kw, "expected field(...), include or '}' in record type " + name.text +
                                 " but found " + describe(kw));
                fields.push_back(field(prt, fields));
            }
            if (fields.empty())
                fail(name, "record type " + name.text + " has no fields");
        } catch (...) {
            // papFldDes is filled here so freeRecordType can reach the fields already built.
            prt->papFldDes = static_cast<dbFldDes **>(calloc(fields.size() + 1, sizeof(dbFldDes *)));
            for (size_t i = 0; i < fields.size(); i++)
                prt->papFldDes[i] = fields[i];
            prt->no_fields = (short)fields.size();
            freeRecordType(prt);
            throw;
        }
        prt->no_fields = (short)fields.size();
        prt->papFldDes = static_cast<dbFldDes **>(calloc(fields.size() + 1, sizeof(dbFldDes *)));
        for (size_t i = 0; i < fields.size(); i++)
            prt->papFldDes[i] = fields[i];
        if (duplicate) {
            freeRecordType(prt);
            return;
        }
        // The type gets its field indexes, sort order and link list before addRecordType makes it
        // findable by name.
        finishRecordType(pbase_, prt);
        addRecordType(pbase_, prt);
    }

    // Defaults are ASL1 and decimal. The DBF_STRING size and DBF_MENU menu checks run after the
    // body, so attributes may come in any order; with ignoreMissingMenus a menu field may have no
    // menu.
    dbFldDes *field(dbRecordType *prt, const std::vector<dbFldDes *> &fields)
    {
        expect("(", "after field");
        Token name = value("a field name");
        expect(",", "after the field name");
        Token type = value("a field type (DBF_...)");
        expect(")", "after the field type");
        for (auto *f : fields)
            if (name.text == f->name)
                fail(name, "field " + name.text + " is defined twice in record type " + prt->name);
        // A field name must be 1 to 60 characters long.
        if (name.text.empty() || name.text.size() > 60)
            fail(name, "bad field name \"" + name.text + "\"");
        dbfType ft = fieldType(type.text);
        if ((int)ft < 0) {
            std::vector<std::string> names;
            for (const auto &m : pamapdbfType)
                names.push_back(m.strvalue);
            std::string s = suggest(type.text, names);
            fail(type, "unknown field type " + type.text + " for field " + name.text +
                           (s.empty() ? std::string() : "; did you mean " + s + "?"));
        }
        dbFldDes *pfld = static_cast<dbFldDes *>(calloc(1, sizeof(dbFldDes)));
        pfld->name = dupString(name.text);
        pfld->field_type = ft;
        pfld->pdbRecordType = prt;
        pfld->as_level = ASL1;
        pfld->base = CT_DECIMAL;
        try {
            expect("{", "to open the field's attributes");
            for (;;) {
                if (accept("}"))
                    break;
                fieldAttribute(pfld);
            }
            if (ft == DBF_STRING && pfld->size <= 0)
                fail(name, "field " + name.text + " is DBF_STRING but has no size()");
            if (ft == DBF_MENU && !pfld->ftPvt && !pbase_->ignoreMissingMenus)
                fail(name, "field " + name.text + " is DBF_MENU but has no menu()");
        } catch (...) {
            freeFldDes(pfld);
            throw;
        }
        return pfld;
    }

    static int tableValue(const std::string &s, const char *const *names, const int *values, int n)
    {
        for (int i = 0; i < n; i++)
            if (s == names[i])
                return values[i];
        return -1;
    }

    int integer(const Token &t, const char *what)
    {
        char *end;
        errno = 0;
        // strtol with base 0 reads "0x10" as 16 and "010" as 8. Empty text, trailing characters,
        // overflow and values outside short range are all rejected, since the results go into
        // short fields.
        long v = strtol(t.text.c_str(), &end, 0);
        if (t.text.empty() || *end || errno || v < SHRT_MIN || v > SHRT_MAX)
            fail(t, std::string("expected an integer for ") + what + " but found " + describe(t));
        return (int)v;
    }

    // Each attribute has the form name(value). A repeated attribute overwrites the earlier one;
    // prompt, extra and initial free the old string first.
    void fieldAttribute(dbFldDes *pfld)
    {
        Token kw = next();
        if (kw.type != Tok::Word)
            fail(kw, std::string("expected a field attribute or '}' for field ") + pfld->name +
                         " but found " + describe(kw));
        const std::string &k = kw.text;
        expect("(", ("after " + k).c_str());
        Token v = value(("the value of " + k).c_str());
        expect(")", ("after the value of " + k).c_str());
        if (k == "prompt") {
            free(pfld->prompt);
            pfld->prompt = dupString(v.text);
        } else if (k == "promptgroup") {
            int g = -1;
            for (const auto &m : pamapguiGroup)
                if (v.text == m.strvalue)
                    g = m.value;
            // A name from pamapguiGroup is tried first, and a number only when the text starts
            // with a digit.
            if (g < 0 && !v.text.empty() && isdigit((unsigned char)v.text[0]))
                g = integer(v, "promptgroup");
            if (g < 0)
                fail(v, "unknown prompt group " + v.text + " for field " + pfld->name +
                            " (expected GUI_COMMON, GUI_INPUTS, ...)");
            pfld->promptgroup = (short)g;
        } else if (k == "special") {
            int s = -1;
            for (const auto &m : pamapspcType)
                if (v.text == m.strvalue)
                    s = m.value;
            if (s < 0 && !v.text.empty() && isdigit((unsigned char)v.text[0]))
                s = integer(v, "special");
            if (s < 0)
                fail(v, "unknown special " + v.text + " for field " + pfld->name +
                            " (expected SPC_NOMOD, SPC_MOD, ... or a number)");
            pfld->special = (short)s;
        } else if (k == "pp") {
            if (v.text == "TRUE") pfld->process_passive = 1;
            else if (v.text == "FALSE") pfld->process_passive = 0;
            else fail(v, "pp must be TRUE or FALSE, not " + describe(v));
        } else if (k == "interest") {
            pfld->interest = (short)integer(v, "interest");
        } else if (k == "base") {
            if (v.text == "DECIMAL") pfld->base = CT_DECIMAL;
            else if (v.text == "HEX") pfld->base = CT_HEX;
            else fail(v, "base must be DECIMAL or HEX, not " + describe(v));
        } else if (k == "size") {
            int n = integer(v, "size");
            if (n <= 0)
                fail(v, std::string("size of field ") + pfld->name + " must be positive");
            pfld->size = (short)n;
        } else if (k == "extra") {
            free(pfld->extra);
            pfld->extra = dupString(v.text);
        } else if (k == "menu") {
            dbMenu *pm = dbFindMenu(pbase_, v.text.c_str());
            if (!pm && !pbase_->ignoreMissingMenus)
                fail(v, "menu " + v.text + " of field " + pfld->name +
                            " is not defined (load its .dbd before this record type)");
            if (pfld->field_type != DBF_MENU)
                fail(v, std::string("menu() given for field ") + pfld->name + ", which is " +
                            pamapdbfType[pfld->field_type].strvalue + ", not DBF_MENU");
            // With ignoreMissingMenus an unknown menu leaves ftPvt null.
            pfld->ftPvt = pm;
        } else if (k == "initial") {
            free(pfld->initial);
            pfld->initial = dupString(v.text);
        } else if (k == "asl") {
            if (v.text == "ASL0") pfld->as_level = ASL0;
            else if (v.text == "ASL1") pfld->as_level = ASL1;
            else fail(v, "asl must be ASL0 or ASL1, not " + describe(v));
        } else if (k == "prop") {
            if (v.text == "YES") pfld->prop = 1;
            else if (v.text == "NO") pfld->prop = 0;
            else fail(v, "prop must be YES or NO, not " + describe(v));
        } else {
            static const std::vector<std::string> attrs = {
                "prompt", "promptgroup", "special", "pp", "interest", "base", "size", "extra",
                "menu", "initial", "asl", "prop"};
            std::string s = suggest(k, attrs);
            fail(kw, "unknown field attribute '" + k + "' for field " + pfld->name +
                         (s.empty() ? std::string() : "; did you mean '" + s + "'?"));
        }
    }

    // The record type must already be loaded. addDevice's error text, set through setError,
    // becomes the message here through lastError.
    void device()
    {
        expect("(", "after device");
        Token rt = value("a record type name");
        expect(",", "after the record type");
        Token lt = value("a link type");
        expect(",", "after the link type");
        Token dset = value("a device support (dset) name");
        expect(",", "after the dset name");
        Token choice = value("a device type (DTYP) string");
        expect(")", "after the DTYP string");
        auto &types = gph(pbase_).recordTypes;
        auto it = types.find(rt.text);
        if (it == types.end())
            fail(rt, "device(" + rt.text + ", ...): record type " + rt.text +
                         " is not defined (load its .dbd first)");
        long status = addDevice(pbase_, it->second, lt.text, dset.text, choice.text);
        if (status)
            fail(lt, lastError());
    }

    // Handles driver, registrar and function. A name already known is skipped silently. Each
    // addition pushes an undo step to the journal, when there is one, that looks the entry up by
    // name and frees it.
    void simpleList(const std::string &what)
    {
        expect("(", ("after " + what).c_str());
        Token name = value(("a " + what + " name").c_str());
        expect(")", ("after the " + what + " name").c_str());
        gphPvt &g = gph(pbase_);
        dbJournal *j = journal(pbase_);
        DBBASE *pbase = pbase_;
        std::string n = name.text;
        if (what == "driver") {
            if (g.drivers.count(n))
                return;
            drvSup *pd = static_cast<drvSup *>(calloc(1, sizeof(drvSup)));
            pd->name = dupString(n);
            ellAdd(&pbase->drvList, &pd->node);
            g.drivers[n] = pd;
            if (j)
                j->undo.push_back([pbase, n] {
                    auto &d = gph(pbase).drivers;
                    drvSup *p = d[n];
                    d.erase(n);
                    ellDelete(&pbase->drvList, &p->node);
                    free(p->name);
                    free(p);
                });
            return;
        }
        bool reg = what == "registrar";
        auto &map = reg ? g.registrars : g.functions;
        if (map.count(n))
            return;
        dbText *pt = static_cast<dbText *>(calloc(1, sizeof(dbText)));
        pt->text = dupString(n);
        ellAdd(reg ? &pbase->registrarList : &pbase->functionList, &pt->node);
        map[n] = pt;
        if (j)
            j->undo.push_back([pbase, n, reg] {
                gphPvt &g2 = gph(pbase);
                auto &m = reg ? g2.registrars : g2.functions;
                dbText *p = m[n];
                m.erase(n);
                ellDelete(reg ? &pbase->registrarList : &pbase->functionList, &p->node);
                free(p->text);
                free(p);
            });
    }

    // The type defaults to int; only int and double are accepted, and an existing variable keeps
    // its first type.
    void variable()
    {
        expect("(", "after variable");
        Token name = value("a variable name");
        std::string type = "int";
        if (accept(",")) {
            Token t = value("a variable type (int or double)");
            if (t.text != "int" && t.text != "double")
                fail(t, "variable " + name.text + " has type " + t.text +
                            "; the type must be int or double");
            type = t.text;
        }
        expect(")", "after the variable");
        gphPvt &g = gph(pbase_);
        if (g.variables.count(name.text))
            return;
        dbVariableDef *pv = static_cast<dbVariableDef *>(calloc(1, sizeof(dbVariableDef)));
        pv->name = dupString(name.text);
        pv->type = dupString(type);
        ellAdd(&pbase_->variableList, &pv->node);
        g.variables[name.text] = pv;
        if (dbJournal *j = journal(pbase_)) {
            DBBASE *pbase = pbase_;
            std::string n = name.text;
            j->undo.push_back([pbase, n] {
                auto &m = gph(pbase).variables;
                dbVariableDef *p = m[n];
                m.erase(n);
                ellDelete(&pbase->variableList, &p->node);
                free(p->name);
                free(p->type);
                free(p);
            });
        }
    }

    // Commas between values are optional. Values come in raw, engineering pairs, at least two
    // points. Equal raw values are always rejected because the slope divides by their difference;
    // decreasing ones only when dbBptNotMonotonic is clear.
    void breaktable()
    {
        expect("(", "after breaktable");
        Token name = value("a breakpoint table name");
        expect(")", "after the table name");
        expect("{", "to open the table's values");
        std::vector<double> values;
        std::vector<Token> toks;
        for (;;) {
            if (accept("}"))
                break;
            if (accept(","))
                continue;
            Token t = value("a number or '}'");
            char *end;
            double d = strtod(t.text.c_str(), &end);
            if (t.text.empty() || *end)
                fail(t, "breakpoint table " + name.text + ": " + describe(t) + " is not a number");
            values.push_back(d);
            toks.push_back(t);
        }
        if (values.size() % 2)
            fail(toks.back(), "breakpoint table " + name.text +
                                  " has an odd number of values: they come in raw, engineering pairs");
        size_t n = values.size() / 2;
        if (n < 2)
            fail(name, "breakpoint table " + name.text + " needs at least two points");
        for (size_t i = 1; i < n; i++) {
            double dr = values[2 * i] - values[2 * i - 2];
            if (dr == 0 || (dr < 0 && !dbBptNotMonotonic))
                fail(toks[2 * i], "breakpoint table " + name.text +
                                      ": raw values must increase (point " + std::to_string(i + 1) +
                                      ")" + (dr == 0 ? "" : "; set dbBptNotMonotonic to allow this"));
        }
        gphPvt &g = gph(pbase_);
        // A repeated table is checked in full but then ignored; the first one stays.
        if (g.breaktables.count(name.text))
            return;
        brkTable *pb = static_cast<brkTable *>(calloc(1, sizeof(brkTable)));
        pb->name = dupString(name.text);
        pb->number = (long)n;
        pb->paBrkInt = static_cast<brkInt *>(calloc(n, sizeof(brkInt)));
        for (size_t i = 0; i < n; i++) {
            pb->paBrkInt[i].raw = values[2 * i];
            pb->paBrkInt[i].eng = values[2 * i + 1];
        }
        // Example: points (0,0), (10,5), (20,25) give slopes 0.5 and 2.0, and the last point
        // copies 2.0.
        for (size_t i = 0; i + 1 < n; i++)
            pb->paBrkInt[i].slope = (pb->paBrkInt[i + 1].eng - pb->paBrkInt[i].eng) /
                                    (pb->paBrkInt[i + 1].raw - pb->paBrkInt[i].raw);
        pb->paBrkInt[n - 1].slope = pb->paBrkInt[n - 2].slope;
        ellAdd(&pbase_->bptList, &pb->node);
        g.breaktables[name.text] = pb;
        if (dbJournal *j = journal(pbase_)) {
            DBBASE *pbase = pbase_;
            std::string nm = name.text;
            j->undo.push_back([pbase, nm] {
                auto &m = gph(pbase).breaktables;
                brkTable *p = m[nm];
                m.erase(nm);
                ellDelete(&pbase->bptList, &p->node);
                free(p->name);
                free(p->paBrkInt);
                free(p);
            });
        }
    }

    // One body entry of a record; value is unused for an alias.
    struct Item {
        enum Kind { Field, Info, Alias } kind;
        Token name;
        Token value;
    };

    // The body is optional. All items are parsed before any is applied, so a syntax error in the
    // body leaves the record untouched. Only quoted values get escapes translated; bare words stay
    // as written.
    void record(const Token &kw)
    {
        expect("(", ("after " + kw.text).c_str());
        Token type = value("a record type");
        expect(",", "after the record type");
        Token name = value("a record name");
        expect(")", "after the record name");
        std::vector<Item> items;
        if (accept("{")) {
            for (;;) {
                if (accept("}"))
                    break;
                Token k = next();
                if (k.type != Tok::Word || (k.text != "field" && k.text != "info" && k.text != "alias"))
                    fail(k, "expected field(...), info(...), alias(...) or '}' in record \"" +
                                name.text + "\" but found " + describe(k));
                expect("(", ("after " + k.text).c_str());
                Item it;
                if (k.text == "alias") {
                    it.kind = Item::Alias;
                    it.name = value("an alias name");
                } else {
                    it.kind = k.text == "field" ? Item::Field : Item::Info;
                    it.name = value(k.text == "field" ? "a field name" : "an info name");
                    expect(",", ("after the " + k.text + " name").c_str());
                    it.value = value(k.text == "field" ? "a field value" : "an info value");
                    if (it.value.type == Tok::String)
                        it.value.text = translateEscapes(it.value.text);
                }
                expect(")", ("to close " + k.text).c_str());
                items.push_back(std::move(it));
            }
        }
        applyRecord(kw, type, name, items);
    }

    void applyRecord(const Token &kw, const Token &type, const Token &name, std::vector<Item> &items)
    {
        DBENTRY e;
        dbInitEntry(pbase_, &e);
        // Finish calls dbFinishEntry on every way out, including the throws from fail.
        struct Finish {
            DBENTRY *e;
            ~Finish() { dbFinishEntry(e); }
        } finish{&e};
        if (dbFindRecordType(&e, type.text.c_str())) {
            std::vector<std::string> names;
            for (auto &p : gph(pbase_).recordTypes)
                names.push_back(p.first);
            std::string s = suggest(type.text, names);
            fail(type, "record type \"" + type.text + "\" of record \"" + name.text +
                           "\" is not defined" +
                           (s.empty() ? std::string(" (is its .dbd loaded?)")
                                      : "; did you mean \"" + s + "\"?"));
        }
        dbRecordType *prt = e.precordType;
        // A zero status means the record exists: it is reopened for more fields, but only with the
        // same type, and snapshotRecord runs before any field changes.
        if (!dbFindRecord(&e, name.text.c_str())) {
            if (dbRecordsOnceOnly)
                fail(name, "record \"" + name.text + "\" is already defined and dbRecordsOnceOnly is set");
            if (e.precordType != prt)
                fail(type, "record \"" + name.text + "\" already exists with type \"" +
                               e.precordType->name + "\"; it cannot be redefined with type \"" +
                               type.text + "\"");
            snapshotRecord(pbase_, e.precnode);
        } else {
            e.precordType = prt;
            long status = dbCreateRecord(&e, name.text.c_str());
            if (status)
                fail(name, "cannot create record \"" + name.text + "\": " + statusText(status));
            // The warning does not stop the load.
            if (strchr("-+[{", name.text[0]))
                warn(name, "record name \"" + name.text + "\" starts with '" +
                               name.text.substr(0, 1) + "', which some tools take for an option");
        }
        dbRecordNode *pnode = e.precnode;
        if (kw.text == "grecord")
            dbVisibleRecord(&e);
        /* DTYP first: the device link's form depends on it. When this body also gives the
         * device link, the link's old text must not stand in the new device's way. */
        bool hasDtyp = false, hasDevLink = false;
        const char *devLink = devLinkName(prt);
        for (auto &it : items) {
            if (it.kind != Item::Field)
                continue;
            hasDtyp |= it.name.text == "DTYP";
            hasDevLink |= devLink && it.name.text == devLink;
        }
        // The old device link text is cleared first, since the new DTYP would have to accept it.
        if (hasDtyp && hasDevLink && !dbFindField(&e, devLink))
            dbPutString(&e, "");
        // DTYP items go first, the rest in file order: a body of OUT, DTYP, VAL is applied as
        // DTYP, OUT, VAL.
        std::vector<Item *> order;
        for (auto &it : items)
            if (it.kind == Item::Field && it.name.text == "DTYP")
                order.push_back(&it);
        for (auto &it : items)
            if (!(it.kind == Item::Field && it.name.text == "DTYP"))
                order.push_back(&it);
        for (Item *it : order) {
            // Restored before each item so that every item starts from this record, whatever the
            // previous call left in the entry.
            e.precnode = pnode;
            e.precordType = prt;
            if (it->kind == Item::Alias) {
                long status = dbCreateAlias(&e, it->name.text.c_str());
                if (status)
                    fail(it->name, "cannot create alias \"" + it->name.text + "\" of record \"" +
                                       name.text + "\": " + statusText(status));
                continue;
            }
            if (it->kind == Item::Info) {
                dbPutInfo(&e, it->name.text.c_str(), it->value.text.c_str());
                continue;
            }
            const std::string &f = it->name.text;
            if (dbFindField(&e, f.c_str())) {
                std::vector<std::string> names;
                for (int i = 0; i < prt->no_fields; i++)
                    names.push_back(prt->papFldDes[i]->name);
                std::string s = suggest(f, names);
                fail(it->name, "record \"" + name.text + "\" of type \"" + prt->name +
                                   "\" has no field \"" + f + "\"" +
                                   (s.empty() ? std::string() : "; did you mean \"" + s + "\"?"));
            }
            // The field at index 0 and fields marked SPC_ATTRIBUTE cannot be set from a file.
            if (e.indfield == 0 || e.pflddes->special == SPC_ATTRIBUTE)
                fail(it->name, "field " + f + " of record \"" + name.text +
                                   "\" cannot be set in a database file");
            long status = dbPutString(&e, it->value.text.c_str());
            if (status)
                fail(it->value, "bad value for field " + f + " of record \"" + name.text +
                                    "\": " + statusText(status));
            // A value given in the file defines the record.
            if (f == "VAL" && !dbFindField(&e, "UDF"))
                dbPutString(&e, "0");
        }
    }

    // Gives the first of INP and OUT that exists as a link field, or null when neither does. The
    // entry has no base, only the record type.
    static const char *devLinkName(dbRecordType *prt)
    {
        DBENTRY e;
        dbInitEntry(nullptr, &e);
        e.precordType = prt;
        const char *name = nullptr;
        for (const char *n : {"INP", "OUT"}) {
            if (!dbFindField(&e, n) && e.indfield >= 0 &&
                (e.pflddes->field_type == DBF_INLINK || e.pflddes->field_type == DBF_OUTLINK ||
                 e.pflddes->field_type == DBF_FWDLINK)) {
                name = n;
                break;
            }
        }
        dbFinishEntry(&e);
        return name;
    }

    std::string statusText(long status)
    {
        // The detail from lastError is preferred; the generic status text is used only when there
        // is none.
        std::string detail = lastError();
        if (!detail.empty())
            return detail;
        char buf[128];
        errSymLookupSafe(status, buf, sizeof buf);
        return buf;
    }

    static void errSymLookupSafe(long status, char *buf, unsigned n) { errSymLookup(status, buf, n); }

    // The record must already exist; the alias may name it from any file loaded before.
    void topAlias()
    {
        expect("(", "after alias");
        Token rec = value("a record name");
        expect(",", "after the record name");
        Token alias = value("an alias name");
        expect(")", "after the alias name");
        DBENTRY e;
        dbInitEntry(pbase_, &e);
        if (dbFindRecord(&e, rec.text.c_str())) {
            dbFinishEntry(&e);
            fail(rec, "alias(\"" + rec.text + "\", \"" + alias.text + "\"): record \"" + rec.text +
                          "\" does not exist");
        }
        long status = dbCreateAlias(&e, alias.text.c_str());
        dbFinishEntry(&e);
        if (status)
            fail(alias, "cannot create alias \"" + alias.text + "\" of record \"" + rec.text +
                            "\": " + statusText(status));
    }

    DBBASE *pbase_;
    MAC_HANDLE *mac_;
    std::string macroText_;
    std::vector<Frame> frames_;
    Token eof_;
};

// Joins the macros as "A=1,B=2" for error reports.
std::string macrosToText(const std::vector<std::pair<std::string, std::string>> &macros)
{
    std::string s;
    for (auto &m : macros) {
        if (!s.empty())
            s += ",";
        s += m.first + "=" + m.second;
    }
    return s;
}

} // namespace

/* ------------------------------------------------------------------------------------------ */
/* Definition builders */

namespace dbStatic {

// errorContext is per thread; each push needs a matching pop, or later reports carry stale lines.
void pushErrorContext(const std::string &text) { errorContext.push_back(text); }
void popErrorContext() { errorContext.pop_back(); }

// Both arrays get one extra slot from calloc, so each ends in a null pointer. The undo step finds
// the menu by name and frees it with all its strings.
dbMenu *addMenu(DBBASE *pbase, const std::string &name,
                const std::vector<std::pair<std::string, std::string>> &choices)
{
    dbMenu *pm = static_cast<dbMenu *>(calloc(1, sizeof(dbMenu)));
    pm->name = dupString(name);
    pm->nChoice = (int)choices.size();
    pm->papChoiceName = static_cast<char **>(calloc(choices.size() + 1, sizeof(char *)));
    pm->papChoiceValue = static_cast<char **>(calloc(choices.size() + 1, sizeof(char *)));
    for (size_t i = 0; i < choices.size(); i++) {
        pm->papChoiceName[i] = dupString(choices[i].first);
        pm->papChoiceValue[i] = dupString(choices[i].second);
    }
    ellAdd(&pbase->menuList, &pm->node);
    gph(pbase).menus[name] = pm;
    if (dbJournal *j = journal(pbase)) {
        j->undo.push_back([pbase, name] {
            auto &m = gph(pbase).menus;
            dbMenu *p = m[name];
            m.erase(name);
            ellDelete(&pbase->menuList, &p->node);
            for (int i = 0; i < p->nChoice; i++) {
                free(p->papChoiceName[i]);
                free(p->papChoiceValue[i]);
            }
            free(p->papChoiceName);
            free(p->papChoiceValue);
            free(p->name);
            free(p);
        });
    }
    return pm;
}

// Example: fields VAL, INP, DESC give sortFldInd {2, 1, 0}, which is the order DESC, INP, VAL, and
// link_ind {1}. link_ind keeps link fields in declaration order.
void finishRecordType(DBBASE *pbase, dbRecordType *prt)
{
    int n = prt->no_fields;
    std::vector<int> idx(n);
    for (int i = 0; i < n; i++) {
        dbFldDes *pfld = prt->papFldDes[i];
        pfld->indRecordType = (short)i;
        pfld->pdbRecordType = prt;
        idx[i] = i;
        if (pfld->promptgroup)
            prt->no_prompt++;
        if (pfld->field_type == DBF_INLINK || pfld->field_type == DBF_OUTLINK ||
            pfld->field_type == DBF_FWDLINK)
            prt->no_links++;
        if (strcmp(pfld->name, "VAL") == 0) {
            prt->pvalFldDes = pfld;
            prt->indvalFlddes = (short)i;
        }
    }
    std::sort(idx.begin(), idx.end(), [prt](int a, int b) {
        return strcmp(prt->papFldDes[a]->name, prt->papFldDes[b]->name) < 0;
    });
    prt->papsortFldName = static_cast<char **>(calloc(n + 1, sizeof(char *)));
    prt->sortFldInd = static_cast<short *>(calloc(n + 1, sizeof(short)));
    for (int i = 0; i < n; i++) {
        prt->papsortFldName[i] = prt->papFldDes[idx[i]]->name;
        prt->sortFldInd[i] = (short)idx[i];
    }
    prt->link_ind = static_cast<short *>(calloc(prt->no_links + 1, sizeof(short)));
    int k = 0;
    for (int i = 0; i < n; i++) {
        dbfType t = prt->papFldDes[i]->field_type;
        if (t == DBF_INLINK || t == DBF_OUTLINK || t == DBF_FWDLINK)
            prt->link_ind[k++] = (short)i;
    }
    rebuildDeviceMenu(prt);
    DBENTRY e;
    dbInitEntry(pbase, &e);
    e.precordType = prt;
    // Every record type gets an RTYP attribute holding its own name.
    dbPutRecordAttribute(&e, "RTYP", prt->name);
    dbFinishEntry(&e);
}

// The undo step also removes the type from pvd(pbase).sorted before freeing it.
void addRecordType(DBBASE *pbase, dbRecordType *prt)
{
    ellAdd(&pbase->recordTypeList, &prt->node);
    gph(pbase).recordTypes[prt->name] = prt;
    if (dbJournal *j = journal(pbase)) {
        std::string name = prt->name;
        j->undo.push_back([pbase, name] {
            auto &m = gph(pbase).recordTypes;
            dbRecordType *p = m[name];
            m.erase(name);
            ellDelete(&pbase->recordTypeList, &p->node);
            pvd(pbase).sorted.erase(p);
            freeRecordType(p);
        });
    }
}

long addDevice(DBBASE *pbase, dbRecordType *prt, const std::string &linkType,
               const std::string &dset, const std::string &choice)
{
    // The link type is looked up by name; the PV, macro, DB and CA link kinds are refused for
    // device support.
    int lt = -1;
    for (const auto &m : pamaplinkType)
        if (linkType == m.strvalue)
            lt = m.value;
    if (lt < 0 || lt == PV_LINK || lt == MACRO_LINK || lt == DB_LINK || lt == CA_LINK) {
        setError("device(" + std::string(prt->name) + ", " + linkType + ", " + dset +
                 ", ...): unknown link type " + linkType +
                 " (expected CONSTANT, VME_IO, CAMAC_IO, AB_IO, GPIB_IO, BITBUS_IO, INST_IO, "
                 "BBGPIB_IO, RF_IO or VXI_IO)");
        return S_dbLib_badLink;
    }
    // A repeated DTYP keeps the first device support and returns success, warning only when the
    // dset or the link type differs.
    if (devSup *old = dbFindDeviceSupport(prt, choice.c_str())) {
        if (dset != old->name || lt != old->link_type)
            errlogPrintf("Warning: device(%s, %s, %s, \"%s\") ignored: DTYP \"%s\" is already "
                         "device support %s\n",
                         prt->name, linkType.c_str(), dset.c_str(), choice.c_str(),
                         choice.c_str(), old->name);
        return 0;
    }
    devSup *pdev = static_cast<devSup *>(calloc(1, sizeof(devSup)));
    pdev->name = dupString(dset);
    pdev->choice = dupString(choice);
    pdev->link_type = lt;
    ellAdd(&prt->devList, &pdev->node);
    rebuildDeviceMenu(prt);
    if (dbJournal *j = journal(pbase)) {
        std::string type = prt->name;
        // The undo step finds the record type and DTYP by name and does nothing when either is
        // gone.
        j->undo.push_back([pbase, type, choice] {
            auto &m = gph(pbase).recordTypes;
            auto it = m.find(type);
            if (it == m.end())
                return;
            devSup *p = dbFindDeviceSupport(it->second, choice.c_str());
            if (!p)
                return;
            ellDelete(&it->second->devList, &p->node);
            rebuildDeviceMenu(it->second);
            free(p->name);
            free(p->choice);
            free(p);
        });
    }
    return 0;
}

long readDatabase(DBBASE **ppdbbase, const char *filename, FILE *fp, const char *path,
                  const std::vector<std::pair<std::string, std::string>> *macros,
                  const char *substitutions)
{
    if (!ppdbbase)
        return -1;
    if (!*ppdbbase)
        *ppdbbase = dbAllocBase();
    DBBASE *pbase = *ppdbbase;
    gphPvt &g = gph(pbase);

    /* The search path: the argument, else EPICS_DB_INCLUDE_PATH, else ".". Nested loads
     * (from a substitution file) keep the outer one's. */
    if (path && *path)
        g.path = splitPath(path);
    else if (g.loadDepth == 0) {
        const char *env = getenv("EPICS_DB_INCLUDE_PATH");
        g.path = splitPath(env && *env ? env : ".");
    }
    // An argument or variable made only of colons and blanks gives an empty list, and "." is then
    // used.
    if (g.path.empty())
        g.path.push_back(".");

    std::string macroText;
    MAC_HANDLE *mac = nullptr;
    // A handle is created only when macros or substitutions are given; otherwise '$' text is left
    // as it is. dbLoadRecords always passes "", so its files still get expanded, and undefined
    // macros are reported.
    if (macros || substitutions) {
        if (macCreateHandle(&mac, nullptr)) {
            errlogPrintf("Error: dbReadDatabase: cannot create a macro handle\n");
            return -1;
        }
        macSuppressWarning(mac, 1);
        if (macros) {
            for (auto &m : *macros)
                macPutValue(mac, m.first.c_str(), m.second.c_str());
            macroText = macrosToText(*macros);
        }
        if (substitutions && *substitutions) {
            char **pairs = nullptr;
            if (macParseDefns(mac, substitutions, &pairs) < 0) {
                errlogPrintf("Error: bad macro definitions \"%s\" for \"%s\"\n", substitutions,
                             filename ? filename : "(stream)");
                macDeleteHandle(mac);
                return -1;
            }
            macInstallMacros(mac, pairs);
            free(pairs);
            // Substitutions replace the macro text shown in error reports.
            macroText = substitutions;
        }
    }

    std::string text;
    std::string name = filename ? filename : "(stream)";
    bool ok;
    // A stream has no search path and is named "(stream)" in messages.
    if (fp) {
        ok = readStream(fp, text);
    } else {
        ok = false;
        if (!filename) {
            ok = false;
        } else if (strchr(filename, '/')) {
            ok = readCached(pbase, filename, text);
        } else {
            for (const auto &d : g.path) {
                std::string candidate = d == "." ? name : d + "/" + name;
                if (readCached(pbase, candidate, text)) {
                    name = candidate;
                    ok = true;
                    break;
                }
            }
        }
    }
    if (!ok) {
        std::string s = "Error: cannot open file \"" + std::string(filename ? filename : "") +
                        "\"" + (fp ? std::string(": read error") : " (path \"" + joinPath(g.path) + "\")") +
                        "\n";
        for (auto it = errorContext.rbegin(); it != errorContext.rend(); ++it)
            s += "    " + *it + "\n";
        errlogMessage(s.c_str());
        if (mac)
            macDeleteHandle(mac);
        return -1;
    }

    // endLoad is told whether the whole load succeeded; readCached caches files only while
    // loadDepth is above zero.
    beginLoad(pbase);
    Loader loader(pbase, mac, macroText);
    bool good = loader.run(name, std::move(text));
    endLoad(pbase, good);
    if (mac)
        macDeleteHandle(mac);
    return good ? 0 : -1;
}

} // namespace dbStatic

/* ------------------------------------------------------------------------------------------ */

extern "C" long dbReadDatabase(DBBASE **ppdbbase, const char *filename, const char *path,
                               const char *substitutions)
{
    return readDatabase(ppdbbase, filename, nullptr, path, nullptr, substitutions);
}

// fp is closed whatever the result.
extern "C" long dbReadDatabaseFP(DBBASE **ppdbbase, FILE *fp, const char *path,
                                 const char *substitutions)
{
    long status = readDatabase(ppdbbase, nullptr, fp, path, nullptr, substitutions);
    fclose(fp);
    return status;
}

// dbPath replaces the search path and dbAddPath appends to it; both split on ':' like the path
// statement.
extern "C" long dbPath(DBBASE *pbase, const char *path)
{
    if (!pbase)
        return -1;
    gph(pbase).path = splitPath(path);
    return 0;
}

extern "C" long dbAddPath(DBBASE *pbase, const char *path)
{
    if (!pbase)
        return -1;
    for (auto &d : splitPath(path))
        gph(pbase).path.push_back(d);
    return 0;
}

extern "C" void dbDumpPath(DBBASE *pbase)
{
    if (!pbase) {
        printf("pdbbase not specified\n");
        return;
    }
    const auto &p = gph(pbase).path;
    if (p.empty()) {
        printf("no path defined\n");
        return;
    }
    for (const auto &d : p)
        printf("%s\n", d.c_str());
}

// Reads into the global pdbbase, which readDatabase allocates when it is still null.
extern "C" int dbLoadDatabase(const char *filename, const char *path, const char *substitutions)
{
    if (!filename || !*filename) {
        printf("Usage: dbLoadDatabase \"file\", \"path\", \"substitutions\"\n");
        return -1;
    }
    return dbReadDatabase(&pdbbase, filename, path, substitutions) ? -1 : 0;
}

// dbLoadRecords requires the base to exist already and never searches a path for the file name.
extern "C" int dbLoadRecords(const char *filename, const char *substitutions)
{
    if (!filename || !*filename) {
        printf("Usage: dbLoadRecords \"file\", \"macros\"\n");
        return -1;
    }
    if (!pdbbase) {
        errlogPrintf("dbLoadRecords: dbLoadDatabase not called\n");
        return -1;
    }
    return dbReadDatabase(&pdbbase, filename, nullptr, substitutions ? substitutions : "") ? -1 : 0;
}
