/* The link grammar the IndustryPack boards share: "name:number:item", as a scanf of
 * "%[^:]:%i:%[^:]" reads it, but bounded by the caller's fields. */
#ifndef INC_boardLink_H
#define INC_boardLink_H

#include <cstddef>

/* How the number is read: as %i (decimal, 0x hex, 0 octal) into an int, or as %hd. */
enum class boardLinkNumber { anyBase, decimalShort };

/* Splits text into name, number and item. Returns the count of leading parts that matched
 * (0..3), as scanf would, or -1 when a part does not fit its field (name or item longer than
 * its size less one, a number out of its type's range). */
int boardLinkSplit(const char *text, char *name, std::size_t nameSize, long *number,
                   boardLinkNumber kind, char *item, std::size_t itemSize);

#endif
