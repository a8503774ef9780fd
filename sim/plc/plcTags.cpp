// The simulated controller's tags and their definition file.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "plcSim.h"

namespace plcsim {

namespace {

// Strips spaces, tabs, CR and LF from both ends; an all-blank string gives "" because
// find_first_not_of returns npos.
std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Writes the low size bytes of value little-endian at data[at]; the caller must make sure at +
// size fits in data. For example, value 0xFFFFFFFFFFFFFFFB with size 1 stores FB.
void put(Bytes &data, size_t at, uint64_t value, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        data[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Parses text into tag.data by tag kind: one quoted STRING, hex bytes for other structures, or
// numbers for scalars and arrays. Elements past the last given value keep their bytes, so "1 2" on
// a three-element tag leaves element 2 as it was. error is written only on failure.
bool setValues(Tag &tag, const std::string &text, std::string *error)
{
    std::string v = trim(text);
    if (tag.type == STRUCT && tag.handle == stringHandle) {
        if (v.size() < 2 || v.front() != '"' || v.back() != '"') {
            *error = "a STRING value is one quoted text";
            return false;
        }
        std::string s = v.substr(1, v.size() - 2);
        if (s.size() > stringCapacity) {
            *error = "a STRING holds at most 82 characters";
            return false;
        }
        // Zeroing first clears characters left by a longer earlier string. The layout is a 4-byte
        // little-endian length followed by the characters.
        std::fill(tag.data.begin(), tag.data.end(), 0);
        put(tag.data, 0, s.size(), 4);
        std::memcpy(tag.data.data() + 4, s.data(), s.size());
        return true;
    }
    if (tag.type == STRUCT) {
        // hexBytes never reports an error, so the byte count is the only check on a structure
        // value.
        Bytes b = hexBytes(v);
        if (b.size() != tag.data.size()) {
            *error = "a structure value needs " + std::to_string(tag.data.size()) + " hex bytes";
            return false;
        }
        tag.data = b;
        return true;
    }
    // Commas become spaces so "-2, 3" and "-2 3" read the same.
    for (char &c : v)
        if (c == ',')
            c = ' ';
    std::istringstream in(v);
    std::string word;
    size_t n = 0;
    while (in >> word) {
        // n counts the values already stored, so n reaching count means one value too many.
        if (n >= tag.count) {
            *error = "more values than the " + std::to_string(tag.count) + " elements";
            return false;
        }
        char *end;
        // errno is cleared so that a range error from strtoll is not confused with an earlier one.
        errno = 0;
        if (tag.type == REAL) {
            float f = std::strtof(word.c_str(), &end);
            uint32_t bits;
            std::memcpy(&bits, &f, 4);
            // A non-zero *end means trailing characters. The word is never empty because >> skips
            // whitespace.
            if (*end) {
                *error = "'" + word + "' is not a number";
                return false;
            }
            put(tag.data, n * 4, bits, 4);
        } else {
            // Base 0 accepts 0x hex and leading-zero octal as well as decimal. The value is then
            // cut to elementSize bytes by put, so SINT -5 stores FB.
            long long i = std::strtoll(word.c_str(), &end, 0);
            if (*end || errno) {
                *error = "'" + word + "' is not an integer";
                return false;
            }
            put(tag.data, n * tag.elementSize, static_cast<uint64_t>(i), tag.elementSize);
        }
        ++n;
    }
    return true;
}

} // namespace

// Reads whitespace- or comma-separated words as base-16 numbers and keeps the low byte of each. A
// word with no hex digits gives 0 rather than an error.
Bytes hexBytes(const std::string &text)
{
    Bytes out;
    std::string t = text;
    for (char &c : t)
        if (c == ',')
            c = ' ';
    std::istringstream in(t);
    std::string word;
    while (in >> word)
        out.push_back(static_cast<uint8_t>(std::strtoul(word.c_str(), nullptr, 16)));
    return out;
}

// Parses one line of the form NAME TYPE[N] [= values] and builds the Tag fully before taking the
// lock, so a failing line leaves the table unchanged. A repeated name replaces the old tag. Blank
// lines and # lines succeed and define nothing.
bool TagTable::define(const std::string &input, std::string *error)
{
    std::string line = trim(input);
    if (line.empty() || line[0] == '#')
        return true;
    std::string values;
    // The line is split at the first '='. The name may contain brackets and dots, as in A[1].Pos,
    // because only whitespace separates it from the type.
    size_t eq = line.find('=');
    if (eq != std::string::npos) {
        values = line.substr(eq + 1);
        line = trim(line.substr(0, eq));
    }
    std::istringstream in(line);
    std::string name, type, extra;
    // Exactly two words must come before '='; a missing type or a third word fails.
    if (!(in >> name >> type) || (in >> extra)) {
        *error = "expected NAME TYPE[N] [= values]";
        return false;
    }
    Tag tag;
    tag.name = name;
    size_t count = 1;
    bool array = false;
    size_t bracket = type.find('[');
    if (bracket != std::string::npos) {
        if (type.back() != ']') {
            *error = "bad array size in '" + type + "'";
            return false;
        }
        char *end;
        // The digits must run right up to the closing bracket and give 1..100000 elements. DINT[2
        // fails the back() check and DINT[0] fails the zero check.
        count = std::strtoul(type.c_str() + bracket + 1, &end, 10);
        if (*end != ']' || count == 0 || count > 100000) {
            *error = "bad array size in '" + type + "'";
            return false;
        }
        array = true;
        type = type.substr(0, bracket);
    }
    if (type == "BOOL") {
        if (array) { // bits packed into 32-bit words
            tag.type = BITS;
            tag.elementSize = 4;
            // The count becomes the number of 32-bit words: BOOL[40] gives (40+31)/32 = 2 words,
            // and BOOL[33] also gives 2.
            count = (count + 31) / 32;
        } else {
            tag.type = BOOL;
            tag.elementSize = 1;
        }
    } else if (type == "SINT") {
        tag.type = SINT, tag.elementSize = 1;
    } else if (type == "INT") {
        tag.type = INT, tag.elementSize = 2;
    } else if (type == "DINT") {
        tag.type = DINT, tag.elementSize = 4;
    } else if (type == "REAL") {
        tag.type = REAL, tag.elementSize = 4;
    } else if (type == "STRING" && !array) {
        // One element holds a 4-byte length plus stringCapacity characters.
        tag.type = STRUCT, tag.handle = stringHandle, tag.elementSize = 4 + stringCapacity;
    } else if (type.rfind("STRUCT(", 0) == 0 && type.back() == ')' && !array) {
        tag.type = STRUCT;
        // The handle is parsed from the text after "STRUCT(" in base 0, and parsing stops at ')'.
        tag.handle = static_cast<uint16_t>(std::strtoul(type.c_str() + 7, nullptr, 0));
        // The size comes from the byte count of the initial value, so a value is required, and the
        // later size check in setValues always passes.
        tag.elementSize = hexBytes(values).size();
        if (tag.elementSize == 0) {
            *error = "a structure needs its bytes as its value";
            return false;
        }
    } else {
        *error = "unknown type '" + type + "'";
        return false;
    }
    tag.count = count;
    // Storage starts zeroed, so a tag defined without values reads as zeros.
    tag.data.assign(tag.count * tag.elementSize, 0);
    if (!values.empty() && !setValues(tag, values, error))
        return false;
    std::lock_guard<std::mutex> g(lock);
    tags[name] = std::move(tag);
    return true;
}

// Defines the lines one at a time, numbering from 1, and stops at the first line that fails. Tags
// from earlier lines stay defined.
bool TagTable::loadText(const std::string &text, std::string *error)
{
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::string why;
        if (!define(line, &why)) {
            *error = "line " + std::to_string(number) + ": " + why;
            return false;
        }
    }
    return true;
}

bool TagTable::load(const std::string &file, std::string *error)
{
    std::ifstream in(file);
    if (!in) {
        *error = "cannot open '" + file + "'";
        return false;
    }
    std::stringstream all;
    all << in.rdbuf();
    // Definition errors get the file name in front; the open failure above already names the file.
    if (!loadText(all.str(), error)) {
        *error = file + ": " + *error;
        return false;
    }
    return true;
}

// Looks up without locking. set and get take lock before calling it, and the returned pointer is
// only valid while that map entry exists.
Tag *TagTable::find(const std::string &name)
{
    auto it = tags.find(name);
    return it == tags.end() ? nullptr : &it->second;
}

bool TagTable::set(const std::string &name, const std::string &values, std::string *error)
{
    std::lock_guard<std::mutex> g(lock);
    Tag *tag = find(name);
    if (!tag) {
        *error = "no tag '" + name + "'";
        return false;
    }
    // Parsing into a copy means a bad value partway through, such as "1 x", leaves the stored tag
    // unchanged instead of half-written.
    Tag copy = *tag;
    if (!setValues(copy, values, error))
        return false;
    *tag = std::move(copy);
    return true;
}

bool TagTable::get(const std::string &name, Tag *copy)
{
    // The tag is copied out under the lock, so the caller's copy is not affected by later sets.
    std::lock_guard<std::mutex> g(lock);
    Tag *tag = find(name);
    if (!tag)
        return false;
    *copy = *tag;
    return true;
}

} // namespace plcsim
