// komri-convert run as a program.
#include <gtest/gtest.h>

#include <regex>

#include <filesystem>

#include "support/TestPattern.h"
#include "support/TestSupport.h"

#ifdef KOMRI_CONVERT_EXE

namespace {

// Runs komri-convert in a folder of its own with its own registry store;
// the result is the exit status, output gets standard output and error.
class Cli : public ::testing::Test {
protected:
    int Run(const std::string& arguments, std::string* output = nullptr) {
        std::string text;
        std::string command = "cd " + ShellQuote(dir.Path()) + " && KOMRI_REGISTRY=" +
                              ShellQuote(dir.File("registry.ini")) + " " + ShellQuote(KOMRI_CONVERT_EXE) + " " +
                              arguments + " 2>&1";
        int status = RunCommand(command, &text);
        if (output) *output = text;
        return status;
    }

    TTempDir dir;
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST_F(Cli, HelpAndVersion) {
    std::string out;
    ASSERT_EQ(Run("--help", &out), 0);
    for (const char* part : {"Usage: komri-convert [options]", "-h, --help", "--plugin PATH", "--list-readers",
                             "--info FILE", "-V, --version"})
        EXPECT_TRUE(Contains(out, part)) << part << "\n" << out;
    ASSERT_EQ(Run("-V", &out), 0);
    EXPECT_EQ(out, std::string("komri-convert ") + KOMRI_VERSION + "\n");
}

TEST_F(Cli, ListsAnExtraLibraryGivenByARelativePath) {
    std::string out;
    std::filesystem::create_directory(dir.File("libs"));
    std::filesystem::copy_file(KOMRI_TESTPATTERN_KMP, dir.File("libs/testpattern.kmp"));
    ASSERT_EQ(Run("--plugin libs/testpattern.kmp --list-readers", &out), 0) << out;
    EXPECT_TRUE(Contains(out, "Readers in the order they are tried")) << out;
    EXPECT_TRUE(Contains(out, "testpattern  ")) << out;
    // Column widths follow the other readers listed; only the words of the row are fixed.
    EXPECT_TRUE(std::regex_search(out, std::regex("testpattern +0 +library +video\\+audio +usable\n"))) << out;
    EXPECT_TRUE(Contains(out, "Description: KOMRI Test Pattern Reader\n")) << out;
    EXPECT_TRUE(Contains(out, "Filter:      Test Pattern(*.kmtest)|*.kmtest\n")) << out;
    EXPECT_TRUE(Contains(out, "Claims:      .kmtest\n")) << out;
    EXPECT_TRUE(Contains(out, "Library:     " + dir.File("libs/testpattern.kmp") + "\n")) << out;
}

TEST_F(Cli, ListShowsWhyALibraryIsNotUsable) {
    std::string out;
    std::string lib = std::string(KOMRI_TEST_PLUGIN_DIR) + "/funcfail.kmp";
    WriteFileText(dir.File("registry.ini"), "[HKEY_CURRENT_USER\\Software\\KMPlugin]\nbroken=" + lib + "\n");
    ASSERT_EQ(Run("--list-readers", &out), 0) << out;
    EXPECT_TRUE(Contains(out, "funcfail")) << out;
    EXPECT_TRUE(Contains(out, "not usable: KOMRI Plugin Error (kmGetPluginFunc))\n")) << out;
    EXPECT_TRUE(Contains(out, "Library:     " + lib)) << out;
}

TEST_F(Cli, InfoTellsTheReaderAndTheStreams) {
    TKmtest clip{.Width = 320, .Height = 240, .Rate = 30000, .Scale = 1001, .Frames = 50, .AudioRate = 44100,
                 .Channels = 2, .Bits = 16, .Samples = 88200};
    WriteFileText(dir.File("clip.kmtest"), KmtestText(clip));
    std::string out;
    ASSERT_EQ(Run("--plugin " + ShellQuote(KOMRI_TESTPATTERN_KMP) + " --info clip.kmtest", &out), 0) << out;
    EXPECT_EQ(out,
              "File:    " + dir.File("clip.kmtest") +
                  "\n"
                  "Reader:  testpattern (KOMRI Test Pattern Reader)\n"
                  "Video:   320 x 240, 24 bits, 50 frames at 30000/1001 (29.970) fps, 1.668 s\n"
                  "Audio:   44100 Hz, 2 channels, 16 bits, block 4, 88200 samples, 2.000 s\n");

    WriteFileText(dir.File("audio.kmtest"), KmtestText({.AudioRate = 8000, .Channels = 1, .Bits = 8, .Samples = 4000}));
    ASSERT_EQ(Run("--plugin=" + ShellQuote(KOMRI_TESTPATTERN_KMP) + " --info audio.kmtest", &out), 0) << out;
    EXPECT_TRUE(Contains(out, "Video:   none\nAudio:   8000 Hz, 1 channels, 8 bits, block 1, 4000 samples, 0.500 s\n"))
        << out;
}

TEST_F(Cli, FileNoReaderOpensFailsWithTheMessage) {
    WriteFileText(dir.File("bad.kmtest"), "width=0\n");
    std::string out;
    EXPECT_EQ(Run("--plugin " + ShellQuote(KOMRI_TESTPATTERN_KMP) + " --info bad.kmtest", &out), 1);
    EXPECT_EQ(out, "komri-convert: ファイル " + dir.File("bad.kmtest") + " を開けません\n");
}

TEST_F(Cli, CommandLineErrors) {
    struct Case {
        const char* arguments;
        const char* message;
    } cases[] = {
        {"", "nothing to do"},
        {"--bogus", "unknown option '--bogus'"},
        {"-x", "unknown option '-x'"},
        {"--info", "option --info needs a FILE"},
        {"--info=", "option --info needs a FILE"},
        {"--list-readers=yes", "option --list-readers takes no value"},
        {"--list-readers clip.avi", "unexpected argument 'clip.avi'"},
        {"--plugin missing.kmp --list-readers", "no reader library at 'missing.kmp'"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(Run(c.arguments, &out), 2) << c.arguments;
        EXPECT_TRUE(Contains(out, std::string("komri-convert: ") + c.message)) << c.arguments << "\n" << out;
        EXPECT_TRUE(Contains(out, "Try 'komri-convert --help'.")) << out;
    }
}

#endif
