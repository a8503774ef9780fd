// Readable names for parameterised test cases, made from a text of the case: GoogleTest takes
// letters, digits and '_' only, and the position keeps equal texts apart.
#ifndef INC_vexaCaseName_H
#define INC_vexaCaseName_H

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

inline std::string vexaCaseName(std::string_view text, std::size_t index)
{
    std::string name;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)))
            name += c;
        else if (!name.empty() && name.back() != '_')
            name += '_';
        if (name.size() >= 48)
            break;
    }
    while (!name.empty() && name.back() == '_')
        name.pop_back();
    return (name.empty() ? std::string("empty") : name) + "_" + std::to_string(index);
}

// The name generator for a case whose member `member` describes it.
#define VEXA_CASE_NAME(member)                                                               \
    [](const auto &info) { return vexaCaseName(info.param.member, info.index); }

#endif
