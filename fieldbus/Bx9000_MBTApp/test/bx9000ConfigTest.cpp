// Coupler and terminal declarations with the process-image map, the refusals and their
// messages, the signal table and registration, and the default process and output
// initialisation functions on local images.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbCommon.h"
#include "errlogCapture.h"

#include "Bx9000_MBT_Common.h"
#include "bx9000TestUtil.h"

namespace {

// Looks up the coupler by name and dereferences the result without a check, so the coupler must
// already be declared; n indexes installedBusTerm directly, with slot 0 reserved for the coupler
// itself.
const INSTALLED_BUSTERM &slot(const char *coupler, int n)
{
    return Bx9000_Get_Coupler_By_Name(coupler)->installedBusTerm[n];
}

// Copies the names into mutable strings because Bx9000_Terminal_Add takes char pointers, and keeps
// a null argument null so refusals of null input can be driven. Returns everything logged during
// the call, which is empty when the terminal is accepted.
std::string addTerminal(const char *coupler, int slot, const char *type)
{
    // Captures errlog output only for the lifetime of this object, so each call sees just its own
    // messages.
    ErrlogCapture log;
    std::string c = coupler ? coupler : "", t = type ? type : "";
    char none[] = "";
    Bx9000_Terminal_Add(coupler ? c.data() : nullptr, static_cast<unsigned short>(slot),
                        type ? t.data() : nullptr, none);
    return log.text();
}

} // namespace

// KL1104 gives 4 digital input bits, KL3064 gives complex data on both sides, KL2012 gives 2
// digital output bits, and KL9010 closes the list.
TEST(Bx9000Config, MapOfTheReferenceCoupler)
{
    ASSERT_EQ(bxAddCoupler("mapRef", "127.0.0.1", {"KL1104", "KL3064", "KL2012", "KL9010"}), 0);
    const Bx9000_COUPLER *c = Bx9000_Get_Coupler_By_Name("mapRef");
    ASSERT_NE(c, nullptr);
    // Set because the list ends with KL9010; after that, further terminals are refused (see the
    // "closed" coupler below).
    EXPECT_TRUE(c->terminated);
    EXPECT_EQ(c->complex_in_bits, 128);
    EXPECT_EQ(c->complex_out_bits, 128);
    EXPECT_EQ(c->digital_in_bits, 4);
    EXPECT_EQ(c->digital_out_bits, 2);
    // 128 complex bits are 8 words, and the 4 digital bits round up to one more word, giving 9;
    // outputs are 8 words plus 2 bits, also 9.
    EXPECT_EQ(c->total_in_words, 9u);
    EXPECT_EQ(c->total_out_words, 9u);
    EXPECT_EQ(slot("mapRef", 2).complex_in_wordoffset, 0u);
    EXPECT_EQ(slot("mapRef", 2).complex_out_wordoffset, 0u);
    // Digital bits follow the complex area, so the first digital bit is at 8 words x 16 = 128 on
    // both sides.
    EXPECT_EQ(slot("mapRef", 1).digital_in_bitoffset, 128u);
    EXPECT_EQ(slot("mapRef", 3).digital_out_bitoffset, 128u);
    EXPECT_EQ(slot("mapRef", 2).term_r32_value, 0x1106);
    EXPECT_STREQ(c->couplerID, "Unknown");
    EXPECT_STREQ(c->opthread_name, "B9K0.1");
    // Declaring a coupler starts no thread and leaves it not ready; processing needs couplerReady
    // set (see ProcessFunctionOnLocalImages).
    EXPECT_EQ(c->opthread_id, BX9000_NO_THREAD);
    EXPECT_EQ(c->couplerReady, 0u);
}

