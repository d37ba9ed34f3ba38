// What `cmake --install` and `cpack -G DEB` deliver, as a user and a reader
// author meet it: the files, the man pages, the installed programs finding
// their readers, and the plug-in SDK used from outside the tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/Format.h"
#include "base/System.h"
#include "support/FFmpegOracle.h"
#include "support/MediaFixtures.h"
#include "support/TestPattern.h"
#include "support/TestSupport.h"

#ifdef KOMRI_CONVERT_EXE

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The line after the first line that is label (blanks around it aside), without its leading blanks.
std::string LineAfter(const std::string& text, const std::string& label) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // For a line of blanks alone find_first_not_of gives npos, and erase(0, npos) empties it.
        line.erase(0, line.find_first_not_of(' '));
        if (line != label) continue;
        std::getline(lines, line);
        return line.erase(0, line.find_first_not_of(' '));
    }
    // Returned instead of an empty string so that a failed comparison shows which label was
    // missing.
    return "(no line " + label + ")";
}

// command -v is answered by the shell itself, so the tool is looked up but not started.
bool HaveCommand(const std::string& name) { return RunCommand("command -v " + ShellQuote(name) + " >/dev/null") == 0; }

// A file that cannot be opened gives an empty string, so a check for its contents fails in the
// test rather than throwing here.
std::string Text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every file the installation holds, below the prefix, and whether this build makes it.
struct TInstalledFile {
    std::string Path;
    bool Built;
};

// The one list behind both the installed tree and the Debian package. Both compare for equality,
// so a file added to or dropped from the installation has to be changed here too. Parts the build
// may leave out carry their KOMRI_INSTALLS_ flag in place of true.
std::vector<TInstalledFile> InstalledFiles() {
    // The folder macros are joined to the text by the compiler, so they must be string literals,
    // and they are taken relative to the prefix.
    const std::string bin = KOMRI_INSTALL_BINDIR "/", man = KOMRI_INSTALL_MANDIR "/man1/",
                      data = KOMRI_INSTALL_DATADIR "/", doc = KOMRI_INSTALL_DOCDIR "/";
    const std::string readers = KOMRI_INSTALL_LIBDIR "/komri/readers/";
    const std::string example = doc + "examples/testpattern/";
    return {
        {bin + "komri-convert", true},
        {bin + "komri-gui", KOMRI_INSTALLS_GUI},
        {bin + "komri-mount", KOMRI_INSTALLS_MOUNT},
        {bin + "komri-reader-host", KOMRI_INSTALLS_READER_HOST},
        {man + "komri-convert.1.gz", true},
        {man + "komri-gui.1.gz", KOMRI_INSTALLS_GUI},
        {man + "komri-mount.1.gz", KOMRI_INSTALLS_MOUNT},
        {data + "applications/komri-gui.desktop", KOMRI_INSTALLS_GUI},
        {data + "icons/hicolor/scalable/apps/komri.svg", KOMRI_INSTALLS_GUI},
        {readers + "testpattern.kmp", true},
        {KOMRI_INSTALL_LOCALEDIR "/en/LC_MESSAGES/komri.mo", true},
        {KOMRI_INSTALL_INCLUDEDIR "/komri/plugin.h", true},
        {data + "pkgconfig/komri-plugin.pc", true},
        {data + "cmake/KomriPlugin/KomriPluginConfig.cmake", true},
        {data + "cmake/KomriPlugin/KomriPluginConfigVersion.cmake", true},
        {data + "cmake/KomriPlugin/KomriPluginFunctions.cmake", true},
        {doc + "plugin-sdk.md", true},
        {doc + "copyright", true},
        {doc + "changelog.gz", true},
        {example + "CMakeLists.txt", true},
        {example + "README.md", true},
        {example + "testpattern.cpp", true},
    };
}

std::set<std::string> BuiltFiles() {
    std::set<std::string> files;
    for (const TInstalledFile& f : InstalledFiles())
        if (f.Built) files.insert(f.Path);
    return files;
}

