// The boot program's shell: IOC-shell lines to iocsh, other lines to functions and variables
// of the loaded object by name.

#include "bootShell.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <link.h>

namespace bootShell {

namespace {

// The casts to unsigned char keep the <cctype> calls defined for bytes above 127.
bool isIdentStart(char c) { return std::isalpha((unsigned char)c) || c == '_'; }
bool isIdentChar(char c) { return std::isalnum((unsigned char)c) || c == '_'; }

// Cursor over one line. Every read first skips whitespace, so tokens may be separated by any
// blanks. It holds a view, so the line must outlive it.
class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}
    void blanks()
    {
        while (i_ < s_.size() && std::isspace((unsigned char)s_[i_]))
            i_++;
    }
    bool atEnd()
    {
        blanks();
        return i_ >= s_.size();
    }
    char peek()
    {
        blanks();
        return i_ < s_.size() ? s_[i_] : '\0';
    }
    bool take(char c)
    {
        if (peek() != c)
            return false;
        i_++;
        return true;
    }
    // Returns an empty name without moving when the next character cannot start one, as for "3x"
    // or "(".
    std::string identifier()
    {
        blanks();
        size_t start = i_;
        if (i_ < s_.size() && isIdentStart(s_[i_]))
            while (i_ < s_.size() && isIdentChar(s_[i_]))
                i_++;
        return std::string(s_.substr(start, i_ - start));
    }
    /* An integer or a string; false with error set otherwise. */
    bool argument(Arg &arg, std::string &error)
    {
        blanks();
        if (i_ >= s_.size()) {
            error = "argument missing";
            return false;
        }
        if (s_[i_] == '"')
            return string(arg, error);
        if (s_[i_] == '\'')
            return character(arg, error);
        return integer(arg.number, error);
    }
    bool integer(long &value, std::string &error)
    {
        blanks();
        size_t start = i_;
        // The word ends at a blank, a comma, ')' or ';', so "0x1F)" yields "0x1F". Base 0 accepts
        // hex, octal and decimal.
        while (i_ < s_.size() && !std::isspace((unsigned char)s_[i_]) && s_[i_] != ',' &&
               s_[i_] != ')' && s_[i_] != ';')
            i_++;
        std::string word(s_.substr(start, i_ - start));
        if (word.empty()) {
            error = "argument missing";
            return false;
        }
        errno = 0;
        char *end;
        // Integers are machine words: also take unsigned values up to the word's width.
        if (word[0] == '-') {
            value = std::strtol(word.c_str(), &end, 0);
        } else {
            unsigned long u = std::strtoul(word.c_str(), &end, 0);
            value = long(u);
        }
        // Rejects trailing text such as "12abc", values out of range, and words that do not start
        // with a digit or with a sign followed by a digit. A bare name like "foo" is therefore
        // reported, not read as 0.
        if (*end || errno == ERANGE || !(std::isdigit((unsigned char)word[0]) ||
                                         ((word[0] == '-' || word[0] == '+') && word.size() > 1 &&
                                          std::isdigit((unsigned char)word[1])))) {
            error = "unusable argument '" + word + "' (neither an integer nor a string)";
            return false;
        }
        return true;
    }

private:
    // Called just after a backslash. "\0" puts a NUL into the text, so a function given the string
    // sees it end there.
    bool escape(std::string &out, std::string &error)
    {
        if (i_ >= s_.size()) {
            error = "unfinished escape";
            return false;
        }
        char c = s_[i_++];
        switch (c) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '0': out += '\0'; break;
        case '\\': case '"': case '\'': out += c; break;
        default:
            error = std::string("unknown escape \\") + c;
            return false;
        }
        return true;
    }
    bool string(Arg &arg, std::string &error)
    {
        i_++;  // the quote
        arg.isString = true;
        while (i_ < s_.size() && s_[i_] != '"') {
            if (s_[i_] == '\\') {
                i_++;
                if (!escape(arg.text, error))
                    return false;
            } else {
                arg.text += s_[i_++];
            }
        }
        if (i_ >= s_.size()) {
            error = "string without its closing quote";
            return false;
        }
        i_++;
        return true;
    }
    // Exactly one character or one escape must sit between the single quotes: 'a' gives 97 and
    // '\n' gives 10, while '' and 'ab' are rejected.
    bool character(Arg &arg, std::string &error)
    {
        i_++;
        std::string c;
        if (i_ < s_.size() && s_[i_] == '\\') {
            i_++;
            if (!escape(c, error))
                return false;
        } else if (i_ < s_.size()) {
            c += s_[i_++];
        }
        if (c.size() != 1 || i_ >= s_.size() || s_[i_] != '\'') {
            error = "unusable character constant";
            return false;
        }
        i_++;
        arg.number = (unsigned char)c[0];
        return true;
    }

    std::string_view s_;
    size_t i_ = 0;
};