TEST(Bx9000Config, MapsOfMixedTerminals)
{
    struct {
        const char *name;
        std::initializer_list<const char *> terminals;
        // cin and cout are in words (compared against bits times 16), din and dout are in bits,
        // and inWords and outWords are the totals in words.
        unsigned cin, cout, din, dout, inWords, outWords;
        std::vector<std::vector<unsigned>> offsets;  // slot, complex in, complex out, dig in, dig out
    } cases[] = {
        {"mixA", {"KL3408", "KM1004", "KL4004", "KL1408", "KM2004", "KL2408", "KL9010"},
         24, 24, 40, 40, 27, 27,
         {{1, 0, 0, 384, 384}, {2, 16, 16, 384, 384}, {3, 16, 16, 416, 384},
          {4, 24, 24, 416, 384}, {5, 24, 24, 424, 384}, {6, 24, 24, 424, 416}}},
        // Digital parts that cross word boundaries and no complex part at all.
        {"mixB", {"KL1104", "KL1408", "KL1124", "KL2114", "KL2872", "KL9010"},
         0, 0, 16, 20, 1, 2,
         {{1, 0, 0, 0, 0}, {2, 0, 0, 4, 0}, {3, 0, 0, 12, 0}, {4, 0, 0, 16, 0}, {5, 0, 0, 16, 4}}},
    };
    // Each case has its own coupler name, since names are unique and a duplicate name is refused.
    for (const auto &c : cases) {
        ASSERT_EQ(bxAddCoupler(c.name, "10.0.12.34", c.terminals), 0) << c.name;
        const Bx9000_COUPLER *p = Bx9000_Get_Coupler_By_Name(c.name);
        // Both cases use one address and get the same thread name; two couplers at one address are
        // accepted.
        EXPECT_STREQ(p->opthread_name, "B9K12.34");
        // mixA: 24 complex words are 384 bits, so every digital offset starts at 384. 24 words
        // plus 40 digital bits (3 words) give the 27 total words. A slot with no part in an area
        // still records the running offset there, e.g. KL4004 in slot 3 shows digital in 416 = 384
        // + the 32 bits of KM1004.
        EXPECT_EQ(p->complex_in_bits, 16 * c.cin) << c.name;
        EXPECT_EQ(p->complex_out_bits, 16 * c.cout) << c.name;
        EXPECT_EQ(p->digital_in_bits, c.din) << c.name;
        EXPECT_EQ(p->digital_out_bits, c.dout) << c.name;
        EXPECT_EQ(p->total_in_words, c.inWords) << c.name;
        EXPECT_EQ(p->total_out_words, c.outWords) << c.name;
        for (const auto &o : c.offsets) {
            const INSTALLED_BUSTERM &t = slot(c.name, o[0]);
            EXPECT_EQ(t.complex_in_wordoffset, o[1]) << c.name << " slot " << o[0];
            EXPECT_EQ(t.complex_out_wordoffset, o[2]) << c.name << " slot " << o[0];
            EXPECT_EQ(t.digital_in_bitoffset, o[3]) << c.name << " slot " << o[0];
            EXPECT_EQ(t.digital_out_bitoffset, o[4]) << c.name << " slot " << o[0];
        }
    }
}

