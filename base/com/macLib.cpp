// Macro substitution.
//
// Values are stored raw and expanded when used, so a definition may refer to macros defined
// after it. Expansion follows EPICS's rules: in the caller's text quotes and backslashes are
// kept; inside names, defaults and macro values they are removed; nothing inside single quotes
// is expanded; a backslash protects the next character.
#include "macLib.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "epicsStdio.h"
#include "errlog.h"

// Read by importEnvironment to copy the process environment.
extern char **environ;

namespace {

// Checked by validHandle and cleared by macDeleteHandle.
constexpr long macMagic = 0x6d61634c; // "macL"

// Nesting deeper than this is only ever a runaway definition; it would exhaust the stack.
constexpr int maxDepth = 100;

using Scope = std::map<std::string, std::string, std::less<>>;

} // namespace

// Scopes hold raw values; macPutValue writes to the innermost, lookup searches innermost to
// outermost, and the outermost receives the environment.
struct mac_handle {
    long magic = macMagic;
    bool quiet = false;
    std::vector<Scope> scopes{1}; // innermost last
};

namespace {

// Logs with the caller's name and returns false for a null handle or one whose magic does not
// match.
bool validHandle(const MAC_HANDLE *h, const char *who)
{
    if (h && h->magic == macMagic)
        return true;
    errlogPrintf("%s: NULL or invalid handle\n", who);
    return false;
}

// Innermost scope first, so inner definitions shadow outer ones; the returned pointer is valid
// until that entry is erased or its scope popped.
const std::string *lookup(const MAC_HANDLE *h, std::string_view name)
{
    if (!h)
        return nullptr;
    for (auto s = h->scopes.rbegin(); s != h->scopes.rend(); ++s) {
        auto it = s->find(name);
        if (it != s->end())
            return &it->second;
    }
    return nullptr;
}

// Splits each NAME=value at the first '=', so "A=b=c" gives A the value "b=c"; entries without '='
// or with an empty name are skipped, and existing names in the outermost scope are overwritten.
void importEnvironment(MAC_HANDLE *h)
{
    for (char **e = environ; e && *e; ++e) {
        const char *eq = std::strchr(*e, '=');
        if (eq && eq != *e)
            h->scopes.front().insert_or_assign(std::string(*e, eq - *e), std::string(eq + 1));
    }
}

// One expansion run: failed_ sticks once set, and active_ is the stack of macros currently being
// expanded, used for recursion checks and messages.
class Expander {
public:
    // primary is searched before fallback; either may be NULL. quiet silences the undefined
    // warning; undefinedFails says whether an undefined reference fails the expansion.
    Expander(const MAC_HANDLE *primary, const MAC_HANDLE *fallback, bool quiet,
             bool undefinedFails = true)
        : primary_(primary), fallback_(fallback), quiet_(quiet), undefinedFails_(undefinedFails) {}

    bool failed() const { return failed_; }

    // The caller's text.
    void expandString(std::string_view src, std::string &out)
    {
        // Names the text in messages when no macro is being expanded.
        context_ = "string ";
        context_.append(src);
        // Level 0 keeps quotes and backslashes in the output.
        trans(src, 0, "", 0, &out, 0);
    }

    // The value of one macro, as macGetValue sees it.
    void expandMacro(std::string_view name, const std::string &raw, std::string &out)
    {
        // The macro itself is pushed first, so a reference back to it is reported as recursive.
        active_.push_back({&raw, std::string(name)});
        trans(raw, 0, "", 1, &out, 0);
        active_.pop_back();
    }

private:
    // value identifies a macro by its stored string; name is only for messages.
    struct Active {
        const std::string *value;
        std::string name;
    };

    // In macDefExpand, primary is the caller's handle and fallback the environment, so defined
    // macros shadow environment variables.
    const std::string *find(std::string_view name) const
    {
        if (const std::string *v = lookup(primary_, name))
            return v;
        return lookup(fallback_, name);
    }

    std::string expanding() const
    {
        return active_.empty() ? context_ : "macro " + active_.back().name;
    }

