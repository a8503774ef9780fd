// Reads through a Channel Access client of this process, as an outside client would.
#ifndef INC_restoreTestCa_H
#define INC_restoreTestCa_H

#include <string>

// The value as text (DBR_STRING) or number (DBR_DOUBLE); throws when the channel fails.
std::string caGetText(const std::string &pv);
double caGetNumber(const std::string &pv);

#endif