// A coupler holding only KL1104 in slot 1, plus a second coupler already closed by KL9010.
TEST(Bx9000Config, TerminalRefusals)
{
    ASSERT_EQ(bxAddCoupler("refuse", "127.0.0.1", {"KL1104"}), 0);
    ASSERT_EQ(bxAddCoupler("closed", "127.0.0.1", {"KL9010"}), 0);
    struct {
        const char *coupler;
        int slot;
        const char *type;
        const char *message;
    } cases[] = {
        {"", 2, "KL1104", "Bx9000_Terminal_Add Error: Empty Bx9000 coupler name!\n"},
        {nullptr, 2, "KL1104", "Bx9000_Terminal_Add Error: Empty Bx9000 coupler name!\n"},
        {"refuse", 0, "KL1104", "Bx9000_Terminal_Add Error: Slot number is illegal!\n"},
        {"refuse", 256, "KL1104", "Bx9000_Terminal_Add Error: Slot number is illegal!\n"},
        {"refuse", 2, "", "Bx9000_Terminal_Add Error: Empty terminal type name!\n"},
        {"refuse", 2, "Bx9000", "Bx9000_Terminal_Add Error: Bx9000 is a controller name, not a terminal name!\n"},
        {"nobody", 2, "KL1104", "Bx9000_Terminal_Add Error: Can't find Bx9000 coupler with name nobody!\n"},
        {"refuse", 2, "kl1104", "Bx9000_Terminal_Add Error: Terminal type kl1104 is not supported yet!\n"},
        {"closed", 2, "KL1104", "Bx9000_Terminal_Add closed Error: Bx9000_Terminal_Add called after adding KL9010!\n"},
        {"refuse", 1, "KL1408", "Bx9000_Terminal_Add refuse Error: Slot 1 is already occupied!\n"},
        {"refuse", 3, "KL1408", "Bx9000_Terminal_Add refuse Error: The slot before slot 3 is empty!\n"},
    };
    // Every case is refused with exactly one logged line. The type name match is case sensitive
    // ("kl1104" is unknown), slots run 1 to 255, and slots must be filled in order without gaps.
    for (const auto &c : cases)
        EXPECT_EQ(addTerminal(c.coupler, c.slot, c.type), c.message);
    // Refused calls leave their slots empty, so slot 2 still accepts KL1408 afterwards with
    // nothing logged.
    EXPECT_EQ(slot("refuse", 3).pbusterm_img_def, nullptr);
    EXPECT_EQ(slot("refuse", 2).pbusterm_img_def, nullptr);
    EXPECT_EQ(addTerminal("refuse", 2, "KL1408"), "");
}

// One capture spans all the calls, so the expected text lists the refusals in call order. Only the
// two accepted calls add nothing to it.
TEST(Bx9000Config, CouplerRefusals)
{
    ErrlogCapture log;
    char empty[] = "", name[] = "dupName", ip[] = "127.0.0.9", bad[] = "300.1.2.3", bcast[] = "255.255.255.255";
    EXPECT_EQ(Bx9000_Coupler_Add(empty, ip, empty), -1);
    EXPECT_EQ(Bx9000_Coupler_Add(nullptr, ip, empty), -1);
    // An out-of-range octet, the broadcast address and a null address are all reported as an
    // invalid IP address.
    EXPECT_EQ(Bx9000_Coupler_Add(name, bad, empty), -1);
    EXPECT_EQ(Bx9000_Coupler_Add(name, bcast, empty), -1);
    EXPECT_EQ(Bx9000_Coupler_Add(name, nullptr, empty), -1);
    EXPECT_EQ(Bx9000_Coupler_Add(name, ip, empty), 0);
    // The second add of the same name is refused even though the first succeeded with identical
    // arguments.
    EXPECT_EQ(Bx9000_Coupler_Add(name, ip, empty), -1);
    char other[] = "dupAddress";
    EXPECT_EQ(Bx9000_Coupler_Add(other, ip, empty), 0);  // two links to one coupler are fine
    EXPECT_EQ(log.text(), "Bx9000_Coupler_Add Error: Empty coupler name!\n"
                          "Bx9000_Coupler_Add Error: Empty coupler name!\n"
                          "Bx9000_Coupler_Add dupName Error: Invalid IP address!\n"
                          "Bx9000_Coupler_Add dupName Error: Invalid IP address!\n"
                          "Bx9000_Coupler_Add dupName Error: Invalid IP address!\n"
                          "Bx9000_Coupler_Add dupName Error: Already a coupler with this name!\n");
    // Lookup by name is case sensitive: "dupName" exists but "dupname" is not found.
    EXPECT_EQ(Bx9000_Get_Coupler_By_Name("dupname"), nullptr);
}