// Every regular file below folder, by its path relative to it.
std::set<std::string> FilesBelow(const std::string& folder) {
    std::set<std::string> files;
    // Folders themselves are skipped, so an empty folder left by the installation does not show
    // up.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files.insert(std::filesystem::relative(entry.path(), folder).string());
    return files;
}

// The C++ code block of the guide's complete reader, as a reader author copies it.
std::string GuideReaderSource() {
    std::istringstream guide(Text(SourceTreePath("docs/plugin-sdk.md")));
    std::string line, code;
    bool inSection = false, inCode = false;
    while (std::getline(guide, line)) {
        // A second-level heading opens or closes the section. "### " does not match, since its
        // third character is not a blank, so subheadings stay inside.
        if (line.rfind("## ", 0) == 0) inSection = line == "## A complete reader";
        if (!inSection) continue;
        // Takes the first cpp block of the section and stops at its closing fence; blocks in other
        // languages are passed over. If the heading or block is missing the result is empty, which
        // the caller catches by looking for kmGetPluginInfo.
        if (!inCode && line == "```cpp") {
            inCode = true;
        } else if (inCode && line == "```") {
            break;
        } else if (inCode) {
            code += line + "\n";
        }
    }
    return code;
}

// The guide's reader, as it defines its pictures and its sound.
uint8_t RampPixel(uint32_t x, uint32_t y, uint64_t frame, int channel) {
    // The cast keeps the low 8 bits. Pixel (10, 3) of frame 2 is 12, 3, 16. These formulas must
    // follow the guide's code when that changes.
    return static_cast<uint8_t>(channel == 0 ? x + frame : channel == 1 ? y : frame * 8);
}
// A square wave: positions 0 to 19 are 8000, 20 to 39 are -8000, and so on.
int16_t RampSample(uint64_t position) { return (position / 20) % 2 ? -8000 : 8000; }

// The build installed into a prefix of the test's own; the installed programs
// run with a home folder and a registry store inside the test's folder too.
class InstalledTree : public testing::Test {
protected:
    // Runs before each test, so each has an installation of its own and may delete or add files in
    // it. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        std::filesystem::create_directories(Dir.File("home"));
        std::string out;
        ASSERT_EQ(RunCommand("cmake --install " + ShellQuote(KOMRI_BINARY_DIR) + " --prefix " + ShellQuote(Prefix()) +
                                 " 2>&1",
                             &out),
                  0)
            << out;
    }

    std::string Prefix() const { return Dir.File("prefix"); }
    std::string Installed(const std::string& relative) const { return Prefix() + "/" + relative; }
    std::string Convert() const { return Installed(KOMRI_INSTALL_BINDIR "/komri-convert"); }
    // Lies under the home folder that Run passes as HOME. SetUp does not create it; a test that
    // copies a reader there must do so first.
    std::string UserReaders() const { return Dir.File("home/.local/lib/komri/readers"); }

    // Runs a shell command in the test's folder as the user of the test's home.
    int Run(const std::string& command, std::string* out) const {
        // The assignments stand directly before command, so the shell applies them to its first
        // program, not to later ones in a pipe or after &&. Further assignments at the start of
        // command join them.
        return RunCommand("cd " + ShellQuote(Dir.Path()) + " && HOME=" + ShellQuote(Dir.File("home")) +
                              " KOMRI_REGISTRY=" + ShellQuote(Dir.File("registry.ini")) + " " + command + " 2>&1",
                          out);
    }

    TTempDir Dir;
};

}  // namespace

