/* Splitting one shell line into words and redirections.
 * Kept free of I/O so the shell's grammar can be tested on plain strings. */
#ifndef INC_iocshParse_H
#define INC_iocshParse_H

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace iocshParse {

/* One redirection: '<' (slot 0), '>' or '1>' (slot 1), '2>' (slot 2). */
struct Redirect {
    std::string name;
    bool append = false; /* '>>' */
};

struct Line {
    std::vector<std::string> words;          /* words[0] is the command */
    std::array<std::optional<Redirect>, 3> redirect;
    std::string error;                       /* empty when the line parsed */
};

/* Words are separated by blanks, commas and parentheses outside quotes.
 * Single or double quotes group text (they may start mid-word, "" gives an empty word).
 * Outside quotes a backslash makes the next character literal and is dropped; inside
 * quotes it is kept together with the next character, which then cannot close the quote,
 * so commands that translate escapes (echo) see them intact.
 * '<', '>', '>>', '1>', '2>', '2>>' outside quotes redirect; the next word is the file. */
Line split(std::string_view text);

} // namespace iocshParse

#endif
