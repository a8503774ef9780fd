// Boards of a crate file, made by the kinds that modules register.

#include <cstdlib>
#include <mutex>
#include <sstream>

#include <bspSim.h>

namespace bspSim {

namespace {

struct Kinds {
    std::mutex m;
    std::map<std::string, BoardFactory> byName;
};

// A function-local static, so BoardKind objects built during static initialisation of other files
// can register no matter the order.
Kinds &kinds()
{
    static auto *k = new Kinds;
    return *k;
}

/* A board that is plain memory on the VME bus: "vmeRam am=0x39 base=0x100000 size=0x1000". */
const BoardKind vmeRam("vmeRam", [](const Params &p, std::string &error) -> std::shared_ptr<void> {
    unsigned long am, base, size;
    // A base of ~0ul marks the base as missing. A value that is not a whole number also fails.
    if (!paramNumber(p, "am", 0x39, am) || !paramNumber(p, "base", ~0ul, base) ||
        !paramNumber(p, "size", 0x1000, size) || base == ~0ul) {
        error = "vmeRam needs base=<VME address> (am= and size= optional)";
        return nullptr;
    }
    return claimVme(unsigned(am), uint32_t(base), uint32_t(size));
});

} // namespace

// Registering the same name again replaces the earlier factory.
BoardKind::BoardKind(const char *kind, BoardFactory factory)
{
    std::lock_guard guard(kinds().m);
    kinds().byName[kind] = std::move(factory);
}

// strtoul with base 0 takes 0x hex and leading-0 octal. An empty value or any trailing character
// gives false, so size=4k fails.
bool paramNumber(const Params &p, const char *key, unsigned long dflt, unsigned long &value)
{
    auto it = p.find(key);
    if (it == p.end()) {
        value = dflt;
        return true;
    }
    const char *s = it->second.c_str();
    char *end;
    value = std::strtoul(s, &end, 0);
    return *s && !*end;
}

// The first word is the kind and the rest are key=value pairs. For example, "vmeRam base=0x100000"
// gives {base: 0x100000}. Exceptions such as an overlapping claim become the error text.
std::shared_ptr<void> createBoard(const std::string &line, std::string &error)
{
    std::istringstream in(line);
    std::string kind, word;
    in >> kind;
    Params params;
    while (in >> word) {
        auto eq = word.find('=');
        // "=x" is refused, while "key=" gives an empty value.
        if (eq == std::string::npos || eq == 0) {
            error = "'" + word + "' is not key=value";
            return nullptr;
        }
        params[word.substr(0, eq)] = word.substr(eq + 1);
    }
    BoardFactory factory;
    {
        std::lock_guard guard(kinds().m);
        auto it = kinds().byName.find(kind);
        if (it == kinds().byName.end()) {
            error = "no board kind '" + kind + "'";
            return nullptr;
        }
        // The factory is copied so it runs without holding the kinds lock.
        factory = it->second;
    }
    try {
        auto board = factory(params, error);
        if (!board && error.empty())
            error = "board '" + kind + "' not made";
        return board;
    } catch (const std::exception &e) {
        error = e.what();
        return nullptr;
    }
}

} // namespace bspSim