Statement bad(std::string name, std::string error)
{
    Statement st;
    st.kind = Statement::bad;
    st.name = std::move(name);
    st.error = std::move(error);
    return st;
}

// The kind stays other when no loaded segment holds the address.
struct PhdrQuery {
    uintptr_t address;
    SymbolKind kind = SymbolKind::other;
    bool found = false;
};

// dl_iterate_phdr calls this for each loaded object. Returning 1 stops the walk at the first
// segment that holds the address. The subtraction form of the range test avoids computing start
// plus size.
int phdrCallback(struct dl_phdr_info *info, size_t, void *data)
{
    auto *q = static_cast<PhdrQuery *>(data);
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const auto &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD)
            continue;
        uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (q->address >= start && q->address - start < ph.p_memsz) {
            q->found = true;
            // Executable wins over writable; a read-only segment leaves the kind at other.
            if (ph.p_flags & PF_X)
                q->kind = SymbolKind::code;
            else if (ph.p_flags & PF_W)
                q->kind = SymbolKind::writableData;
            return 1;
        }
    }
    return 0;
}

using Word = intptr_t;

// callWith's call and its array size must change together with maxArgs.
static_assert(maxArgs == 10, "callWith passes ten words");

/* Arguments a call leaves out reach the function as 0, as on the target's shell: every call
 * passes the shell's full set of argument words, which the C calling convention lets a
 * function with fewer parameters ignore. */
Word callWith(void *fn, const std::vector<Word> &given)
{
    // The array is zero-filled, so a call with three arguments passes 0 in the other seven words.
    Word a[maxArgs] = {};
    for (size_t i = 0; i < given.size() && i < maxArgs; ++i)
        a[i] = given[i];
    return reinterpret_cast<Word (*)(Word, Word, Word, Word, Word, Word, Word, Word, Word, Word)>(
        fn)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
}

/* Standard input a byte at a time: a command that reads the console itself (spy) must get
 * what follows its line. */
bool readLineUnbuffered(std::string &line)
{
    line.clear();
    for (;;) {
        char c;
        // read() on descriptor 0 bypasses stdio's buffer, so no input past the newline is
        // consumed.
        ssize_t n = ::read(0, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        // At end of input or on an error, a last line without a newline still runs. An empty one
        // ends the input.
        if (n <= 0)
            return !line.empty();
        if (c == '\n')
            return true;
        line += c;
    }
}

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

} // namespace

// A blank line gives kind empty. "name = integer" with an optional ';' is an assignment. Anything
// else is a call, with or without parentheses.
Statement parse(std::string_view line)
{
    Scanner sc(line);
    Statement st;
    if (sc.atEnd())
        return st;
    st.name = sc.identifier();
    if (st.name.empty())
        return bad("", "a line must start with a name");
    // An assignment takes only an integer. For `X = "s"`, the integer scan rejects the quoted
    // word.
    if (sc.take('=')) {
        Arg v;
        std::string error;
        if (!sc.integer(v.number, error))
            return bad(st.name, error);
        sc.take(';');
        if (!sc.atEnd())
            return bad(st.name, "unexpected text after the value");
        st.kind = Statement::assign;
        st.value = v.number;
        return st;
    }
    st.kind = Statement::call;
    // Without parentheses the arguments end at the line's end or at ';'. So `ip231Create
    // "dac0",0,0` yields three arguments.
    const bool paren = sc.take('(');
    const char close = paren ? ')' : '\0';
    bool first = true;
    for (;;) {
        // Inside parentheses, "f(1" fails with the comma message, since peek gives '\0' rather
        // than ')'. "f(1," fails with "argument missing".
        if (paren ? sc.peek() == close : (sc.atEnd() || sc.peek() == ';'))
            break;
        if (!first && !sc.take(','))
            return bad(st.name, "arguments must be separated by commas");
        first = false;
        Arg a;
        std::string error;
        if (!sc.argument(a, error))
            return bad(st.name, error);
        // The count is checked after the argument is scanned, so the eleventh one is what gets
        // rejected.
        if (st.args.size() == maxArgs)
            return bad(st.name, "more than " + std::to_string(maxArgs) + " arguments");
        st.args.push_back(std::move(a));
    }
    if (paren && !sc.take(')'))
        return bad(st.name, "missing ')'");
    sc.take(';');
    if (!sc.atEnd())
        return bad(st.name, "unexpected text after the call");
    return st;
}

