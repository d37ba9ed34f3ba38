// komri-mount: reference AVIs (and with --all any input) as the uncompressed
// AVI files komri-convert --uncompressed would write, through FUSE.
#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>
#include <cxxabi.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "app/mount/MountOptions.h"
#include "app/ProgramMain.h"
#include "app/ReaderSession.h"
#include "app/mount/MountTree.h"
#include "base/FileNames.h"
#include "plugin/KOMRI_Manager.h"

namespace {

constexpr const char* ProgramName = "komri-mount";

// The cache without --cache-frames: 16 frames, as long as they take no more
// than 40 MiB (six 1920x1080 frames, 16 of 720x576).
constexpr size_t DefaultCacheFrames = 16;
constexpr size_t DefaultCacheBytes = size_t(40) << 20;
constexpr unsigned MaxRequestThreads = 8;
// Request threads and the readers' threads free their large buffers into a
// few shared arenas rather than one each, which keep what they once held.
constexpr int MallocArenas = 2;

// The kernel names files by inode numbers; the tree by paths. Numbers are
// given out once per path and kept for the mount's life.
class TInodes {
public:
    TInodes() : FPaths{"", "/"} { FNumbers["/"] = FUSE_ROOT_ID; }
    fuse_ino_t Of(const std::string& path) {
        std::lock_guard<std::mutex> lock(FLock);
        auto [it, added] = FNumbers.try_emplace(path, FPaths.size());
        if (added) FPaths.push_back(path);
        return it->second;
    }
    bool PathOf(fuse_ino_t ino, std::string& path) {
        std::lock_guard<std::mutex> lock(FLock);
        if (ino == 0 || ino >= FPaths.size()) return false;
        path = FPaths[ino];
        return true;
    }

private:
    std::mutex FLock;
    std::vector<std::string> FPaths;  // by number; 0 is none
    std::unordered_map<std::string, fuse_ino_t> FNumbers;
};

struct TMountContext {
    TMountTree& Tree;
    TInodes Inodes;
};

TMountContext& Context(fuse_req_t req) { return *static_cast<TMountContext*>(fuse_req_userdata(req)); }

// Names and sizes change when the source folder does.
constexpr double AttributeTimeout = 1.0;

// No exception leaves a callback: the kernel gets an error number.
template <class F>
void Guarded(fuse_req_t req, F&& f) {
    int error = 0;
    try {
        error = f();
    } catch (abi::__forced_unwind&) {
        throw;  // a thread being cancelled must unwind
    } catch (const std::bad_alloc&) {
        error = ENOMEM;
    } catch (...) {
        error = EIO;
    }
    if (error) fuse_reply_err(req, error);
}

// The path of an inode, or ENOENT.
bool PathOf(fuse_req_t req, fuse_ino_t ino, std::string& path) { return Context(req).Inodes.PathOf(ino, path); }

void OnLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Guarded(req, [&] {
        std::string folder;
        if (!PathOf(req, parent, folder)) return ENOENT;
        const std::string path = (folder == "/" ? "/" : folder + "/") + name;
        fuse_entry_param e{};
        if (int rc = Context(req).Tree.GetAttr(path, e.attr); rc != 0) return -rc;
        e.ino = Context(req).Inodes.Of(path);
        e.attr.st_ino = e.ino;
        e.attr_timeout = e.entry_timeout = AttributeTimeout;
        fuse_reply_entry(req, &e);
        return 0;
    });
}

void OnGetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    Guarded(req, [&] {
        std::string path;
        if (!PathOf(req, ino, path)) return ENOENT;
        struct stat st;
        if (int rc = Context(req).Tree.GetAttr(path, st); rc != 0) return -rc;
        st.st_ino = ino;
        fuse_reply_attr(req, &st, AttributeTimeout);
        return 0;
    });
}

void OnReadLink(fuse_req_t req, fuse_ino_t ino) {
    Guarded(req, [&] {
        std::string path, target;
        if (!PathOf(req, ino, path)) return ENOENT;
        if (int rc = Context(req).Tree.ReadLink(path, target); rc != 0) return -rc;
        fuse_reply_readlink(req, target.c_str());
        return 0;
    });
}

// A folder's entries are listed once, when it is opened, and handed out in pieces.
using TListing = std::vector<std::pair<std::string, struct stat>>;

void OnOpenDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Guarded(req, [&] {
        std::string path;
        if (!PathOf(req, ino, path)) return ENOENT;
        auto listing = std::make_unique<TListing>();
        if (int rc = Context(req).Tree.ReadDir(path, *listing); rc != 0) return -rc;
        struct stat self {};
        self.st_mode = S_IFDIR;
        listing->insert(listing->begin(), {{".", self}, {"..", self}});
        fi->fh = reinterpret_cast<uint64_t>(listing.get());
        if (fuse_reply_open(req, fi) == 0) listing.release();
        return 0;
    });
}

void OnReadDir(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
    Guarded(req, [&] {
        const TListing& listing = *reinterpret_cast<TListing*>(fi->fh);
        std::vector<char> buffer(size);
        size_t used = 0;
        for (size_t i = size_t(std::max<off_t>(offset, 0)); i < listing.size(); ++i) {
            const size_t n = fuse_add_direntry(req, buffer.data() + used, size - used, listing[i].first.c_str(),
                                               &listing[i].second, off_t(i + 1));
            if (n > size - used) break;
            used += n;
        }
        fuse_reply_buf(req, buffer.data(), used);
        return 0;
    });
}

