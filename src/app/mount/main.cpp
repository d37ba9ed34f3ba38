// komri-mount: reference AVIs (and with --all any input) as the uncompressed
// AVI files komri-convert --uncompressed would write, through FUSE.
#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "app/mount/MountOptions.h"
#include "app/mount/MountTree.h"
#include "base/FileNames.h"
#include "plugin/KOMRI_Manager.h"
#include "readers/KOMRI_Plugin.h"

namespace {

constexpr const char* ProgramName = "komri-mount";

enum TExitStatus { exitOk = 0, exitFailed = 1, exitUsage = 2 };

TMountTree& Tree() { return *static_cast<TMountTree*>(fuse_get_context()->private_data); }

// No exception leaves a callback: the kernel gets an error number.
template <class F>
int Guarded(F&& f) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    } catch (...) {
        return -EIO;
    }
}

int OnGetAttr(const char* path, struct stat* st, fuse_file_info*) {
    return Guarded([&] { return Tree().GetAttr(path, *st); });
}

int OnReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    return Guarded([&] {
        std::vector<std::pair<std::string, struct stat>> entries;
        int rc = Tree().ReadDir(path, entries);
        if (rc != 0) return rc;
        fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags(0));
        fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags(0));
        for (const auto& [name, st] : entries)
            if (fill(buffer, name.c_str(), &st, 0, fuse_fill_dir_flags(0)) != 0) break;
        return 0;
    });
}

int OnReadLink(const char* path, char* buffer, size_t size) {
    return Guarded([&] {
        std::string target;
        int rc = Tree().ReadLink(path, target);
        if (rc != 0 || size == 0) return rc;
        const size_t n = std::min(target.size(), size - 1);
        std::memcpy(buffer, target.data(), n);
        buffer[n] = '\0';
        return 0;
    });
}

int OnOpen(const char* path, fuse_file_info* fi) {
    return Guarded([&] {
        uint64_t handle = 0;
        int rc = Tree().Open(path, fi->flags, handle);
        if (rc == 0) fi->fh = handle;
        return rc;
    });
}

int OnRead(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    return Guarded([&] {
        if (offset < 0) return -EINVAL;
        const int64_t n = Tree().Read(fi->fh, reinterpret_cast<uint8_t*>(buffer), std::min<size_t>(size, INT_MAX),
                                      static_cast<uint64_t>(offset));
        return static_cast<int>(n);
    });
}

int OnRelease(const char*, fuse_file_info* fi) {
    return Guarded([&] {
        Tree().Release(fi->fh);
        return 0;
    });
}

int OnStatFs(const char*, struct statvfs* st) {
    return Guarded([&] { return Tree().StatFs(*st); });
}

void* OnInit(fuse_conn_info*, fuse_config* config) {
    // Names and sizes change when the source folder does.
    config->entry_timeout = 1;
    config->attr_timeout = 1;
    config->negative_timeout = 1;
    return fuse_get_context()->private_data;
}

fuse_operations Operations() {
    fuse_operations ops{};
    ops.getattr = OnGetAttr;
    ops.readlink = OnReadLink;
    ops.open = OnOpen;
    ops.read = OnRead;
    ops.statfs = OnStatFs;
    ops.release = OnRelease;
    ops.readdir = OnReadDir;
    ops.init = OnInit;
    return ops;
}

std::string RealFolder(const std::string& path, const char* what) {
    char* real = realpath(path.c_str(), nullptr);
    if (!real) throw EMountUsageError(std::string("no ") + what + " folder at '" + path + "': " + std::strerror(errno));
    std::string result(real);
    std::free(real);
    if (!DirectoryExists(result)) throw EMountUsageError(std::string(what) + " '" + path + "' is not a folder");
    return result;
}

// Extra reader libraries go in before the built-in readers register; the end reverses it.
class TReaderSession {
public:
    explicit TReaderSession(const std::vector<std::string>& libraries) {
        for (const std::string& path : libraries) PluginList().AddPluginFile(AbsolutePath(path));
        InitializeBuiltinReaders();
    }
    ~TReaderSession() {
        FinalizeBuiltinReaders();
        DestroyPluginList();
    }
    TReaderSession(const TReaderSession&) = delete;
    TReaderSession& operator=(const TReaderSession&) = delete;
};

int Run(const TMountOptions& options, const char* argv0) {
    if (options.Help) {
        std::cout << MountUsageText(ProgramName);
        return exitOk;
    }
    if (options.Version) {
        std::cout << ProgramName << " " << KOMRI_VERSION << "\n";
        return exitOk;
    }
    TMountSettings settings;
    settings.Source = RealFolder(options.Source, "SOURCE");
    const std::string mountPoint = RealFolder(options.MountPoint, "MOUNTPOINT");
    if (mountPoint == settings.Source) throw EMountUsageError("MOUNTPOINT must not be SOURCE itself");
    // A mount point inside the source is left out of the view: it would show itself.
    if (mountPoint.rfind(settings.Source + "/", 0) == 0) settings.Hidden = mountPoint;
    settings.All = options.All;
    settings.CacheFrames = options.CacheFrames;
    for (const std::string& path : options.Plugins)
        if (!FileExists(path) || DirectoryExists(path)) throw EMountUsageError("no reader library at '" + path + "'");

    TReaderSession readers(options.Plugins);
    TMountTree tree(PluginList(), settings);

    std::string mountOptions = "ro,default_permissions,subtype=komri,fsname=" + settings.Source;
    for (const std::string& o : options.FuseOptions) mountOptions += "," + o;
    std::vector<std::string> words = {argv0, "-o", mountOptions};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    fuse_args args = FUSE_ARGS_INIT(int(argv.size()), argv.data());
    const fuse_operations ops = Operations();
    fuse* fs = fuse_new(&args, &ops, sizeof ops, &tree);
    if (!fs) {
        std::cerr << ProgramName << ": the mount options were refused\n";
        return exitFailed;
    }
    int status = exitFailed;
    if (fuse_mount(fs, mountPoint.c_str()) == 0) {
        fuse_session* session = fuse_get_session(fs);
        if (fuse_set_signal_handlers(session) == 0) {
            if (fuse_daemonize(options.Foreground ? 1 : 0) == 0) status = fuse_loop_mt(fs, 0) >= 0 ? exitOk : exitFailed;  // a signal ends it as planned
            fuse_remove_signal_handlers(session);
        }
        fuse_unmount(fs);
    } else {
        std::cerr << ProgramName << ": cannot mount at '" << mountPoint << "'\n";
    }
    fuse_destroy(fs);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(ParseMountCommandLine(std::vector<std::string>(argv + 1, argv + argc)), argv[0]);
    } catch (const EMountUsageError& e) {
        std::cerr << ProgramName << ": " << e.Message() << "\nTry '" << ProgramName << " --help'.\n";
        return exitUsage;
    } catch (const std::exception& e) {
        std::cerr << ProgramName << ": " << e.what() << "\n";
        return exitFailed;
    }
}