// The local images hold 1024 words: the terminal that would go beyond is refused and the
// coupler is left without its end terminal.
TEST(Bx9000Config, TerminalListBeyondTheImagesIsRefused)
{
    // KL3408 takes 16 complex words on each side (see mixA), so 64 of them fill exactly 1024
    // words.
    char name[] = "huge", ip[] = "127.0.0.1", none[] = "";
    ASSERT_EQ(Bx9000_Coupler_Add(name, ip, none), 0);
    unsigned short s = 1;
    for (; s <= 64; s++) {  // 64 x 16 words: exactly full
        char t[] = "KL3408";
        ASSERT_EQ(Bx9000_Terminal_Add(name, s, t, none), 0) << s;
    }
    ErrlogCapture log;
    char kl1104[] = "KL1104", kl9010[] = "KL9010";
    // KL1104 would add one digital input word: 1024 + 1 = 1025. Outputs stay at 1024, as the
    // message reports.
    EXPECT_EQ(Bx9000_Terminal_Add(name, s, kl1104, none), -1);
    EXPECT_EQ(log.text(), "Bx9000_Terminal_Add huge Error: KL1104 in slot 65 would need 1025 input and "
                          "1024 output words, beyond the 1024 words of the process images!\n");
    // The refused terminal leaves slot 65 empty, which is why KL9010 is accepted in that same slot
    // next.
    EXPECT_EQ(slot("huge", 65).pbusterm_img_def, nullptr);
    EXPECT_EQ(Bx9000_Terminal_Add(name, s, kl9010, none), 0);
    EXPECT_EQ(Bx9000_Get_Coupler_By_Name("huge")->total_in_words, 1024u);
}

// An address is "coupler:slot:function".
TEST(Bx9000Config, AddressParsing)
{
    const std::string long39(39, 'a'), long40(40, 'a');
    struct {
        std::string text;
        int rc;
        const char *coupler;
        int slot;
        const char *func;
    } cases[] = {
        {"c1:3:R_ANA_IN_2", 0, "c1", 3, "R_ANA_IN_2"},
        {"c1:0x10:W_DIG_OUT_1", 0, "c1", 16, "W_DIG_OUT_1"},
        {"c1:010:W_DIG_OUT_1", 0, "c1", 8, "W_DIG_OUT_1"},
        {"c1:2:R_DIG_IN_1:extra", 0, "c1", 2, "R_DIG_IN_1"},
        {long39 + ":1:" + long39, 0, long39.c_str(), 1, long39.c_str()},
        {long40 + ":1:F", -1, "", 0, ""},
        {"c1:1:" + long40, -1, "", 0, ""},
        {"c1:1", -1, "", 0, ""},
        {"c1::F", -1, "", 0, ""},
        {":1:F", -1, "", 0, ""},
    };
    for (const auto &c : cases) {
        char coupler[BX9000_NAME_LEN] = "", func[BX9000_NAME_LEN] = "";
        int slot = 0;
        EXPECT_EQ(Bx9000_Parse_Address(c.text.c_str(), coupler, &slot, func), c.rc) << c.text;
        // On failure the output buffers are not checked, only the return code.
        if (c.rc == 0) {
            EXPECT_STREQ(coupler, c.coupler) << c.text;
            EXPECT_EQ(slot, c.slot) << c.text;
            EXPECT_STREQ(func, c.func) << c.text;
        }
    }
}

TEST(Bx9000Config, RegistrationAndReport)
{
    // Registering twice must not fail or disturb the report that follows.
    drvBx9000_MBT_Register();
    drvBx9000_MBT_Register();
    ASSERT_EQ(bxAddCoupler("report", "127.0.0.1", {"KL9010"}), 0);
    StdoutToText out;
    // At level 2 the report prints the driver version and a line for each coupler; this coupler
    // has couplerReady 0, so it shows as not ready with the "Unknown" ID.
    Bx9000_MBT_EPICS_Report(2);
    const std::string text = out.text();
    EXPECT_NE(text.find("\nBx9000_MBT driver version 1.2.6\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\tBeckhoff coupler report is installed\n\tcouplerID is Unknown, coupler is not ready\n\n"),
              std::string::npos)
        << text;
}

