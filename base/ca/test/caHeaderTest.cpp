// Constants and tables: DBR type codes and sizes, status codes and their texts, command codes.

#include <gtest/gtest.h>

#include <cstring>

#include "caProto.h"
#include "db_access.h"

namespace {

// Each row describes one DBR type. size covers one element plus its metadata, valueSize is each
// further element's size, and valueOffset is where the value starts in the struct.
struct DbrRow {
    int type;
    const char *name;
    unsigned size;        // one element with its metadata
    unsigned valueSize;
    unsigned valueOffset;
};

// Sizes and offsets as the protocol fixes them.
const DbrRow dbrRows[] = {
    {DBR_STRING, "DBR_STRING", 40, 40, 0},
    {DBR_SHORT, "DBR_SHORT", 2, 2, 0},
    {DBR_FLOAT, "DBR_FLOAT", 4, 4, 0},
    {DBR_ENUM, "DBR_ENUM", 2, 2, 0},
    {DBR_CHAR, "DBR_CHAR", 1, 1, 0},
    {DBR_LONG, "DBR_LONG", 4, 4, 0},
    {DBR_DOUBLE, "DBR_DOUBLE", 8, 8, 0},
    {DBR_STS_STRING, "DBR_STS_STRING", 44, 40, 4},
    {DBR_STS_SHORT, "DBR_STS_SHORT", 6, 2, 4},
    {DBR_STS_FLOAT, "DBR_STS_FLOAT", 8, 4, 4},
    {DBR_STS_ENUM, "DBR_STS_ENUM", 6, 2, 4},
    {DBR_STS_CHAR, "DBR_STS_CHAR", 6, 1, 5},
    {DBR_STS_LONG, "DBR_STS_LONG", 8, 4, 4},
    {DBR_STS_DOUBLE, "DBR_STS_DOUBLE", 16, 8, 8},
    {DBR_TIME_STRING, "DBR_TIME_STRING", 52, 40, 12},
    {DBR_TIME_SHORT, "DBR_TIME_SHORT", 16, 2, 14},
    {DBR_TIME_FLOAT, "DBR_TIME_FLOAT", 16, 4, 12},
    {DBR_TIME_ENUM, "DBR_TIME_ENUM", 16, 2, 14},
    {DBR_TIME_CHAR, "DBR_TIME_CHAR", 16, 1, 15},
    {DBR_TIME_LONG, "DBR_TIME_LONG", 16, 4, 12},
    {DBR_TIME_DOUBLE, "DBR_TIME_DOUBLE", 24, 8, 16},
    {DBR_GR_STRING, "DBR_GR_STRING", 44, 40, 4},
    {DBR_GR_SHORT, "DBR_GR_SHORT", 26, 2, 24},
    {DBR_GR_FLOAT, "DBR_GR_FLOAT", 44, 4, 40},
    {DBR_GR_ENUM, "DBR_GR_ENUM", 424, 2, 422},
    {DBR_GR_CHAR, "DBR_GR_CHAR", 20, 1, 19},
    {DBR_GR_LONG, "DBR_GR_LONG", 40, 4, 36},
    {DBR_GR_DOUBLE, "DBR_GR_DOUBLE", 72, 8, 64},
    {DBR_CTRL_STRING, "DBR_CTRL_STRING", 44, 40, 4},
    {DBR_CTRL_SHORT, "DBR_CTRL_SHORT", 30, 2, 28},
    {DBR_CTRL_FLOAT, "DBR_CTRL_FLOAT", 52, 4, 48},
    {DBR_CTRL_ENUM, "DBR_CTRL_ENUM", 424, 2, 422},
    {DBR_CTRL_CHAR, "DBR_CTRL_CHAR", 22, 1, 21},
    {DBR_CTRL_LONG, "DBR_CTRL_LONG", 48, 4, 44},
    {DBR_CTRL_DOUBLE, "DBR_CTRL_DOUBLE", 88, 8, 80},
    {DBR_PUT_ACKT, "DBR_PUT_ACKT", 2, 2, 0},
    {DBR_PUT_ACKS, "DBR_PUT_ACKS", 2, 2, 0},
    {DBR_STSACK_STRING, "DBR_STSACK_STRING", 48, 40, 8},
    {DBR_CLASS_NAME, "DBR_CLASS_NAME", 40, 40, 0},
};

// The byte count for n elements is size + (n - 1) * valueSize, with a count of 0 treated as 1. For
// example, DBR_CTRL_DOUBLE with 10 elements gives 88 + 9 * 8 = 160.
TEST(DbrTables, EveryTypeHasItsSizeOffsetAndName)
{
    // The row count must equal LAST_BUFFER_TYPE + 1 = 39, so every type code from 0 to 38 has
    // exactly one row.
    ASSERT_EQ(sizeof dbrRows / sizeof dbrRows[0], unsigned(LAST_BUFFER_TYPE + 1));
    for (const DbrRow &r : dbrRows) {
        SCOPED_TRACE(r.name);
        // The pointer difference is the row's index, so the table order must follow the type codes
        // exactly.
        EXPECT_EQ(r.type, &r - dbrRows);
        EXPECT_EQ(dbr_size[r.type], r.size);
        EXPECT_EQ(dbr_value_size[r.type], r.valueSize);
        EXPECT_EQ(dbr_value_offset[r.type], r.valueOffset);
        EXPECT_STREQ(dbr_type_to_text(r.type), r.name);
        EXPECT_EQ(caDbrSize(r.type, 1), r.size);
        EXPECT_EQ(caDbrSize(r.type, 0), r.size) << "count 0 still takes one element";
        EXPECT_EQ(caDbrSize(r.type, 10), r.size + 9 * r.valueSize);
        EXPECT_EQ(dbr_size_n(r.type, 10), r.size + 9 * r.valueSize);
        EXPECT_EQ(dbr_size_n(r.type, 0), r.size);
    }
    // 39, the first code past the table, and negative codes both map to the invalid name.
    EXPECT_STREQ(dbr_type_to_text(39), "DBR_invalid");
    EXPECT_STREQ(dbr_type_to_text(-1), "DBR_invalid");
    EXPECT_EQ(caDbrSize(39, 1), 0u);
}

TEST(DbrTables, ConstantsAndClassMacros)
{
    EXPECT_EQ(MAX_UNITS_SIZE, 8);
    EXPECT_EQ(MAX_ENUM_STRING_SIZE, 26);
    EXPECT_EQ(MAX_ENUM_STATES, 16);
    EXPECT_EQ(db_strval_dim, 40);
    EXPECT_EQ(DBR_INT, DBR_SHORT);
    EXPECT_EQ(LAST_TYPE, DBR_DOUBLE);
    EXPECT_EQ(LAST_BUFFER_TYPE, 38);

    // Each field type f maps to the DBR families in steps of 7: plain f, STS f + 7, TIME f + 14,
    // GR f + 21, CTRL f + 28. For example, the double field type lands on DBR_TIME_DOUBLE, code
    // 20.
    for (int f = DBF_STRING; f <= DBF_DOUBLE; f++) {
        EXPECT_EQ(dbf_type_to_DBR(f), f);
        EXPECT_EQ(dbf_type_to_DBR_STS(f), f + 7);
        EXPECT_EQ(dbf_type_to_DBR_TIME(f), f + 14);
        EXPECT_EQ(dbf_type_to_DBR_GR(f), f + 21);
        EXPECT_EQ(dbf_type_to_DBR_CTRL(f), f + 28);
        // From a GR type, the mapping back returns the original field type.
        EXPECT_EQ(dbr_type_to_DBF(f + 21), f);
    }
    EXPECT_EQ(dbf_type_to_DBR(DBF_NO_ACCESS), -1);
    EXPECT_EQ(dbf_type_to_DBR_TIME(-1), -1);
    EXPECT_EQ(dbf_type_to_DBR_TIME(DBF_DOUBLE), DBR_TIME_DOUBLE);
    EXPECT_EQ(dbf_type_to_DBR_CTRL(DBF_ENUM), DBR_CTRL_ENUM);

    // A negative field type gets the text TYPENOTCONN rather than the invalid name that code 8
    // gets.
    EXPECT_STREQ(dbf_type_to_text(-1), "TYPENOTCONN");
    EXPECT_STREQ(dbf_type_to_text(DBF_DOUBLE), "DBF_DOUBLE");
    EXPECT_STREQ(dbf_type_to_text(DBF_NO_ACCESS), "DBF_NO_ACCESS");
    EXPECT_STREQ(dbf_type_to_text(8), "DBF_invalid");

    EXPECT_TRUE(dbr_type_is_TIME(DBR_TIME_CHAR));
    EXPECT_FALSE(dbr_type_is_TIME(DBR_GR_STRING));
    EXPECT_TRUE(dbr_type_is_DOUBLE(DBR_CTRL_DOUBLE));
    EXPECT_TRUE(dbr_type_is_STRING(DBR_GR_STRING));
    EXPECT_FALSE(dbr_type_is_valid(39));
    EXPECT_EQ(dbr_value_class[DBR_TIME_FLOAT], dbr_class_float);
    // Enum types count as the int value class, not as a separate class.
    EXPECT_EQ(dbr_value_class[DBR_CTRL_ENUM], dbr_class_int);
    EXPECT_EQ(dbr_value_class[DBR_CLASS_NAME], dbr_class_string);

    // Only the address of t is used, so leaving it uninitialised is enough to check that the value
    // pointer lands on the value member.
    struct dbr_time_double t;
    EXPECT_EQ(dbr_value_ptr(&t, DBR_TIME_DOUBLE), static_cast<void *>(&t.value));
}

// Each row holds a status macro, its expected number and message index, and an expected text. A
// null text means only a non-empty message is required.
struct EcaRow {
    long code;
    long value;
    unsigned msgNo;
    const char *text;
};

TEST(CaStatus, CodesCarryNumberSeverityAndText)
{
    // The rows list message numbers 0 to 60 in order, 61 entries, and each number fits msgNo =
    // value / 8. For example, ECA_PUTFAIL is 160 and 160 / 8 = 20, and ECA_NEWCONN is 259, which
    // gives 32.
    const EcaRow rows[] = {
        {ECA_NORMAL, 1, 0, "Normal successful completion"},
        {ECA_MAXIOC, 10, 1, nullptr},
        {ECA_UKNHOST, 18, 2, nullptr},
        {ECA_UKNSERV, 26, 3, nullptr},
        {ECA_SOCK, 34, 4, nullptr},
        {ECA_CONN, 40, 5, nullptr},
        {ECA_ALLOCMEM, 48, 6, "Unable to allocate additional dynamic memory"},
        {ECA_UKNCHAN, 56, 7, nullptr},
        {ECA_UKNFIELD, 64, 8, nullptr},
        {ECA_TOLARGE, 72, 9, nullptr},
        {ECA_TIMEOUT, 80, 10, "User specified timeout on IO operation expired"},
        {ECA_NOSUPPORT, 88, 11, nullptr},
        {ECA_STRTOBIG, 96, 12, nullptr},
        {ECA_DISCONNCHID, 106, 13, nullptr},
        {ECA_BADTYPE, 114, 14, "The data type specifed is invalid"},
        {ECA_CHIDNOTFND, 123, 15, nullptr},
        {ECA_CHIDRETRY, 131, 16, nullptr},
        {ECA_INTERNAL, 142, 17, "Channel Access Internal Failure"},
        {ECA_DBLCLFAIL, 144, 18, nullptr},
        {ECA_GETFAIL, 152, 19, "Channel read request failed"},
        {ECA_PUTFAIL, 160, 20, "Channel write request failed"},
        {ECA_ADDFAIL, 168, 21, nullptr},
        {ECA_BADCOUNT, 176, 22, "Invalid element count requested"},
        {ECA_BADSTR, 186, 23, nullptr},
        {ECA_DISCONN, 192, 24, "Virtual circuit disconnect"},
        {ECA_DBLCHNL, 200, 25, nullptr},
        {ECA_EVDISALLOW, 210, 26, nullptr},
        {ECA_BUILDGET, 216, 27, nullptr},
        {ECA_NEEDSFP, 224, 28, nullptr},
        {ECA_OVEVFAIL, 232, 29, nullptr},
        {ECA_BADMONID, 242, 30, "Bad event subscription (monitor) identifier"},
        {ECA_NEWADDR, 248, 31, nullptr},
        {ECA_NEWCONN, 259, 32, nullptr},
        {ECA_NOCACTX, 264, 33, nullptr},
        {ECA_DEFUNCT, 278, 34, nullptr},
        {ECA_EMPTYSTR, 280, 35, nullptr},
        {ECA_NOREPEATER, 288, 36, nullptr},
        {ECA_NOCHANMSG, 296, 37, nullptr},
        {ECA_DLCKREST, 304, 38, nullptr},
        {ECA_SERVBEHIND, 312, 39, nullptr},
        {ECA_NOCAST, 320, 40, nullptr},
        {ECA_BADMASK, 330, 41, "Invalid event selection mask"},
        {ECA_IODONE, 339, 42, nullptr},
        {ECA_IOINPROGRESS, 347, 43, nullptr},
        {ECA_BADSYNCGRP, 354, 44, nullptr},
        {ECA_PUTCBINPROG, 362, 45, nullptr},
        {ECA_NORDACCESS, 368, 46, "Read access denied"},
        {ECA_NOWTACCESS, 376, 47, "Write access denied"},
        {ECA_ANACHRONISM, 386, 48, nullptr},
        {ECA_NOSEARCHADDR, 392, 49, nullptr},
        {ECA_NOCONVERT, 400, 50, nullptr},
        {ECA_BADCHID, 410, 51, "Invalid channel identifier"},
        {ECA_BADFUNCPTR, 418, 52, nullptr},
        {ECA_ISATTACHED, 424, 53, nullptr},
        {ECA_UNAVAILINSERV, 432, 54, nullptr},
        {ECA_CHANDESTROY, 440, 55, nullptr},
        {ECA_BADPRIORITY, 450, 56, nullptr},
        {ECA_NOTTHREADED, 458, 57, nullptr},
        {ECA_16KARRAYCLIENT, 464, 58, nullptr},
        {ECA_CONNSEQTMO, 472, 59, nullptr},
        {ECA_UNRESPTMO, 480, 60, "Virtual circuit unresponsive"},
    };
    // The message table must have exactly as many entries as rows here, so every message number
    // has a text.
    ASSERT_EQ(ca_message_text_dim, sizeof rows / sizeof rows[0]);
    for (const EcaRow &r : rows) {
        SCOPED_TRACE(r.value);
        EXPECT_EQ(r.code, r.value);
        EXPECT_EQ(unsigned(CA_EXTRACT_MSG_NO(r.code)), r.msgNo);
        ASSERT_NE(ca_message(r.code), nullptr);
        EXPECT_GT(std::strlen(ca_message(r.code)), 0u);
        if (r.text) {
            EXPECT_STREQ(ca_message(r.code), r.text);
        }
    }
    EXPECT_TRUE(CA_EXTRACT_SUCCESS(ECA_NORMAL));
    // Both success examples are odd numbers (1 and 339), and the failing ECA_PUTFAIL is even
    // (160).
    EXPECT_TRUE(CA_EXTRACT_SUCCESS(ECA_IODONE));
    EXPECT_FALSE(CA_EXTRACT_SUCCESS(ECA_PUTFAIL));
    EXPECT_EQ(CA_EXTRACT_SEVERITY(ECA_INTERNAL), CA_K_FATAL);
    // Message number 200 lies past the table, so ca_message must return its fallback text rather
    // than read outside the table.
    EXPECT_STREQ(ca_message(DEFMSG(CA_K_ERROR, 200)),
                 "new CA message number known only by server - see caerr.h");
}

// The rows are in code order, so each row's index is its command code, from 0 to 27.
TEST(CaCommands, CodesNamesAndPorts)
{
    const struct {
        unsigned code;
        const char *name;
    } rows[] = {
        {CA_PROTO_VERSION, "VERSION"}, {CA_PROTO_EVENT_ADD, "EVENT_ADD"},
        {CA_PROTO_EVENT_CANCEL, "EVENT_CANCEL"}, {CA_PROTO_READ, "READ"},
        {CA_PROTO_WRITE, "WRITE"}, {CA_PROTO_SNAPSHOT, "SNAPSHOT"}, {CA_PROTO_SEARCH, "SEARCH"},
        {CA_PROTO_BUILD, "BUILD"}, {CA_PROTO_EVENTS_OFF, "EVENTS_OFF"},
        {CA_PROTO_EVENTS_ON, "EVENTS_ON"}, {CA_PROTO_READ_SYNC, "READ_SYNC"},
        {CA_PROTO_ERROR, "ERROR"}, {CA_PROTO_CLEAR_CHANNEL, "CLEAR_CHANNEL"},
        {CA_PROTO_RSRV_IS_UP, "RSRV_IS_UP"}, {CA_PROTO_NOT_FOUND, "NOT_FOUND"},
        {CA_PROTO_READ_NOTIFY, "READ_NOTIFY"}, {CA_PROTO_READ_BUILD, "READ_BUILD"},
        {REPEATER_CONFIRM, "REPEATER_CONFIRM"}, {CA_PROTO_CREATE_CHAN, "CREATE_CHAN"},
        {CA_PROTO_WRITE_NOTIFY, "WRITE_NOTIFY"}, {CA_PROTO_CLIENT_NAME, "CLIENT_NAME"},
        {CA_PROTO_HOST_NAME, "HOST_NAME"}, {CA_PROTO_ACCESS_RIGHTS, "ACCESS_RIGHTS"},
        {CA_PROTO_ECHO, "ECHO"}, {REPEATER_REGISTER, "REPEATER_REGISTER"},
        {CA_PROTO_SIGNAL, "SIGNAL"}, {CA_PROTO_CREATE_CH_FAIL, "CREATE_CH_FAIL"},
        {CA_PROTO_SERVER_DISCONN, "SERVER_DISCONN"},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(r.code, unsigned(&r - rows));
        EXPECT_STREQ(caProtoCommandName(r.code), r.name);
        EXPECT_TRUE(caProtoCommandIsKnown(r.code));
    }
    // 28 is the first code past the table, so it is unknown and gets the name "unknown".
    EXPECT_FALSE(caProtoCommandIsKnown(28));
    EXPECT_STREQ(caProtoCommandName(28), "unknown");
    EXPECT_EQ(CA_MINOR_PROTOCOL_REVISION, 13);
    EXPECT_EQ(CA_SERVER_PORT, 5064u);
    EXPECT_EQ(CA_REPEATER_PORT, 5065u);
    // The alignment rounds up to a multiple of 8: 1 becomes 8, and 16 stays 16.
    EXPECT_EQ(CA_MESSAGE_ALIGN(1u), 8u);
    EXPECT_EQ(CA_MESSAGE_ALIGN(16u), 16u);
    // The message header is 16 bytes, the same amount subtracted from MAX_TCP below.
    EXPECT_EQ(sizeof(caHdr), 16u);
}

TEST(CaLimits, MaxPayloadFollowsArrayBytes)
{
    // An argument of 0 must behave as the default array byte limit.
    EXPECT_EQ(caProtoMaxPayload(0), caProtoMaxPayload(CA_DEFAULT_MAX_ARRAY_BYTES));
    EXPECT_GE(caProtoMaxPayload(0), 16384u);
    EXPECT_GE(caProtoMaxPayload(100), MAX_TCP - 16u) << "never below the classic message size";
    const size_t big = caProtoMaxPayload(1000000);
    // The limit for 1000000 array bytes must also leave room for 424 more bytes, the largest
    // one-element size in the table (the GR and CTRL enum types), and it must be a multiple of 8.
    EXPECT_GE(big, 1000000u + 424u);
    EXPECT_EQ(big % 8, 0u);
}

} // namespace
