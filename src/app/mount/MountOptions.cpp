/*
 * Turns the arguments of komri-mount into a TMountOptions and holds its help text.
 * ParseMountCommandLine walks once through the arguments, sorting options from places, and checks
 * the number of places only at the end. What it cannot accept leaves as an EMountUsageError with a
 * text for the user, so a result without help or version comes from exactly two places.
 */
#include "app/mount/MountOptions.h"

#include <cerrno>
#include <cstdlib>

namespace {

// Frames the cache may be given: a few thousand 1080p frames is memory no one has.
constexpr unsigned long MaxCacheFrames = 4096;

size_t ParseCacheFrames(const std::string& text) {
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so an old error would be
    // taken for a new one.
    errno = 0;
    // strtoul would accept "-5" and wrap it round to a huge number; here it gives 0 and leaves end
    // null, and the test below refuses it.
    unsigned long n = text.empty() || text[0] == '-' ? 0 : std::strtoul(text.c_str(), &end, 10);
    // "12x" fails because end stops at the x, 0 and 4097 because of the range. The result is thus
    // never 0, which in TMountOptions means the default.
    if (text.empty() || errno != 0 || !end || *end != '\0' || n < 1 || n > MaxCacheFrames)
        throw EMountUsageError("--cache-frames needs a number from 1 to " + std::to_string(MaxCacheFrames) + ", not '" +
                               text + "'");
    return n;
}

}  // namespace

TMountOptions ParseMountCommandLine(const std::vector<std::string>& arguments) {
    TMountOptions o;
    std::vector<std::string> places;
    bool optionsEnded = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        // An empty argument and a lone "-" are places too, and after "--" so is everything, even a
        // folder named "-f".
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            places.push_back(arg);
            continue;
        }
        // Steps i forward, so the loop does not see the value again. The next argument is taken
        // whatever it looks like: "--plugin -f" names a library "-f".
        auto value = [&](const std::string& name) {
            if (i + 1 >= arguments.size() || arguments[i + 1].empty()) throw EMountUsageError("option " + name + " needs a value");
            return arguments[++i];
        };
        if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "-h" || arg == "--help") {
            o.Help = true;
        } else if (arg == "-V" || arg == "--version") {
            o.Version = true;
        } else if (arg == "-f" || arg == "--foreground") {
            o.Foreground = true;
        } else if (arg == "--all") {
            o.All = true;
        } else if (arg == "--cache-frames") {
            o.CacheFrames = ParseCacheFrames(value(arg));
        } else if (arg.rfind("--cache-frames=", 0) == 0) {
            // 15 is the length of "--cache-frames=", so "--cache-frames=32" leaves "32"; with
            // nothing after the sign, ParseCacheFrames refuses the empty text.
            o.CacheFrames = ParseCacheFrames(arg.substr(15));
        } else if (arg == "-o") {
            o.FuseOptions.push_back(value(arg));
        } else if (arg == "--plugin") {
            o.Plugins.push_back(value(arg));
        } else {
            throw EMountUsageError("unknown option '" + arg + "'");
        }
    }
    // Help and version need no places, yet an unknown option before or after them has already
    // thrown.
    if (o.Help || o.Version) return o;
    if (places.size() != 2) throw EMountUsageError(places.size() < 2 ? "SOURCE and MOUNTPOINT are needed" : "too many arguments");
    o.Source = places[0];
    o.MountPoint = places[1];
    return o;
}

// The default of 16 frames is written out here and also set in TMountSettings; the two must agree.
// The 6 MiB are 1920 * 1080 * 3 = 6220800 bytes of 24-bit picture.
std::string MountUsageText(const std::string& program) {
    return "Usage: " + program + " [options] SOURCE MOUNTPOINT\n"
           "\n"
           "Shows the folder SOURCE at MOUNTPOINT, read-only, with every reference AVI in it\n"
           "readable as the uncompressed AVI file that komri-convert --uncompressed would\n"
           "write of it: 24-bit video, the reference AVI's PCM sound, OpenDML (AVI 2.0)\n"
           "past 1 GiB. Every other file shows as it is.\n"
           "\n"
           "A reference AVI is what komri-convert and komri-gui write by default: a small\n"
           "file whose video frames (\"komr\") each name a frame of the input it was made\n"
           "from, by the input's path and the frame number. The frames are decoded from\n"
           "that input when they are read, so the input must stay where it was. Players\n"
           "cannot decode reference frames themselves; through the mount any player reads\n"
           "the pictures:\n"
           "\n"
           "  " + program + " ~/Videos ~/komri-view\n"
           "  mpv ~/komri-view/clip.avi      (or ffplay, vlc, ...)\n"
           "  fusermount3 -u ~/komri-view\n"
           "\n"
           "Options:\n"
           "  -h, --help            Show this help and exit.\n"
           "  -V, --version         Show the version and exit.\n"
           "  -f, --foreground      Stay in the foreground; messages go to standard error.\n"
           "      --all             Also show every other file a reader opens (MP4, MKV,\n"
           "                        images, ...) as an uncompressed AVI beside it, named\n"
           "                        with \".avi\" added: clip.mp4 gives clip.mp4.avi.\n"
           "      --cache-frames N  Keep at most N decoded frames for all files together\n"
           "                        (default 16; a 1920x1080 frame takes 6 MiB).\n"
           "      --plugin PATH     Also use the reader library PATH (repeatable).\n"
           "  -o OPTIONS            FUSE mount options, comma-separated (allow_other, ...).\n"
           "\n"
           "The size of each file is known as soon as it is listed; the pictures are\n"
           "decoded when their bytes are read, and the next few frames ahead while a file\n"
           "is read from start to end. A file whose input has gone gives input/output\n"
           "errors. Ctrl-C, SIGTERM or fusermount3 -u MOUNTPOINT unmounts.\n";
}