TEST(Bx9000Signals, TableRowsAndLookups)
{
    int rows = 0;
    // Every one of the BX9000_SIG_PREDEF_ROWS rows must name a terminal; an empty name fails the
    // test at that row.
    for (const BUSTERM_SIG_DEF *r = busterm_sig_predef; rows < BX9000_SIG_PREDEF_ROWS; r++, rows++)
        ASSERT_NE(r->busterm_string[0], '\0') << rows;
    EXPECT_STREQ(busterm_sig_predef[0].busterm_string, "KL1104");
    EXPECT_STREQ(busterm_sig_predef[175].busterm_string, "KL4132");
    EXPECT_STREQ(busterm_sig_predef[175].function, "W_ANA_OUT_2");
    char f[] = "R_ANA_IN_3", period[] = "W_PERIOD", kl2502[] = "KL2502", di[] = "R_DIG_IN_32";
    // Looks up by terminal enum; Bx9000_Get_SigDef_By_Cname below looks up by terminal name string
    // instead.
    const BUSTERM_SIG_DEF *d = Bx9000_Get_SigDef_By_Ename(BT_TYPE_KL3064, f, EPICS_RTYPE_AI);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->args.cimg_rw.woffset, 5u);
    EXPECT_EQ(d->args.cimg_rw.effbits, 15u);
    // EPICS_RTYPE_NONE matches the row whatever its record type, returning the same row; a wrong
    // record type (AO for an input) gives null.
    EXPECT_EQ(Bx9000_Get_SigDef_By_Ename(BT_TYPE_KL3064, f, EPICS_RTYPE_NONE), d);
    EXPECT_EQ(Bx9000_Get_SigDef_By_Ename(BT_TYPE_KL3064, f, EPICS_RTYPE_AO), nullptr);
    d = Bx9000_Get_SigDef_By_Cname(kl2502, period, EPICS_RTYPE_AO);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->busterm_optype, BT_OPTYPE_WRITE_TERM_REG);
    EXPECT_EQ(d->args.term_reg.Rwoffset, 1u);
    d = Bx9000_Get_SigDef_By_Ename(BT_TYPE_KM1004, di, EPICS_RTYPE_BI);
    ASSERT_NE(d, nullptr);
    // Digital channel n sits at bit n-1: R_DIG_IN_32 is bit 31.
    EXPECT_EQ(d->args.dimg_rw.boffset, 31u);
}