void OnReleaseDir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    delete reinterpret_cast<TListing*>(fi->fh);
    fuse_reply_err(req, 0);
}

void OnOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Guarded(req, [&] {
        std::string path;
        if (!PathOf(req, ino, path)) return ENOENT;
        uint64_t handle = 0;
        bool isVirtual = false;
        if (int rc = Context(req).Tree.Open(path, fi->flags, handle, isVirtual); rc != 0) return -rc;
        fi->fh = handle;
        // Frames are read once, in pieces as large as the reader asks, without
        // a copy in the page cache (the mount keeps its own frames).
        fi->direct_io = isVirtual ? 1 : 0;
        if (fuse_reply_open(req, fi) != 0) Context(req).Tree.Release(handle);  // the opener is gone
        return 0;
    });
}

// The pieces of one request thread's reads; emptied when the answer is sent,
// so that no frame is held past it.
TFilePieces& ThreadPieces() {
    thread_local TFilePieces pieces;
    return pieces;
}

void OnRead(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
    Guarded(req, [&] {
        if (offset < 0) return EINVAL;
        TMountTree& tree = Context(req).Tree;
        if (TVirtualFile* file = tree.VirtualFileOf(fi->fh)) {
            // Frames go to the kernel from where they were decoded, without a copy.
            TFilePieces& pieces = ThreadPieces();
            struct TEmptied {
                TFilePieces& Pieces;
                ~TEmptied() { Pieces.Clear(); }
            } emptied{pieces};
            const int64_t n = file->Gather(uint64_t(offset), size, pieces);
            if (n < 0) return int(-n);
            const std::vector<iovec>& vectors = pieces.Vectors();
            fuse_reply_iov(req, vectors.data(), int(vectors.size()));
            return 0;
        }
        // A file as it is: spliced from its descriptor where the kernel can.
        fuse_bufvec data = FUSE_BUFVEC_INIT(size);
        data.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
        data.buf[0].fd = tree.DescriptorOf(fi->fh);
        data.buf[0].pos = offset;
        fuse_reply_data(req, &data, fuse_buf_copy_flags{});
        return 0;
    });
}

void OnRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    Guarded(req, [&] {
        Context(req).Tree.Release(fi->fh);
        fuse_reply_err(req, 0);
        return 0;
    });
}

void OnStatFs(fuse_req_t req, fuse_ino_t) {
    Guarded(req, [&] {
        struct statvfs st;
        if (int rc = Context(req).Tree.StatFs(st); rc != 0) return -rc;
        fuse_reply_statfs(req, &st);
        return 0;
    });
}

// Files shown as they are go from their descriptor to the kernel by splice
// where it can, without a pass through our memory.
void OnInit(void*, fuse_conn_info* conn) { conn->want |= conn->capable & FUSE_CAP_SPLICE_WRITE; }

fuse_lowlevel_ops Operations() {
    fuse_lowlevel_ops ops{};
    ops.init = OnInit;
    ops.lookup = OnLookup;
    ops.getattr = OnGetAttr;
    ops.readlink = OnReadLink;
    ops.open = OnOpen;
    ops.read = OnRead;
    ops.release = OnRelease;
    ops.opendir = OnOpenDir;
    ops.readdir = OnReadDir;
    ops.releasedir = OnReleaseDir;
    ops.statfs = OnStatFs;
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
    if (options.CacheFrames) {
        settings.CacheFrames = options.CacheFrames;
    } else {
        settings.CacheFrames = DefaultCacheFrames;
        settings.CacheBytes = DefaultCacheBytes;
    }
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
    const fuse_lowlevel_ops ops = Operations();
    TMountContext context{tree, {}};
    fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, &context);
    fuse_opt_free_args(&args);
    if (!session) {
        std::cerr << ProgramName << ": the mount options were refused\n";
        return exitFailed;
    }
    int status = exitFailed;
    if (fuse_set_signal_handlers(session) == 0) {
        if (fuse_session_mount(session, mountPoint.c_str()) == 0) {
            if (fuse_daemonize(options.Foreground ? 1 : 0) == 0) {
                // Threads enough for a player's reads of video and sound and the
                // pieces of one large read at once; each holds a request buffer.
                fuse_loop_config* loop = fuse_loop_cfg_create();
                fuse_loop_cfg_set_max_threads(loop, MaxRequestThreads);
                fuse_loop_cfg_set_idle_threads(loop, MaxRequestThreads / 2);
                // A signal ends the loop as planned.
                status = fuse_session_loop_mt(session, loop) >= 0 ? exitOk : exitFailed;
                fuse_loop_cfg_destroy(loop);
            }
            fuse_session_unmount(session);
        } else {
            std::cerr << ProgramName << ": cannot mount at '" << mountPoint << "'\n";
        }
        fuse_remove_signal_handlers(session);
    }
    fuse_session_destroy(session);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    mallopt(M_ARENA_MAX, MallocArenas);
    return RunProgram<EMountUsageError>(ProgramName, [&] {
        return Run(ParseMountCommandLine(std::vector<std::string>(argv + 1, argv + argc)), argv[0]);
    });
}