    // Copies (or, with out NULL, only scans) s from i up to a character of term or the end;
    // returns where it stopped.
    size_t trans(std::string_view s, size_t i, std::string_view term, int level,
                 std::string *out, int depth)
    {
        // Above level 0, quote characters are dropped and a backslash keeps only the character it
        // protects; e.g. "a b" comes out as a b at level 1 and unchanged at level 0.
        const bool discard = level > 0;
        char quote = 0;
        while (i < s.size() && term.find(s[i]) == std::string_view::npos && !aborted_) {
            const char c = s[i];
            if (quote) {
                if (c == quote) {
                    quote = 0;
                    if (discard) {
                        i++;
                        continue;
                    }
                }
            } else if (c == '"' || c == '\'') {
                quote = c;
                if (discard) {
                    i++;
                    continue;
                }
            }
            // Only $( or ${ starts a reference; a lone '$', or one at the end, is copied as is.
            const bool ref = c == '$' && i + 1 < s.size() && (s[i + 1] == '(' || s[i + 1] == '{');
            // Inside single quotes a reference is copied literally; inside double quotes it is
            // expanded.
            if (ref && quote != '\'') {
                i = refer(s, i, level, out, depth + 1);
                continue;
            }
            // The protected character is skipped over, so it cannot start a quote or reference or
            // end the scan; a trailing backslash is copied as a plain character.
            if (c == '\\' && i + 1 < s.size()) {
                if (out) {
                    if (!discard)
                        out->push_back('\\');
                    out->push_back(s[i + 1]);
                }
                i += 2;
                continue;
            }
            // With out null the text is only scanned, to find where a reference ends.
            if (out)
                out->push_back(c);
            i++;
        }
        return i;
    }

    // s[i] is the '$' of a reference; returns the index after it.
    size_t refer(std::string_view s, size_t i, int level, std::string *out, int depth)
    {
        const size_t start = i;
        // depth counts nested references, including those reached through macro values; past
        // maxDepth the run is aborted.
        if (depth > maxDepth) {
            // Unwind without output: the result is cut at the outermost reference.
            errlogPrintf("macLib: macro references nested too deeply (expanding %s)\n",
                         expanding().c_str());
            // aborted_ makes every trans loop stop and every refer return the end of its text,
            // unwinding the whole expansion.
            failed_ = aborted_ = true;
            return s.size();
        }
        // '(' is matched only by ')' and '{' only by '}'.
        const char close = s[i + 1] == '(' ? ')' : '}';
        // Null-terminated so each array converts to a string_view of just its terminator
        // characters.
        const char nameTerm[] = {close, '=', '\0'};
        const char dfltTerm[] = {close, '\0'};
        i += 2;

        std::string name;
        // The name is scanned one level deeper, so quotes and backslashes are removed and
        // references inside it are expanded first, as in $($(X)).
        i = trans(s, i, nameTerm, level + 1, out ? &name : nullptr, depth);
        // While only scanning, no lookup is done.
        const std::string *value = out ? find(name) : nullptr;

        bool hasDefault = false;
        std::string dflt;
        if (i < s.size() && s[i] == '=') {
            hasDefault = true;
            // A default is expanded only when it is used, so it cannot warn needlessly.
            const bool used = out && !value;
            // An unused default is still scanned, without output, to find the closing bracket.
            i = trans(s, i + 1, dfltTerm, level + 1, used ? &dflt : nullptr, depth);
        }

        if (aborted_)
            return s.size();
        // No closing bracket: the raw rest of the text is copied and the expansion fails; e.g.
        // "$(A" stays "$(A".
        if (i >= s.size()) {
            if (out) {
                errlogPrintf("macLib: unterminated reference %.*s (expanding %s)\n",
                             int(s.size() - start), s.data() + start, expanding().c_str());
                out->append(s.substr(start));
                failed_ = true;
            }
            return s.size();
        }
        i++; // the closing bracket
        if (!out)
            return i;

        // Identity of the stored value detects recursion: with A=$(B) and B=$(A), expanding A
        // reaches A while A is active and writes "$(A,recursive)".
        if (value) {
            auto same = [value](const Active &a) { return a.value == value; };
            if (std::any_of(active_.begin(), active_.end(), same)) {
                errlogPrintf("macLib: macro %s is recursive (expanding %s)\n", name.c_str(),
                             expanding().c_str());
                out->append("$(").append(name).append(",recursive)");
                failed_ = true;
            } else {
                active_.push_back({value, name});
                // The value is expanded one level deep, so its quotes and backslashes are removed,
                // and the depth count carries on from this reference.
                trans(*value, 0, "", 1, out, depth);
                active_.pop_back();
            }
        } else if (hasDefault) {
            // The default was already expanded when it was scanned.
            out->append(dflt);
        } else {
            if (!quiet_)
                errlogPrintf("macLib: macro %s is undefined (expanding %s)\n", name.c_str(),
                             expanding().c_str());
            // Reporting and macDefExpand pass false: the placeholder is written but the expansion
            // does not fail.
            if (undefinedFails_)
                failed_ = true;
            out->append("$(").append(name).append(",undefined)");
        }
        return i;
    }

