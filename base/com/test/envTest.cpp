/*
 * Tests of the environment parameter helpers: default lookup, copying into a buffer, parsing
 * integers, reals, booleans, IPv4 addresses and ports, printing, and epicsEnvSet, epicsEnvUnset
 * and epicsEnvShow. The Env fixture records the first value of every variable a test changes and
 * puts it back in TearDown, so tests may set and unset freely. Two private parameters are used:
 * one with default "dflt", and one whose empty default gives no value when its variable is unset.
 * Parse failures are checked through captured errlog text and printing through captured stdout.
 */
#include "envDefs.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "utilCapture.h"

namespace {

const ENV_PARAM testParam = {"VEXA_ENV_TEST", "dflt"};
// With its variable unset, this parameter yields no value at all. That gives the tests a
// dependable missing case.
const ENV_PARAM emptyParam = {"VEXA_ENV_EMPTY", ""};

// Restores the variables a test touches.
class Env : public ::testing::Test {
protected:
    // Records the old value before the first change; setenv's last argument makes it overwrite.
    void set(const char *name, const char *value)
    {
        save(name);
        setenv(name, value, 1);
    }
    void unset(const char *name)
    {
        save(name);
        unsetenv(name);
    }
    // Variables that were absent before are unset again rather than set to an empty string, which
    // the getters treat differently from a default.
    void TearDown() override
    {
        for (auto &[name, value] : saved_)
            value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    }

private:
    // Only the first save for a name is kept, so later changes in the same test cannot replace the
    // original value.
    void save(const char *name)
    {
        for (auto &s : saved_)
            if (s.first == name)
                return;
        const char *v = getenv(name);
        // The optional tells "was unset" apart from "was set to an empty string".
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Env, ParameterListHoldsBaseDefaults)
{
    struct { const ENV_PARAM *p; const char *name, *dflt; } expected[] = {
        {&EPICS_CA_ADDR_LIST, "EPICS_CA_ADDR_LIST", ""},
        {&EPICS_CA_CONN_TMO, "EPICS_CA_CONN_TMO", "30.0"},
        {&EPICS_CA_AUTO_ADDR_LIST, "EPICS_CA_AUTO_ADDR_LIST", "YES"},
        {&EPICS_CA_REPEATER_PORT, "EPICS_CA_REPEATER_PORT", "5065"},
        {&EPICS_CA_SERVER_PORT, "EPICS_CA_SERVER_PORT", "5064"},
        {&EPICS_CA_MAX_ARRAY_BYTES, "EPICS_CA_MAX_ARRAY_BYTES", "16384"},
        {&EPICS_CA_BEACON_PERIOD, "EPICS_CA_BEACON_PERIOD", "15.0"},
        {&EPICS_CA_MAX_SEARCH_PERIOD, "EPICS_CA_MAX_SEARCH_PERIOD", "300"},
        {&EPICS_CAS_SERVER_PORT, "EPICS_CAS_SERVER_PORT", ""},
        {&EPICS_IOC_LOG_PORT, "EPICS_IOC_LOG_PORT", "7004"},
        {&EPICS_IOC_LOG_FILE_LIMIT, "EPICS_IOC_LOG_FILE_LIMIT", "1000000"},
        {&EPICS_AR_PORT, "EPICS_AR_PORT", "7002"},
        {&IOCSH_PS1, "IOCSH_PS1", "epics> "},
        {&IOCSH_HISTSIZE, "IOCSH_HISTSIZE", "50"},
    };
    for (auto &e : expected) {
        EXPECT_STREQ(e.p->name, e.name);
        EXPECT_STREQ(e.p->pdflt, e.dflt) << e.name;
    }
    std::set<std::string> names;
    int n = 0;
    // The list ends with a null pointer. Counting up to it must match EPICS_ENV_VARIABLE_COUNT,
    // and the set shrinks if any name appears twice.
    for (const ENV_PARAM **p = env_param_list; *p; ++p, ++n)
        names.insert((*p)->name);
    EXPECT_EQ(n, EPICS_ENV_VARIABLE_COUNT);
    EXPECT_EQ(names.size(), size_t(n)); // no duplicates
    for (auto &e : expected)
        EXPECT_TRUE(names.count(e.name)) << e.name;
}

TEST_F(Env, EnvironmentOverridesDefault)
{
    unset("VEXA_ENV_TEST");
    EXPECT_STREQ(envGetConfigParamPtr(&testParam), "dflt");
    set("VEXA_ENV_TEST", "mine");
    EXPECT_STREQ(envGetConfigParamPtr(&testParam), "mine");
    // Set but empty counts as no value at all, default or not.
    set("VEXA_ENV_TEST", "");
    EXPECT_EQ(envGetConfigParamPtr(&testParam), nullptr);
    unset("VEXA_ENV_EMPTY");
    EXPECT_EQ(envGetConfigParamPtr(&emptyParam), nullptr);
}

TEST_F(Env, GetConfigParamCopiesAndTruncates)
{
    set("VEXA_ENV_TEST", "abcdef");
    // buf starts as "xyz" so the test can see whether the call wrote to it. With size 4, three
    // characters plus the terminator fit, so "abcdef" becomes "abc".
    char buf[4] = "xyz";
    EXPECT_EQ(envGetConfigParam(&testParam, sizeof buf, buf), buf);
    EXPECT_STREQ(buf, "abc");
    unset("VEXA_ENV_EMPTY");
    EXPECT_EQ(envGetConfigParam(&emptyParam, sizeof buf, buf), nullptr);
    EXPECT_STREQ(buf, "abc"); // untouched
}

TEST_F(Env, TypedGetters)
{
    ErrlogCapture log;
    long l = 7;
    double d = 7;
    set("VEXA_ENV_TEST", " 42 ");
    EXPECT_EQ(envGetLongConfigParam(&testParam, &l), 0);
    EXPECT_EQ(l, 42);
    EXPECT_EQ(envGetDoubleConfigParam(&testParam, &d), 0);
    EXPECT_EQ(d, 42.0);
    set("VEXA_ENV_TEST", "2.5");
    EXPECT_EQ(envGetDoubleConfigParam(&testParam, &d), 0);
    EXPECT_EQ(d, 2.5);
    // "2.5" is a valid real but not an integer. The long getter returns -1, leaves l at 42 and
    // logs the variable and its value.
    EXPECT_EQ(envGetLongConfigParam(&testParam, &l), -1);
    EXPECT_EQ(l, 42);
    set("VEXA_ENV_TEST", "4x2");
    EXPECT_EQ(envGetDoubleConfigParam(&testParam, &d), -1);
    EXPECT_EQ(d, 2.5);
    unset("VEXA_ENV_EMPTY");
    // A parameter with no value fails without a message, as the last check confirms.
    EXPECT_EQ(envGetLongConfigParam(&emptyParam, &l), -1);
    std::string text = log.text();
    EXPECT_NE(text.find("Unable to find an integer in VEXA_ENV_TEST=2.5"), std::string::npos) << text;
    EXPECT_NE(text.find("Unable to find a real number in VEXA_ENV_TEST=4x2"), std::string::npos) << text;
    EXPECT_EQ(text.find("VEXA_ENV_EMPTY"), std::string::npos) << text;
}

TEST_F(Env, BoolGetter)
{
    int b = 7;
    // YES and yes give 1, while NO and even "true" give 0. Every case returns status 0.
    for (auto [text, value] : {std::pair{"YES", 1}, {"yes", 1}, {"NO", 0}, {"true", 0}}) {
        set("VEXA_ENV_TEST", text);
        EXPECT_EQ(envGetBoolConfigParam(&testParam, &b), 0);
        EXPECT_EQ(b, value) << text;
    }
    unset("VEXA_ENV_EMPTY");
    // Only a missing value fails.
    EXPECT_EQ(envGetBoolConfigParam(&emptyParam, &b), -1);
}

TEST_F(Env, InetAddrGetter)
{
    struct { const char *text; const char *addr; } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {" 10.1.2.3 ", "10.1.2.3"},
        {"10.1.2.3:5064", "10.1.2.3"},
        {"localhost", "127.0.0.1"},
        {"2130706433", "127.0.0.1"},
        {"300.1.1.1", nullptr},
        {"1.2.3", nullptr},
        {"bad host!", nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        ErrlogCapture log;
        set("VEXA_ENV_TEST", c.text);
        in_addr a;
        // A known starting value shows that failed cases leave the address as it was.
        a.s_addr = 0x01020304;
        long status = envGetInetAddrConfigParam(&testParam, &a);
        if (c.addr) {
            EXPECT_EQ(status, 0);
            EXPECT_STREQ(inet_ntoa(a), c.addr);
        } else {
            EXPECT_EQ(status, -1);
            EXPECT_EQ(a.s_addr, 0x01020304u);
            EXPECT_NE(log.text().find("Unable to find an IP address or valid number in VEXA_ENV_TEST"),
                      std::string::npos);
        }
    }
}

TEST_F(Env, InetPortGetter)
{
    // 5000 and 80 are refused just like 65536, -1 and non-numeric text: the caller's default 5064
    // comes back and the parameter is named in the log. The unset case switches to the empty
    // parameter to get the default without a message.
    struct { const char *text; unsigned short port; bool reported; } cases[] = {
        {"6000", 6000, false},
        {"65535", 65535, false},
        {"5000", 5064, true}, // reserved range
        {"80", 5064, true},
        {"65536", 5064, true},
        {"-1", 5064, true},
        {"abc", 5064, true},
        {nullptr, 5064, false}, // unset: the default, quietly
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "unset");
        ErrlogCapture log;
        const ENV_PARAM *p = &testParam;
        if (c.text) {
            set("VEXA_ENV_TEST", c.text);
        } else {
            unset("VEXA_ENV_EMPTY");
            p = &emptyParam;
        }
        EXPECT_EQ(envGetInetPortConfigParam(p, 5064), c.port);
        // "reported" only says whether the log mentions the parameter's name anywhere.
        EXPECT_EQ(log.text().find(p->name) != std::string::npos, c.reported) << log.text();
    }
}

TEST_F(Env, PrintParameters)
{
    set("VEXA_ENV_TEST", "shown");
    unset("VEXA_ENV_EMPTY");
    // With the variable unset, the listing must show its default of 5064.
    unset("EPICS_CA_SERVER_PORT");
    StdoutCapture out;
    envPrtConfigParam(&testParam);
    envPrtConfigParam(&emptyParam);
    epicsPrtEnvParams();
    std::string text = out.text();
    EXPECT_NE(text.find("VEXA_ENV_TEST: shown\n"), std::string::npos) << text;
    EXPECT_NE(text.find("VEXA_ENV_EMPTY is undefined\n"), std::string::npos) << text;
    EXPECT_NE(text.find("EPICS_CA_SERVER_PORT: 5064\n"), std::string::npos) << text;
}

TEST_F(Env, SetUnsetAndShow)
{
    unset("VEXA_ENV_SET");
    epicsEnvSet("VEXA_ENV_SET", "value one");
    EXPECT_STREQ(getenv("VEXA_ENV_SET"), "value one");
    {
        StdoutCapture out;
        epicsEnvShow("VEXA_ENV_SET");
        // A null name lists the whole environment, so the line must appear a second time after the
        // single-name output at offset 0.
        epicsEnvShow(nullptr);
        std::string text = out.text();
        EXPECT_EQ(text.find("VEXA_ENV_SET=value one\n"), 0u) << text;
        EXPECT_NE(text.find("VEXA_ENV_SET=value one\n", 1), std::string::npos) << text;
    }
    epicsEnvUnset("VEXA_ENV_SET");
    EXPECT_EQ(getenv("VEXA_ENV_SET"), nullptr);
    StdoutCapture out;
    epicsEnvShow("VEXA_ENV_SET");
    // Asking for an unset name prints an explanation instead of a value.
    EXPECT_EQ(out.text(), "VEXA_ENV_SET is not an environment variable.\n");
}

TEST_F(Env, BadNamesAreRejected)
{
    ErrlogCapture log;
    // The test checks that neither "A=B" nor VEXA_ENV_NOVALUE ends up in the environment. It also
    // checks that the "=" name and the missing value were each reported.
    epicsEnvSet("", "x");
    epicsEnvSet("A=B", "x");
    epicsEnvSet(nullptr, "x");
    epicsEnvSet("VEXA_ENV_NOVALUE", nullptr);
    epicsEnvUnset("A=B");
    EXPECT_EQ(getenv("A=B"), nullptr);
    EXPECT_EQ(getenv("VEXA_ENV_NOVALUE"), nullptr);
    std::string text = log.text();
    EXPECT_NE(text.find("epicsEnvSet: bad environment variable name \"A=B\""), std::string::npos) << text;
    EXPECT_NE(text.find("epicsEnvSet: no value given for VEXA_ENV_NOVALUE"), std::string::npos) << text;
}

} // namespace