TEST(Bx9000Signals, RegistrationRefusals)
{
    // Same layout as the reference coupler: KL1104 in slot 1, KL3064 in slot 2, KL2012 in slot 3,
    // and nothing in slot 5.
    ASSERT_EQ(bxAddCoupler("sig", "127.0.0.1", {"KL1104", "KL3064", "KL2012", "KL9010"}), 0);
    struct {
        std::string address;
        E_BUSTERM_TYPE type;
        E_EPICS_RTYPE rtype;
        std::string message;
    } cases[] = {
        {"sig:0:R_DIG_IN_1", BT_TYPE_KL1104, EPICS_RTYPE_BI,
         "Bx9000_Signal_Init rec Error: Slot 0 is invalid. Terminal slots must be <1-255>!\n"},
        {"sig:5:R_DIG_IN_1", BT_TYPE_KL1104, EPICS_RTYPE_BI,
         "Bx9000_Signal_Init rec Error: Coupler sig slot 5 is not KL_1104!\n"},
        {"sig:2:R_DIG_IN_1", BT_TYPE_KL1104, EPICS_RTYPE_BI,
         "Bx9000_Signal_Init rec Error: Coupler sig slot 2 is not KL_1104!\n"},
        {"sig:1:R_ANA_IN_1", BT_TYPE_KL1104, EPICS_RTYPE_BI,
         "Bx9000_Signal_Init rec Error: Terminal type 1104 does not support R_ANA_IN_1!\n"},
        {"sig:1:R_DIG_IN_1", BT_TYPE_KL1104, EPICS_RTYPE_AI,
         "Bx9000_Signal_Init rec Error: Terminal type 1104 does not support R_DIG_IN_1!\n"},
        {"nope:1:R_DIG_IN_1", BT_TYPE_KL1104, EPICS_RTYPE_BI,
         "Bx9000_Signal_Init rec Error: Can't find coupler nope!\n"},
        {"sig:1:R_DIG_IN_1", BT_TYPE_BK9000, EPICS_RTYPE_BI,
         "Bx9000_Signal_Init rec Error: Coupler sig must be in slot 0!\n"},
        {"sig:1", BT_TYPE_KL1104, EPICS_RTYPE_BI,
         "Bx9000_Signal_Init rec Error: INP/OUT string sig:1 format is illegal!\n"},
        {std::string(45, 's') + ":1:R_DIG_IN_1", BT_TYPE_KL1104, EPICS_RTYPE_BI,
         "Bx9000_Signal_Init rec Error: INP/OUT string " + std::string(45, 's') +
             ":1:R_DIG_IN_1 format is illegal!\n"},
    };
    // One zeroed record serves every case; its name "rec" appears in each message, and its dpvt
    // must stay null after each refusal.
    dbCommon rec{};
    strcpy(rec.name, "rec");
    for (auto &c : cases) {
        ErrlogCapture log;
        EXPECT_EQ(Bx9000_Signal_Init(&rec, c.rtype, c.address.data(), c.type, Bx9000_Dft_ProcFunc, nullptr), -1);
        EXPECT_EQ(log.text(), c.message);
        EXPECT_EQ(rec.dpvt, nullptr);
    }
    ErrlogCapture log;
    char ok[] = "sig:1:R_DIG_IN_1";
    // A null process function is refused even with a valid address.
    EXPECT_EQ(Bx9000_Signal_Init(&rec, EPICS_RTYPE_BI, ok, BT_TYPE_KL1104, nullptr, nullptr), -1);
    EXPECT_EQ(log.text(), "Bx9000_Signal_Init rec Error: Invalid process function ptr!\n");
    EXPECT_EQ(Bx9000_Signal_Init(&rec, EPICS_RTYPE_BI, ok, BT_TYPE_KL1104, Bx9000_Dft_ProcFunc, nullptr), 0);
    ASSERT_NE(rec.dpvt, nullptr);
    // Only the accepted registration joins the coupler's signal list, so the count is 1.
    EXPECT_EQ(ellCount(&Bx9000_Get_Coupler_By_Name("sig")->sigptr_list), 1);
}