    const MAC_HANDLE *primary_;
    const MAC_HANDLE *fallback_;
    bool quiet_;
    bool undefinedFails_;
    bool failed_ = false;
    bool aborted_ = false;
    std::string context_;
    std::vector<Active> active_;
};

// Allocated with malloc so the caller releases it with free(); NULL after a message when
// allocation fails.
char *dupString(const std::string &s)
{
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    if (p)
        std::memcpy(p, s.c_str(), s.size() + 1);
    else
        errlogPrintf("macLib: out of memory\n");
    return p;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// An absent value means the name appeared without '='; installed, that NULL value removes the
// macro.
struct Defn {
    std::string name;
    std::optional<std::string> value;
};

// Parses a definition string; on a syntax error reports it and returns nothing.
std::optional<std::vector<Defn>> parseDefns(std::string_view d)
{
    // Definitions are separated by commas, with blanks allowed around names and '='.
    std::vector<Defn> defs;
    size_t i = 0;
    // The reported position is one-based.
    auto fail = [&](const char *why) -> std::optional<std::vector<Defn>> {
        errlogPrintf("macParseDefns: %s at character %zu of \"%.*s\"\n", why, i + 1,
                     int(d.size()), d.data());
        return std::nullopt;
    };
    while (true) {
        // Skips blanks and empty entries; an empty or all-comma string yields an empty list.
        while (i < d.size() && (isBlank(d[i]) || d[i] == ','))
            i++;
        if (i >= d.size())
            break;

        const size_t nameStart = i;
        while (i < d.size() && !isBlank(d[i]) && d[i] != '=' && d[i] != ',')
            i++;
        // Example: "=1" fails here.
        if (i == nameStart)
            return fail("missing macro name before '='");
        Defn def{std::string(d.substr(nameStart, i - nameStart)), std::nullopt};

        while (i < d.size() && isBlank(d[i]))
            i++;
        // "A, B=1" gives A with no value.
        if (i >= d.size() || d[i] == ',') {
            defs.push_back(std::move(def));
            continue;
        }
        // A second word after a name, as in "A B", fails here.
        if (d[i] != '=')
            return fail("expected '=' or ',' after a macro name");
        i++;

        while (i < d.size() && isBlank(d[i]))
            i++;
        const size_t valueStart = i;
        size_t valueEnd = i; // one past the last character that is kept
        char quote = 0;
        size_t quoteStart = 0;
        // The value runs to the first comma outside quotes; quotes and backslashes stay in it, to
        // be handled when it is expanded.
        while (i < d.size() && (quote || d[i] != ',')) {
            const char c = d[i];
            // An escaped character, even a comma or a blank, always belongs to the value.
            if (c == '\\' && i + 1 < d.size()) {
                i += 2;
                valueEnd = i;
                continue;
            }
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
                quoteStart = i;
            }
            i++;
            // Trailing blanks outside quotes are dropped: "A = x y  ," gives "x y".
            if (quote || !isBlank(c))
                valueEnd = i;
        }
        // The error position points at the opening quote.
        if (quote) {
            i = quoteStart;
            return fail("unterminated quote");
        }
        // "A=" yields an empty value, which is distinct from no value.
        def.value = std::string(d.substr(valueStart, valueEnd - valueStart));
        defs.push_back(std::move(def));
    }
    return defs;
}

} // namespace

