// db_access.h in a unit that also has the database's request codes, which share names with
// the plain CA codes but not values.

// The database's codes, as a database header defines them.
#define DBR_STRING   0
#define DBR_CHAR     1
#define DBR_UCHAR    2
#define DBR_SHORT    3
#define DBR_USHORT   4
#define DBR_LONG     5
#define DBR_ULONG    6
#define DBR_FLOAT    7
#define DBR_DOUBLE   8
#define DBR_ENUM     9
#define DBR_PUT_ACKT 10
#define DBR_PUT_ACKS 11
enum dbfTypeLike { DBF_STRING, DBF_CHAR, DBF_UCHAR, DBF_SHORT, DBF_USHORT, DBF_LONG };

#define db_accessHFORdb_accessC
#include "db_access.h"
#include "caProto.h"

#include <gtest/gtest.h>

TEST(DbAccessHeader, SitsBesideTheDatabaseCodes)
{
    EXPECT_EQ(DBR_CHAR, 1) << "the database's meaning stays";
    EXPECT_EQ(DBF_SHORT, 3);
    EXPECT_EQ(DBR_TIME_DOUBLE, 20);
    EXPECT_EQ(DBR_CTRL_ENUM, 31);
    EXPECT_EQ(dbr_size[DBR_TIME_DOUBLE], 24);
    EXPECT_EQ(caDbrSize(DBR_STS_STRING, 2), 84u);
    EXPECT_EQ(dbf_type_to_DBR_TIME(6), DBR_TIME_DOUBLE);
}