TEST(ManPages, RenderWithoutWarningsAndNameEveryOptionOfTheHelp) {
    if (!HaveCommand("man")) GTEST_SKIP() << "man is not installed";
    for (const char* page : {"komri-convert", "komri-gui", "komri-mount"}) {
        SCOPED_TRACE(page);
        const std::string source = SourceTreePath(std::string("packaging/man/") + page + ".1");
        std::string warnings;
        // The order of the redirections matters: errors go to the captured output first, and then
        // the page itself is thrown away, leaving just the warnings in the string.
        ASSERT_EQ(RunCommand("LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l " + ShellQuote(source) +
                                 " 2>&1 >/dev/null",
                             &warnings),
                  0);
        EXPECT_EQ(warnings, "");
    }
    std::string page, help;
    // Rendered wide so that line breaks do not split the option names searched for below.
    ASSERT_EQ(RunCommand("LC_ALL=C.UTF-8 MANWIDTH=200 man -l " +
                             ShellQuote(SourceTreePath("packaging/man/komri-convert.1")) + " 2>/dev/null",
                         &page),
              0);
    ASSERT_EQ(RunCommand(ShellQuote(KOMRI_CONVERT_EXE) + " --help", &help), 0);
    // Every option the program lists ("  -o, --output FILE  ...") is described.
    std::istringstream lines(help);
    int options = 0;
    for (std::string line; std::getline(lines, line);) {
        // From "-o, --output FILE" this takes "-o" without its comma, then "--output", and stops
        // at FILE. A line that starts with an ordinary word adds nothing.
        std::istringstream words(line);
        std::string word;
        while (words >> word && word[0] == '-') {
            if (word.back() == ',') word.pop_back();
            ++options;
            EXPECT_TRUE(Contains(page, word)) << word << " is not in the man page";
        }
    }
    // Guards the loop: if the help changed its layout and no option were found, the test would
    // otherwise pass without checking anything.
    EXPECT_GT(options, 5) << help;
}

TEST_F(InstalledTree, HoldsEveryFileAndADesktopEntryThatOpensFiles) {
    // Equality works both ways: a file missing from the prefix fails, and so does one nobody
    // listed.
    EXPECT_EQ(FilesBelow(Prefix()), BuiltFiles());
    if (!KOMRI_INSTALLS_GUI) return;
    const std::string entry = Installed(KOMRI_INSTALL_DATADIR "/applications/komri-gui.desktop");
    const std::string text = Text(entry);
    // The line breaks on both sides make this match the whole line, not a longer one that contains
    // it.
    EXPECT_TRUE(Contains(text, "\nExec=komri-gui %F\n")) << text;
    EXPECT_TRUE(Contains(text, "\nIcon=komri\n")) << text;
    if (!HaveCommand("desktop-file-validate")) GTEST_SKIP() << "desktop-file-validate is not installed";
    std::string out;
    EXPECT_EQ(RunCommand("desktop-file-validate " + ShellQuote(entry) + " 2>&1", &out), 0) << out;
    // The validator can print remarks and still exit with 0, so its output has to be empty too.
    EXPECT_EQ(out, "");
}

TEST_F(InstalledTree, ProgramShowsItsVersionManPageReadersAndEnglishMessages) {
    std::string out;
    ASSERT_EQ(Run(ShellQuote(Convert()) + " --version", &out), 0) << out;
    EXPECT_EQ(out, std::string("komri-convert ") + KOMRI_VERSION + "\n");
    // The installed catalogue, found from the program's own folder.
    EXPECT_EQ(Run("env -u KOMRI_LANG -u LANGUAGE -u LC_ALL -u LC_MESSAGES LANG=C.UTF-8 " + ShellQuote(Convert()) +
                      " -q missing.avi",
                  &out),
              1);
    // The file was named relative to the test's folder, but the message gives its full path.
    EXPECT_TRUE(Contains(out, ": File " + Dir.File("missing.avi") + " does not exist\n")) << out;
    if (HaveCommand("man")) {
        // -M limits the search to the installed pages, so a copy already on the system cannot
        // answer instead.
        ASSERT_EQ(Run("MANWIDTH=200 man -M " + ShellQuote(Installed(KOMRI_INSTALL_MANDIR)) + " komri-convert", &out), 0)
            << out;
        EXPECT_TRUE(Contains(out, "komri-convert - convert media files into AVI files")) << out;
    }

    // A reader of the user's own beside the installed one.
    std::filesystem::create_directories(UserReaders());
    // Another reader than the installed testpattern.kmp, so the listing must show two libraries,
    // each with its own place.
    std::filesystem::copy_file(std::string(KOMRI_TEST_PLUGIN_DIR) + "/withex.kmp", UserReaders() + "/withex.kmp");
    ASSERT_EQ(Run(ShellQuote(Convert()) + " --list-readers", &out), 0) << out;
    const std::string installedReader = Installed(KOMRI_INSTALL_LIBDIR "/komri/readers/testpattern.kmp");
    EXPECT_EQ(LineAfter(out, "Library:     " + installedReader), "Found in:    the installed readers folder") << out;
    EXPECT_EQ(LineAfter(out, "Library:     " + UserReaders() + "/withex.kmp"),
              "Found in:    the user's readers folder (~/.local/lib/komri/readers)")
        << out;

    // The installed reader serves its files without being named.
    WriteFileText(Dir.File("clip.kmtest"), KmtestText({.Width = 8, .Height = 4, .Rate = 25, .Frames = 3}));
    // No option names a reader here: the program has to pick testpattern from the file itself.
    ASSERT_EQ(Run(ShellQuote(Convert()) + " --info clip.kmtest", &out), 0) << out;
    EXPECT_TRUE(Contains(out, "Reader:  testpattern (KOMRI Test Pattern Reader)\n")) << out;
}

