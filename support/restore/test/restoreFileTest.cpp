// Save files on their own: the suitability check, the fallbacks and line reading.
#include <cstring>
#include <fcntl.h>
#include <string>

#include "vexaCaseName.h"
#include "restorePvt.h"
#include "restoreTestSupport.h"

namespace {

// A single channel line used as the body of the save files below.
const std::string kLines = "rec:AO DOUBLE 3.5\n";

struct CheckCase {
    const char *what;
    std::string text;
    bool suitable;
    double version;
    // "%F" stands for the file's path. An empty message always matches, because find("") returns
    // 0.
    std::string message;   // a line expected among the messages
};

class FileCheck : public RestoreTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(FileCheck, AcceptsOrRefuses)
{
    const CheckCase &c = GetParam();
    auto file = path("check.sav");
    writeFile(file, c.text);
    // The version starts at -1, so a case expecting 0 shows that restoreFileOK wrote it.
    double version = -1;
    int status = 0;
    std::string out = captureErrlog([&] { status = restoreFileOK(file.c_str(), &version); });
    EXPECT_EQ(status == 0, c.suitable) << c.what << "\n" << out;
    EXPECT_DOUBLE_EQ(version, c.version) << c.what;
    std::string expected = c.message;
    // Every "%F" is replaced, not only the first.
    for (size_t at; (at = expected.find("%F")) != std::string::npos;)
        expected.replace(at, 2, file.string());
    EXPECT_NE(out.find(expected), std::string::npos) << c.what << "\n" << out;
}

// A file older than 1.6 passes without the marker, with a warning, but 1.7 without it is refused.
// The marker counts only after "# ", so a bare marker line does not. The lengths 21 and 39 are
// given explicitly so the string literals keep their embedded NUL byte. A NUL in line one is
// counted, while a NUL before the marker hides it and the version is still read.
INSTANTIATE_TEST_SUITE_P(
    SaveFiles, FileCheck,
    ::testing::Values(
        CheckCase{"current version with marker", saveFile(kLines, "2.02"), true, 2.02, ""},
        CheckCase{"1.7 with marker", saveFile(kLines, "1.7"), true, 1.7, ""},
        CheckCase{"1.5 without marker", saveFile(kLines, "1.5", false), true, 1.5,
                  "restoreFileOK: %F is older than V1.6\n"},
        CheckCase{"1.7 without marker", saveFile(kLines, "1.7", false), false, 1.7,
                  "restoreFileOK: %F is version 1.7, but doesn't contain "
                  "FILE-WRITES-COMPLETED-SUCCESSFULLY\n"},
        CheckCase{"marker only at the start of a line", saveFile(kLines, "1.9", false) +
                  "FILE-WRITES-COMPLETED-SUCCESSFULLY\n", false, 1.9, "doesn't contain"},
        CheckCase{"V one column too far", "# save/restore  V2.02\n" + kLines +
                  "# FILE-WRITES-COMPLETED-SUCCESSFULLY\n", false, 0,
                  "restoreFileOK: %F doesn't seem to have a version number\n"
                  "restoreFileOK: starting at column 15 of line one `# save/restore  V2.02'\n"},
        CheckCase{"empty file", "", false, 0, "doesn't seem to have a version number"},
        CheckCase{"byte 0 in line one", std::string("# save/restore V2\0.0\n", 21) + kLines,
                  false, 0, "restoreFileReadBuff: have 1 NULL's in %F\n"},
        CheckCase{"byte 0 before the marker",
                  saveFile(kLines, "2.02", false) + std::string("# \0 FILE-WRITES-COMPLETED-"
                                                                "SUCCESSFULLY\n", 39),
                  false, 2.02, "doesn't contain"}),
    VEXA_CASE_NAME(what));

class SaveFile : public RestoreTest {
protected:
    // Runs restoreFileInit; the chosen file's name or "" when refused.
    std::string init(const char *name, std::string *out = nullptr)
    {
        // restoreFileExit runs after every call, whether or not it succeeded, before the chosen
        // name is returned.
        restoreFileDef def{};
        double version = 0;
        int status = 0;
        std::string text = captureErrlog([&] { status = restoreFileInit(name, &def, &version); });
        if (out)
            *out = text;
        std::string chosen = status == 0 ? def.inpFile : "";
        restoreFileExit(&def);
        return chosen;
    }
};

// Candidates are tried in the order: the given name, then name+"B", name+".next", and name+".bu".
// A missing candidate is reported as not suitable like a failing one, and "instead" is printed
// only when a fallback wins.
TEST_F(SaveFile, FallbacksInOrder)
{
    auto given = path("x.sav");
    writeFile(given, saveFile(kLines, "1.7", false));
    writeFile(path("x.sav.next"), saveFile(kLines));
    writeFile(path("x.sav.bu"), saveFile(kLines));
    std::string out;
    EXPECT_EQ(init(given.c_str(), &out), given.string() + ".next");
    EXPECT_NE(out.find("restoreFileInit: " + given.string() + " is not suitable to restore\n"),
              std::string::npos);
    EXPECT_NE(out.find("restoreFileInit: " + given.string() + "B is not suitable to restore\n"),
              std::string::npos);
    EXPECT_NE(out.find("restoreFileInit: Will restore " + given.string() + ".next instead\n"),
              std::string::npos);

    writeFile(path("x.savB"), saveFile(kLines));
    // With "B" present it wins over ".next", which shows that it comes earlier in the order.
    EXPECT_EQ(init(given.c_str()), given.string() + "B");
    fs::remove(path("x.savB"));
    fs::remove(path("x.sav.next"));
    EXPECT_EQ(init(given.c_str()), given.string() + ".bu");
    fs::remove(path("x.sav.bu"));
    EXPECT_EQ(init(given.c_str(), &out), "");
    EXPECT_NE(out.find("restoreFileInit: aborting request to restore\n"), std::string::npos);
    writeFile(given, saveFile(kLines));
    EXPECT_EQ(init(given.c_str(), &out), given.string());
    EXPECT_EQ(out.find("instead"), std::string::npos);
}

// With no name, savedata.sav in the working directory is used alone: a good savedata.sav.bu beside
// it is not tried. The working directory is restored before any check runs.
TEST_F(SaveFile, DefaultNameHasNoFallbacks)
{
    auto cwd = fs::current_path();
    fs::current_path(dir_);
    writeFile(path("savedata.sav"), saveFile(kLines, "1.7", false));
    writeFile(path("savedata.sav.bu"), saveFile(kLines));
    std::string out;
    std::string chosen = init(nullptr, &out);
    writeFile(path("savedata.sav"), saveFile(kLines));
    std::string good = init(nullptr);
    fs::current_path(cwd);
    EXPECT_EQ(chosen, "");
    EXPECT_EQ(out, "restoreFileOK: savedata.sav is version 1.7, but doesn't contain "
                   "FILE-WRITES-COMPLETED-SUCCESSFULLY\n"
                   "restoreFileInit: savedata.sav is not suitable to restore\n"
                   "restoreFileInit: aborting request to restore\n");
    EXPECT_EQ(good, "savedata.sav");
}

// Reads every line of a file as the restore does.
std::vector<std::string> readAll(const fs::path &file, int *last, std::string *out)
{
    restoreFileDef def{};
    double version = 0;
    std::vector<std::string> lines;
    *out = captureErrlog([&] {
        // When init fails, no lines are collected and *last keeps the caller's value.
        if (restoreFileInit(file.c_str(), &def, &version))
            return;
        char buf[RESTORE_LINE_SIZE];
        int s;
        // Reading continues while each call returns RESTORE_OK; *last ends as RESTORE_DONE or
        // RESTORE_ERROR.
        while ((s = restoreFileRead(&def, buf, sizeof buf)) == RESTORE_OK)
            lines.push_back(buf);
        *last = s;
        restoreFileExit(&def);
    });
    return lines;
}

TEST_F(SaveFile, LinesSkipBlanksAndEmptyLines)
{
    auto file = path("lines.sav");
    // Empty and blank lines are skipped, leading spaces and tabs are dropped, and a trailing
    // carriage return is removed. Lines [0] to [5] are the header, the three body lines, an
    // unchecked line, and the marker line.
    writeFile(file, saveFile("\n\n   \n\t rec:AO DOUBLE 3.5\r\n  # note\nrec:SO STRING \"a b\"\n"));
    int last = -1;
    std::string out;
    auto lines = readAll(file, &last, &out);
    EXPECT_EQ(last, RESTORE_DONE);
    ASSERT_EQ(lines.size(), 6u) << out;
    EXPECT_EQ(lines[0], "# save/restore V2.02\tautomatically generated");
    EXPECT_EQ(lines[1], "rec:AO DOUBLE 3.5");
    EXPECT_EQ(lines[2], "# note");
    EXPECT_EQ(lines[3], "rec:SO STRING \"a b\"");
    EXPECT_EQ(lines[5], "# FILE-WRITES-COMPLETED-SUCCESSFULLY");
}

TEST_F(SaveFile, OverLongLinesArePassedOverWholeAndOverLongWordsAreRefused)
{
    const std::string kMarkerLine = "# FILE-WRITES-COMPLETED-SUCCESSFULLY";
    // Its tail, from the 300th character on, reads as a channel line of its own.
    const std::string long350 = "rec:AO DOUBLE 1" + std::string(284, ' ') + "rec:AO 99";
    // A 300-byte buffer holds 299 characters. A longer line is skipped whole, its tail is not read
    // as a line of its own, and the message names the line's first word.
    struct Case {
        const char *what;
        std::string line;
        std::vector<std::string> lines; // before the line after it
        std::string skipped;            // the first word the skip message names, "" for none
    } cases[] = {
        {"299 characters fit", std::string(290, 'a') + " DOUBLE 1",
         {std::string(290, 'a') + " DOUBLE 1"}, ""},
        {"299 characters and a carriage return fit", std::string(299, 'a') + "\r",
         {std::string(299, 'a')}, ""},
        {"line of 300 characters", std::string(291, 'a') + " DOUBLE 1", {}, std::string(291, 'a')},
        {"line of 350 characters", long350, {}, "rec:AO"},
        {"word of 299 characters and more", std::string(299, 'w') + " DOUBLE 1", {},
         std::string(299, 'w')},
    };
    for (auto &c : cases) {
        auto file = path("long.sav");
        writeFile(file, saveFile(c.line + "\nrec:LO LONG 7\n"));
        int last = -1;
        std::string out;
        auto lines = readAll(file, &last, &out);
        EXPECT_EQ(last, RESTORE_DONE) << c.what;
        ASSERT_GE(lines.size(), 1u) << c.what;
        // The header line is dropped so only the case's own lines and those after it are compared.
        lines.erase(lines.begin());
        c.lines.insert(c.lines.end(), {"rec:LO LONG 7", "#", kMarkerLine});
        EXPECT_EQ(lines, c.lines) << c.what;
        EXPECT_EQ(out, c.skipped.empty() ? "" : "restoreFileRead: line of " + c.skipped + " in " +
                       file.string() + " longer than 299 characters - skipped\n") << c.what;
    }

    // A first word that does not fit is not a line to pass over: the file is refused.
    auto file = path("word.sav");
    // A first word of 350 characters fills the whole buffer. This is a read error rather than a
    // line to pass over, and only the header line has been read by then.
    writeFile(file, saveFile(std::string(350, 'a') + "\nrec:LO LONG 7\n"));
    int last = -1;
    std::string out;
    auto lines = readAll(file, &last, &out);
    EXPECT_EQ(last, RESTORE_ERROR);
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(out, "restoreFileRead: buffer of size 300 too small\n");
}

TEST_F(SaveFile, ByteZeroInALineIsAnError)
{
    auto file = path("nul.sav");
    // The length 17 keeps the NUL byte inside the body line.
    writeFile(file, saveFile(std::string("rec:\0AO DOUBLE 1\n", 17)));
    int last = -1;
    std::string out;
    readAll(file, &last, &out);
    EXPECT_EQ(last, RESTORE_ERROR);
    EXPECT_NE(out.find("restoreFileReadBuff: have 1 NULL's in " + file.string()),
              std::string::npos) << out;
}

TEST_F(SaveFile, OpenCloseAndWrite)
{
    auto file = path("out.txt");
    int fd = restoreFileOpen(file.c_str(), "w");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(restoreFileWrite(fd, "abc\n", 4), 4);
    EXPECT_EQ(restoreFileClose(file.c_str(), fd), 0);
    EXPECT_EQ(readFile(file), "abc\n");
    std::string out = captureErrlog([&] {
        EXPECT_EQ(restoreFileOpen(path("none/x").c_str(), "r"), -1);
    });
    EXPECT_EQ(out, "restoreFileOpen: unable to open file " + path("none/x").string() +
                       " because No such file or directory\n");
    // With no name, the file calls work on standard output (descriptor 1), and closing it does not
    // close descriptor 1.
    EXPECT_EQ(restoreFileOpen(nullptr, "w"), 1);
    EXPECT_EQ(restoreFileClose(nullptr, 1), 0);
    EXPECT_NE(fcntl(1, F_GETFD), -1) << "standard output stays open";
}

} // namespace