SymbolKind symbolKind(const void *address)
{
    PhdrQuery q{uintptr_t(address)};
    dl_iterate_phdr(phdrCallback, &q);
    return q.kind;
}

// stdout is flushed first so that a message comes out after the echoed line and any earlier
// output.
void Shell::complain(const std::string &where, const std::string &what)
{
    std::fflush(stdout);
    if (where.empty())
        std::fprintf(stderr, "vexaBoot: %s\n", what.c_str());
    else
        std::fprintf(stderr, "vexaBoot: %s: %s\n", where.c_str(), what.c_str());
    std::fflush(stderr);
}

bool Shell::runLine(const std::string &raw, const std::string &where)
{
    const std::string line = trim(raw);
    // Lines starting with '#' are comments. Only "exit" or "exit()" ends the shell.
    if (line.empty() || line[0] == '#')
        return true;
    if (line == "exit" || line == "exit()")
        return false;

    // An assignment is never an IOC-shell line (some settings share their name with a command).
    Statement st = parse(line);
    if (st.kind != Statement::assign) {
        Scanner sc(line);
        const std::string first = sc.identifier();
        // The first identifier decides, even for lines the call grammar marks bad, so IOC-shell
        // syntax still reaches iocsh. Either hook may be empty.
        if (!first.empty() && object_.isIocshCommand && object_.isIocshCommand(first.c_str())) {
            object_.iocshLine(line.c_str());
            return true;
        }
    }
    // Every error returns true, so a script goes on with its next line.
    if (st.kind == Statement::bad) {
        complain(where, (st.name.empty() ? "" : st.name + ": ") + st.error + "; line not run");
        return true;
    }
    void *address = object_.lookup ? object_.lookup(st.name.c_str()) : nullptr;
    if (!address) {
        complain(where, "unknown name '" + st.name + "'; line not run");
        return true;
    }
    const SymbolKind kind = symbolKind(address);
    if (st.kind == Statement::assign) {
        if (kind != SymbolKind::writableData) {
            complain(where, "'" + st.name + "' is not a variable that can be set; line not run");
            return true;
        }
        // The range INT_MIN..UINT_MAX admits both signed values and unsigned ones such as hex
        // masks.
        if (st.value < INT_MIN || st.value > long(UINT_MAX)) {
            complain(where, "value for '" + st.name + "' does not fit an int; line not run");
            return true;
        }
        *static_cast<volatile int *>(address) = int(st.value);
        return true;
    }
    // Something that is not code is shown as an int only when named alone. "X()" or "X 1" is
    // refused.
    if (kind != SymbolKind::code) {
        // A variable named alone shows its value, as the target's shell does.
        if (st.args.empty() && line.find('(') == std::string::npos) {
            const int v = *static_cast<const volatile int *>(address);
            std::printf("%s = %d (0x%x)\n", st.name.c_str(), v, unsigned(v));
            std::fflush(stdout);
            return true;
        }
        complain(where, "'" + st.name + "' is not a function; line not run");
        return true;
    }
    // String arguments pass pointers into st's text, which lives until runLine returns. The
    // function's result is discarded.
    std::vector<Word> words;
    for (auto &a : st.args)
        words.push_back(a.isString ? Word(a.text.c_str()) : Word(a.number));
    callWith(address, words);
    std::fflush(stdout);
    return true;
}

int Shell::runScript(const char *path)
{
    std::FILE *fp = std::fopen(path, "r");
    if (!fp) {
        complain("", std::string("cannot open script ") + path + ": " + std::strerror(errno));
        return -1;
    }
    const char *slash = std::strrchr(path, '/');
    const std::string base = slash ? slash + 1 : path;
    std::string line;
    int lineno = 0;
    char buf[1024];
    bool more = true;
    // fgets returns at most 1023 characters at a time, so the pieces are joined until a newline or
    // end of file. A long line therefore runs whole.
    while (more && std::fgets(buf, sizeof buf, fp)) {
        line += buf;
        if (line.back() != '\n' && !std::feof(fp))
            continue;
        lineno++;
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        // Each line is echoed before it runs. Messages name the file's base name and line number.
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        // "exit" stops the script, but the result is still 0; only a failed open gives -1.
        more = runLine(line, base + " line " + std::to_string(lineno));
        line.clear();
    }
    std::fclose(fp);
    return 0;
}

void Shell::interactive(const char *prompt)
{
    std::string line;
    for (;;) {
        std::fputs(prompt, stdout);
        std::fflush(stdout);
        // On end of input, a newline is printed after the pending prompt before leaving.
        if (!readLineUnbuffered(line)) {
            std::fputc('\n', stdout);
            break;
        }
        if (!runLine(line))
            break;
    }
    std::fflush(stdout);
}

} // namespace bootShell