// The installed programs run their reader libraries in the reader host
// beside them (every conversion here goes through it); without it, each
// library says why it cannot be used.
TEST_F(InstalledTree, WithoutTheReaderHostEveryLibrarySaysWhy) {
    const std::string host = Installed(KOMRI_INSTALL_BINDIR "/komri-reader-host");
    ASSERT_TRUE(std::filesystem::exists(host));
    std::filesystem::remove(host);
    std::string out;
    ASSERT_EQ(Run(ShellQuote(Convert()) + " --list-readers", &out), 0) << out;
    // The reason in brackets is the system's text for ENOENT, so the failed start of the host has
    // to be passed on with its error code.
    EXPECT_TRUE(Contains(out, "not usable: リーダーホスト " + host + " を起動できません (" + SystemErrorText(ENOENT) + ")\n"))
        << out;
}

TEST_F(InstalledTree, GuideReaderBuiltWithPkgConfigConvertsAsItSays) {
    REQUIRE_FFMPEG();
    const std::string source = GuideReaderSource();
    ASSERT_TRUE(Contains(source, "kmGetPluginInfo")) << source;
    // Written as a C++ author would, without extern "C": the header's declarations give C linkage.
    ASSERT_FALSE(Contains(source, "extern \"C\""));
    WriteFileText(Dir.File("ramp.cpp"), source);
    std::string out;
    const std::string pkgConfig = "PKG_CONFIG_PATH=" + ShellQuote(Installed(KOMRI_INSTALL_DATADIR "/pkgconfig"));
    // The inner sh is needed: pkg-config runs inside it and inherits PKG_CONFIG_PATH. Expanded by
    // the outer shell, $(pkg-config ...) would run before that assignment took effect. -Werror
    // makes a warning in the guide's code fail the test.
    ASSERT_EQ(Run(pkgConfig + " sh -c 'c++ -std=c++17 -O2 -Wall -Wextra -Werror -shared -fPIC -fvisibility=hidden "
                              "$(pkg-config --cflags komri-plugin) ramp.cpp -o ramp.kmp'",
                  &out),
              0)
        << out;
    // Lists the exported functions. With hidden visibility as the default, just the two entry
    // points may appear, and their plain names show the C linkage that the header gives them.
    ASSERT_EQ(Run("nm -D --defined-only ramp.kmp | awk '$2 == \"T\" { print $3 }' | sort", &out), 0);
    EXPECT_EQ(out, "kmGetPluginFunc\nkmGetPluginInfo\n");
    ASSERT_EQ(Run(pkgConfig + " pkg-config --variable=readerdir komri-plugin", &out), 0);
    // Both paths are normalised because the same folder can be spelled differently, for instance
    // with ".." in it. The cut at the line break removes the end of pkg-config's output.
    EXPECT_EQ(std::filesystem::weakly_canonical(out.substr(0, out.find('\n'))).string(),
              std::filesystem::weakly_canonical(Installed(KOMRI_INSTALL_LIBDIR "/komri/readers")).string());

    // Installed for the user as the guide says, then converted by name alone.
    std::filesystem::create_directories(UserReaders());
    std::filesystem::copy_file(Dir.File("ramp.kmp"), UserReaders() + "/ramp.kmp");
    // Must agree with the text written to clip.ramp: width, height, frame count, and then 25
    // frames a second.
    constexpr uint32_t W = 64, H = 48, Frames = 10;
    WriteFileText(Dir.File("clip.ramp"), "64 48 10 25\n");
    // Uncompressed output lets the pictures be compared byte for byte.
    ASSERT_EQ(Run(ShellQuote(Convert()) + " -q --uncompressed clip.ramp", &out), 0) << out;
    const std::string avi = Dir.File("clip.avi");
    EXPECT_EQ(FFprobeFrameCount(avi), long(Frames));
    const std::string pictures = FFmpegVideo(avi, {.EveryPicture = true});
    ASSERT_EQ(pictures.size(), size_t(W) * H * 3 * Frames);
    // Counted rather than checked one by one: 92160 bytes are compared, and a wrong picture would
    // otherwise print thousands of failures.
    size_t wrong = 0;
    for (uint32_t i = 0; i < Frames; ++i)
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x)
                for (int c = 0; c < 3; ++c)
                    if (uint8_t(pictures[((size_t(i) * H + y) * W + x) * 3 + size_t(c)]) != RampPixel(x, y, i, c))
                        ++wrong;
    EXPECT_EQ(wrong, 0u);
    const std::string sound = FFmpegAudio(avi, "s16le");
    // Ten frames at 25 a second last 0.4 s, which makes 3200 samples at 8000 Hz, two bytes each.
    ASSERT_EQ(sound.size(), 3200u * 2);
    for (uint64_t p = 0; p < 3200; ++p) {
        // Joins two little-endian bytes. The step through uint8_t matters where char is signed, as
        // the sign would otherwise spread into the high byte: -8000 is stored as C0 E0.
        const int16_t v = int16_t(uint16_t(uint8_t(sound[2 * p])) | uint16_t(uint8_t(sound[2 * p + 1])) << 8);
        if (v != RampSample(p)) {
            ADD_FAILURE() << "sample " << p << " is " << v;
            break;
        }
    }
}

