/* Pulled in by the header generated from genTestRecord.dbd through a '%' line. */
#ifndef INC_genTestExtra_H
#define INC_genTestExtra_H
#define GEN_TEST_EXTRA_INCLUDED 1
#endif
