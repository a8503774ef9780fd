/*
 * Splits one expanded command line into words and at most one redirection per standard stream, in
 * a single pass over the characters. Words end at blanks, parentheses and commas, so
 * dbLoadRecords(a.db, "P=x") gives three words. Each '<', '>', '>>' or 'N>' claims a slot, and the
 * next word becomes its file name. On any error the words and redirections are emptied and only
 * the message is returned.
 */
#include "iocshParse.h"

namespace iocshParse {

namespace {

bool isSeparator(char c)
{
    switch (c) {
    case ' ': case '\t': case '\r': case '\n': case '\f': case '\v':
    case '(': case ')': case ',':
        return true;
    default:
        return false;
    }
}

} // namespace

Line split(std::string_view text)
{
    Line out;
    std::string word;
    bool inWord = false;
    char quote = 0;
    int pendingRedirect = -1; // slot whose file name is the next word

    auto endWord = [&] {
        if (!inWord)
            return;
        if (pendingRedirect >= 0) {
            out.redirect[pendingRedirect]->name = std::move(word);
            pendingRedirect = -1;
        } else {
            out.words.push_back(std::move(word));
        }
        word.clear();
        inWord = false;
    };
    auto fail = [&](const char *message) {
        out.words.clear();
        out.redirect = {};
        out.error = message;
        return out;
    };

    const size_t n = text.size();
    for (size_t i = 0; i < n; i++) {
        char c = text[i];
        if (quote) {
            // Inside quotes a backslash and the next character are both kept; outside, the
            // backslash is dropped and the character taken as written.
            if (c == '\\' && i + 1 < n) {
                word += c;
                word += text[++i];
            } else if (c == quote) {
                quote = 0;
            } else {
                word += c;
            }
            continue;
        }
        if (c == '\\') {
            if (i + 1 >= n)
                return fail("Unbalanced backslash.");
            word += text[++i];
            inWord = true;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
            // An empty pair of quotes still makes an empty word.
            inWord = true;
            continue;
        }
        if (isSeparator(c)) {
            endWord();
            continue;
        }
        int slot = -1;
        if (c == '<') {
            slot = 0;
        } else if (c == '>') {
            slot = 1;
        } else if (!inWord && c >= '1' && c <= '9' && i + 1 < n && text[i + 1] == '>') {
            slot = c - '0';
            i++;
        }
        if (slot < 0) {
            word += c;
            inWord = true;
            continue;
        }
        endWord();
        // A second redirection before a file name, a repeated slot, or a digit past the last slot
        // fails.
        if (pendingRedirect >= 0 || slot >= int(out.redirect.size()) || out.redirect[slot])
            return fail("Illegal redirection.");
        Redirect r;
        if (slot != 0 && i + 1 < n && text[i + 1] == '>') {
            r.append = true;
            i++;
        }
        out.redirect[slot] = std::move(r);
        pendingRedirect = slot;
    }
    if (quote)
        return fail("Unbalanced quote.");
    endWord();
    if (pendingRedirect >= 0)
        return fail("Illegal redirection.");
    return out;
}

} // namespace iocshParse