// Values move between signals and the local images by the operation's address arithmetic.
TEST(Bx9000Signals, ProcessFunctionOnLocalImages)
{
    // KL3064 takes 8 complex words and KL4002 takes 4 more, so digital bits start at 12 x 16 =
    // 192; KL4002 outputs start at complex word 8.
    ASSERT_EQ(bxAddCoupler("proc", "127.0.0.1", {"KL3064", "KL1104", "KL2012", "KL4002", "KL9010"}), 0);
    Bx9000_COUPLER *c = Bx9000_Get_Coupler_By_Name("proc");
    ASSERT_EQ(slot("proc", 2).digital_in_bitoffset, 192u);
    // Records live in a static vector that is never resized, so the pointers handed to
    // Bx9000_Signal_Init stay valid; it holds at most 16 records for the whole run.
    auto signalFor = [&](const char *address, E_BUSTERM_TYPE type, E_EPICS_RTYPE rtype) {
        static std::vector<dbCommon> recs(16);
        static size_t next = 0;
        dbCommon *rec = &recs[next++];
        snprintf(rec->name, sizeof rec->name, "proc%zu", next);
        std::string a = address;
        EXPECT_EQ(Bx9000_Signal_Init(rec, rtype, a.data(), type, Bx9000_Dft_ProcFunc, nullptr), 0) << address;
        // On success the registration stores the signal in dpvt, which is returned here.
        return static_cast<Bx9000_SIGNAL *>(rec->dpvt);
    };
    Bx9000_SIGNAL *ai = signalFor("proc:1:R_ANA_IN_2", BT_TYPE_KL3064, EPICS_RTYPE_AI);
    Bx9000_SIGNAL *bi = signalFor("proc:2:R_DIG_IN_3", BT_TYPE_KL1104, EPICS_RTYPE_BI);
    Bx9000_SIGNAL *bo = signalFor("proc:3:W_DIG_OUT_2", BT_TYPE_KL2012, EPICS_RTYPE_BO);
    Bx9000_SIGNAL *ao = signalFor("proc:4:W_ANA_OUT_1", BT_TYPE_KL4002, EPICS_RTYPE_AO);

    // Not ready: nothing is touched.
    EXPECT_EQ(Bx9000_Dft_ProcFunc(ai->pdevdata, nullptr), -1);
    // While the coupler is not ready, the value is left alone and op_done stays 0.
    EXPECT_EQ(ai->pdevdata->op_done, 0);
    EXPECT_EQ(Bx9000_Dft_OutInit(bo), -1);
    // A null device data pointer is refused.
    EXPECT_EQ(Bx9000_Dft_ProcFunc(nullptr, nullptr), -1);

    // Marks the coupler ready so the process functions touch the images; it is cleared again at
    // the end of the test.
    c->couplerReady = 1;
    c->inputImage[3] = 0x1234;              // KL3064 channel 2 data word
    c->inputImage[192 / 16] = 1u << 2;      // KL1104 bit 3 at bit 194
    c->outputImage[12 / 1] = 0;
    EXPECT_EQ(Bx9000_Dft_ProcFunc(ai->pdevdata, nullptr), 0);
    // The analog input word is copied as it is, with no conversion.
    EXPECT_EQ(ai->pdevdata->value, 0x1234);
    EXPECT_EQ(ai->pdevdata->op_done, 1);
    EXPECT_EQ(Bx9000_Dft_ProcFunc(bi->pdevdata, nullptr), 0);
    EXPECT_EQ(bi->pdevdata->value, 1);

    // KL2012 output bits start after the 12 complex output words: bit 192 + 1.
    c->outputImage[12] = 0x8001;
    // W_DIG_OUT_2 is bit 193, i.e. bit 1 of word 12, so 0x8001 | 0x0002 = 0x8003; clearing the
    // value restores 0x8001, and the other bits are kept.
    bo->pdevdata->value = 1;
    EXPECT_EQ(Bx9000_Dft_ProcFunc(bo->pdevdata, nullptr), 0);
    EXPECT_EQ(c->outputImage[12], 0x8003);
    bo->pdevdata->value = 0;
    EXPECT_EQ(Bx9000_Dft_ProcFunc(bo->pdevdata, nullptr), 0);
    EXPECT_EQ(c->outputImage[12], 0x8001);
    ao->pdevdata->value = 0x7FFF;
    EXPECT_EQ(Bx9000_Dft_ProcFunc(ao->pdevdata, nullptr), 0);
    // Word 9 is KL4002's complex output offset 8 plus 1 for channel 1.
    EXPECT_EQ(c->outputImage[8 + 1], 0x7FFF);

    c->outputImage[12] = 0x0002;
    // Output init reads the current image back into the value: bit 1 of 0x0002 gives 1, and word 9
    // still holds 0x7FFF.
    EXPECT_EQ(Bx9000_Dft_OutInit(bo), 0);
    EXPECT_EQ(bo->pdevdata->value, 1);
    EXPECT_EQ(Bx9000_Dft_OutInit(ao), 0);
    EXPECT_EQ(ao->pdevdata->value, 0x7FFF);
    // An input cannot start from the outputs.
    EXPECT_EQ(Bx9000_Dft_OutInit(ai), -1);
    // The refusal is recorded in err_code as BX9000_ERR_INIT_UNSUPPORTED.
    EXPECT_EQ(ai->pdevdata->err_code, unsigned(BX9000_ERR_INIT_UNSUPPORTED));
    c->couplerReady = 0;
}