TEST_F(InstalledTree, ExampleBuildsOnItsOwnWithFindPackageAndInstallsForTheUser) {
    std::string out;
    const std::string example = Installed(KOMRI_INSTALL_DOCDIR "/examples/testpattern");
    // CMAKE_PREFIX_PATH is how the example finds the installed KomriPlugin package; nothing here
    // points it at the source tree. The build goes into a folder named example inside the test's
    // own.
    ASSERT_EQ(Run("cmake -S " + ShellQuote(example) + " -B example -DCMAKE_PREFIX_PATH=" + ShellQuote(Prefix()) +
                      " >/dev/null && cmake --build example",
                  &out),
              0)
        << out;
    // With --prefix ~/.local it lands in the user's readers folder, where the programs look.
    ASSERT_EQ(Run("cmake --install example --prefix " + ShellQuote(Dir.File("home/.local")), &out), 0) << out;
    ASSERT_TRUE(std::filesystem::exists(UserReaders() + "/testpattern.kmp")) << out;
    ASSERT_EQ(Run(ShellQuote(Convert()) + " --list-readers", &out), 0) << out;
    // The installed tree holds a testpattern.kmp as well, so the full path in the label is what
    // tells the user's copy from it.
    EXPECT_EQ(LineAfter(out, "Library:     " + UserReaders() + "/testpattern.kmp"),
              "Found in:    the user's readers folder (~/.local/lib/komri/readers)")
        << out;
    WriteFileText(Dir.File("clip.kmtest"), KmtestText({.Width = 8, .Height = 4, .Rate = 25, .Frames = 3}));
    ASSERT_EQ(Run(ShellQuote(Convert()) + " -q --uncompressed clip.kmtest", &out), 0) << out;
    // Without ffmpeg the test ends here as passed, since the build, the listing and the conversion
    // have already been checked.
    if (!HaveFFmpeg()) return;
    std::string expected;
    for (uint64_t i = 0; i < 3; ++i) {
        std::vector<uint8_t> frame = TestPatternFrame(8, 4, i);
        expected.append(frame.begin(), frame.end());
    }
    EXPECT_EQ(FFmpegVideo(Dir.File("clip.avi"), {.EveryPicture = true}), expected);
}