extern "C" {

// pairs is a NULL-terminated list of name/value pairs; an empty name with value "environ" imports
// the environment, and any other empty name is skipped. *pHandle is set even when allocation
// fails, to NULL.
long macCreateHandle(MAC_HANDLE **pHandle, const char *pairs[])
{
    if (!pHandle) {
        errlogPrintf("macCreateHandle: NULL handle pointer\n");
        return -1;
    }
    auto *h = new (std::nothrow) mac_handle;
    *pHandle = h;
    if (!h) {
        errlogPrintf("macCreateHandle: out of memory\n");
        return -1;
    }
    for (const char **p = pairs; p && p[0]; p += 2) {
        if (p[0][0] == '\0') {
            if (p[1] && std::strcmp(p[1], "environ") == 0)
                importEnvironment(h);
            continue;
        }
        macPutValue(h, p[0], p[1]);
    }
    return 0;
}

// Affects only warnings for undefined macros in later expansions on this handle.
void macSuppressWarning(MAC_HANDLE *handle, int falseTrue)
{
    if (validHandle(handle, "macSuppressWarning"))
        handle->quiet = falseTrue != 0;
}

// The result is cut to capacity-1 characters; the return is the copied length, negated on failure,
// or -1 when it failed with nothing copied. Example: capacity 4 and result "abcdef" copy "abc" and
// return 3, or -3 on failure.
long macExpandString(MAC_HANDLE *handle, const char *src, char *dest, long capacity)
{
    if (!validHandle(handle, "macExpandString"))
        return -1;
    if (!src || !dest || capacity < 1) {
        errlogPrintf("macExpandString: no source text or no room for the result\n");
        return -1;
    }
    Expander x(handle, nullptr, handle->quiet);
    std::string out;
    x.expandString(src, out);
    const long n = std::min<long>(long(out.size()), capacity - 1);
    std::memcpy(dest, out.data(), n);
    dest[n] = '\0';
    if (x.failed())
        return n ? -n : -1;
    return n;
}

// A NULL value removes the name from every scope, not just the innermost; otherwise the raw value
// goes into the innermost scope and its length is returned.
long macPutValue(MAC_HANDLE *handle, const char *name, const char *value)
{
    if (!validHandle(handle, "macPutValue"))
        return -1;
    if (!name || !*name) {
        errlogPrintf("macPutValue: empty macro name\n");
        return -1;
    }
    if (!value) {
        for (Scope &s : handle->scopes)
            s.erase(std::string(name));
        return 0;
    }
    handle->scopes.back().insert_or_assign(std::string(name), std::string(value));
    return long(std::strlen(value));
}

// -1 for an undefined name. The expanded value is truncated to fit, but the full expanded length
// is returned, negated on failure; value may be NULL to ask for the length alone.
long macGetValue(MAC_HANDLE *handle, const char *name, char *value, long capacity)
{
    if (!validHandle(handle, "macGetValue"))
        return -1;
    if (!name)
        return -1;
    const std::string *raw = lookup(handle, name);
    if (!raw)
        return -1;
    Expander x(handle, nullptr, handle->quiet);
    std::string out;
    x.expandMacro(name, *raw, out);
    if (value && capacity > 0) {
        const size_t n = std::min<size_t>(out.size(), size_t(capacity - 1));
        std::memcpy(value, out.data(), n);
        value[n] = '\0';
    }
    const long len = long(out.size());
    if (x.failed())
        return len ? -len : -1;
    return len;
}

long macDeleteHandle(MAC_HANDLE *handle)
{
    if (!validHandle(handle, "macDeleteHandle"))
        return -1;
    // The magic is cleared before the memory is released.
    handle->magic = 0;
    delete handle;
    return 0;
}

long macPushScope(MAC_HANDLE *handle)
{
    if (!validHandle(handle, "macPushScope"))
        return -1;
    handle->scopes.emplace_back();
    return 0;
}

long macPopScope(MAC_HANDLE *handle)
{
    if (!validHandle(handle, "macPopScope"))
        return -1;
    // The outermost scope, which holds the environment import, is never popped.
    if (handle->scopes.size() < 2) {
        errlogPrintf("macPopScope: no scope to pop\n");
        return -1;
    }
    handle->scopes.pop_back();
    return 0;
}

// Lists scopes innermost first, including names shadowed further out; the raw value follows in
// parentheses when expansion changed it.
long macReportMacros(MAC_HANDLE *handle)
{
    if (!validHandle(handle, "macReportMacros"))
        return -1;
    std::fprintf(epicsGetStdout(), "%-24s %s\n", "Macro name", "Value (raw value)");
    for (size_t level = handle->scopes.size(); level-- > 0;) {
        if (handle->scopes.size() > 1)
            std::fprintf(epicsGetStdout(), "-- scope level %zu --\n", level);
        for (const auto &[name, raw] : handle->scopes[level]) {
            // Quiet and not failing on undefined names, so reporting neither warns nor stops.
            Expander x(handle, nullptr, true, false);
            std::string value;
            x.expandMacro(name, raw, value);
            if (value == raw)
                std::fprintf(epicsGetStdout(), "%-24s %s\n", name.c_str(), value.c_str());
            else
                std::fprintf(epicsGetStdout(), "%-24s %s (%s)\n", name.c_str(), value.c_str(), raw.c_str());
        }
    }
    return 0;
}

// Returns the number of definitions; on any error *pairs stays NULL.
long macParseDefns(MAC_HANDLE *handle, const char *defns, char **pairs[])
{
    if (!pairs) {
        errlogPrintf("macParseDefns: NULL result pointer\n");
        return -1;
    }
    *pairs = nullptr;
    if (!defns) {
        errlogPrintf("macParseDefns: NULL definition string\n");
        return -1;
    }
    auto defs = parseDefns(defns);
    if (!defs)
        return -1;

    // One block: the pointer table, then the strings, so one free() releases everything.
    const size_t nptr = 2 * defs->size() + 2;
    size_t size = nptr * sizeof(char *);
    for (const Defn &d : *defs)
        size += d.name.size() + 1 + (d.value ? d.value->size() + 1 : 0);
    auto **table = static_cast<char **>(std::malloc(size));
    if (!table) {
        errlogPrintf("macParseDefns: out of memory\n");
        return -1;
    }
    // The strings start right after the pointer table in the same block.
    char *text = reinterpret_cast<char *>(table + nptr);
    auto put = [&text](const std::string &s) {
        char *p = text;
        std::memcpy(p, s.c_str(), s.size() + 1);
        text += s.size() + 1;
        return p;
    };
    size_t k = 0;
    for (const Defn &d : *defs) {
        table[k++] = put(d.name);
        // A name without a value gets a NULL pointer, which macPutValue treats as removal.
        table[k++] = d.value ? put(*d.value) : nullptr;
    }
    table[k++] = nullptr;
    table[k] = nullptr;
    *pairs = table;
    return long(defs->size());
}

// Returns the number of pairs processed; macPutValue's status is not checked.
long macInstallMacros(MAC_HANDLE *handle, char *pairs[])
{
    if (!validHandle(handle, "macInstallMacros"))
        return -1;
    long n = 0;
    for (char **p = pairs; p && p[0]; p += 2, n++)
        macPutValue(handle, p[0], p[1]);
    return n;
}

// Expands against the environment only; any undefined name, recursion or syntax error returns
// NULL.
char *macEnvExpand(const char *str)
{
    if (!str)
        return nullptr;
    // A local handle, released when the function returns.
    mac_handle env;
    importEnvironment(&env);
    Expander x(&env, nullptr, false);
    std::string out;
    x.expandString(str, out);
    if (x.failed())
        return nullptr;
    return dupString(out);
}

// macros may be NULL, leaving only the environment; undefined names stay as "$(name,undefined)",
// so only recursion, excessive depth or an unterminated reference return NULL.
char *macDefExpand(const char *str, MAC_HANDLE *macros)
{
    if (!str)
        return nullptr;
    if (macros && !validHandle(macros, "macDefExpand"))
        return nullptr;
    mac_handle env;
    importEnvironment(&env);
    Expander x(macros, &env, true, false);
    std::string out;
    x.expandString(str, out);
    if (x.failed())
        return nullptr;
    return dupString(out);
}

} // extern "C"