TEST(DebianPackage, ListsEveryFileStrippedWithComputedDependencies) {
    for (const char* tool : {"cpack", "dpkg-deb", "dpkg-shlibdeps", "readelf"})
        if (!HaveCommand(tool)) GTEST_SKIP() << tool << " is not installed";
    TTempDir dir;
    std::string out;
    // -B sends the package to the test's folder, while the configuration is still read from the
    // build folder.
    ASSERT_EQ(RunCommand("cpack -G DEB -B " + ShellQuote(dir.Path()) + " --config " +
                             ShellQuote(std::string(KOMRI_BINARY_DIR) + "/CPackConfig.cmake") + " 2>&1",
                         &out),
              0)
        << out;
    std::string arch;
    ASSERT_EQ(RunCommand("dpkg --print-architecture", &arch), 0);
    // Drops the line break at the end, which would otherwise become part of the file name below.
    arch.erase(arch.find_last_not_of('\n') + 1);
    const std::string deb = dir.File(Format("komri_%s_%s.deb", KOMRI_VERSION, arch.c_str()));
    ASSERT_TRUE(std::filesystem::exists(deb)) << out;

    // Every file, and nothing else, under /usr.
    ASSERT_EQ(RunCommand("dpkg-deb -c " + ShellQuote(deb) + " | awk '$1 !~ /^d/ { print $6 }'", &out), 0);
    std::set<std::string> listed;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) listed.insert(line);
    std::set<std::string> expected;
    for (const std::string& path : BuiltFiles()) expected.insert("./usr/" + path);
    EXPECT_EQ(listed, expected);

    ASSERT_EQ(RunCommand("dpkg-deb -f " + ShellQuote(deb) + " Package Section Depends", &out), 0);
    EXPECT_TRUE(Contains(out, "Package: komri\n")) << out;
    EXPECT_TRUE(Contains(out, "Section: video\n")) << out;
    // Looked for as parts of the text, because package names can carry a library version at their
    // end that differs between systems.
    for (const char* library : {"libavformat", "libavcodec", "libswscale", "libc6", "libstdc++6"})
        EXPECT_TRUE(Contains(out, library)) << library << "\n" << out;
    if (KOMRI_INSTALLS_GUI) {
        EXPECT_TRUE(Contains(out, "libqt6widgets6")) << out;
    }

    // Programs and readers without their debugging sections.
    ASSERT_EQ(RunCommand("dpkg-deb -x " + ShellQuote(deb) + " " + ShellQuote(dir.File("root"))), 0);
    for (const std::string& path : BuiltFiles()) {
        const std::string file = dir.File("root/usr/" + path);
        std::string magic = Text(file).substr(0, 4);
        // ELF files begin with these four bytes; scripts, pages and data are passed over. The
        // literal is in two parts because the E would otherwise be read as another digit of the \x
        // escape.
        if (magic != "\x7f" "ELF") continue;
        ASSERT_EQ(RunCommand("readelf -S " + ShellQuote(file), &out), 0) << path;
        EXPECT_FALSE(Contains(out, ".debug_")) << path << " is not stripped";
        // Stripping removes .symtab but leaves .dynsym, the table the loader needs, so the latter
        // is not checked for.
        EXPECT_FALSE(Contains(out, ".symtab")) << path << " is not stripped";
    }
}

#endif  // KOMRI_CONVERT_EXE
