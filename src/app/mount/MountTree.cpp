/*
 * Answers the calls of a read-only file system over the source folder. Resolve turns a path of the
 * view into a node, asking Classify whether a regular file is shown as it is or as a virtual AVI;
 * attributes, listings, links and opens all start from it. Open gives out the address of a THandle
 * as the handle, good until Release or the end of the tree. FLock guards the remembered classes,
 * the shared virtual files and the set of handles, and is not held while files are opened through
 * the readers.
 */
#include "app/mount/MountTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "avi/AVIFileReader.h"
#include "base/Exceptions.h"
#include "base/System.h"
#include "platform/RIFF.h"
#include "platform/vcm/ReferenceFrames.h"
#include "plugin/KOMRI_Manager.h"

namespace {

// Files whose class is remembered; past this the memory starts again.
constexpr size_t MaxClasses = 20000;

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void Trace(const std::string& path, const char* what) { DebugTrace("komri-mount: %s: %s", path.c_str(), what); }

}  // namespace

bool IsReferenceAVI(const std::string& path) {
    // Most files are told apart by their first twelve bytes.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    uint8_t head[12];
    // O_NONBLOCK keeps the open from waiting on a pipe; only a regular file is then read. A file
    // shorter than twelve bytes gives a smaller n and is refused.
    ssize_t n = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? pread(fd, head, sizeof head, 0) : -1;
    close(fd);
    // Bytes 0 to 3 hold the RIFF mark and 8 to 11 the form type; the size between them is not
    // looked at.
    if (n != ssize_t(sizeof head) || GetLE32(head) != ckidRIFF || GetLE32(head + 8) != formtypeAVI) return false;
    try {
        TAVIFileReader reader(path);
        const int32_t video = reader.IndexOf(int32_t(streamtypeVIDEO));
        if (video < 0) return false;
        const std::vector<uint8_t>& format = reader.StreamRecordAt(video).Format;
        if (format.size() < sizeof(BITMAPINFOHEADER)) return false;
        BITMAPINFOHEADER bi;
        std::memcpy(&bi, format.data(), sizeof bi);
        return IsReferenceFourCC(bi.biCompression);
    } catch (...) {
        return false;
    }
}

// One of the two is set: Fd for a file shown as it is, File for a virtual one. Several handles can
// share one File.
struct TMountTree::THandle {
    int Fd = -1;
    std::shared_ptr<TVirtualFile> File;
};

TMountTree::TMountTree(TKMPluginList& list, TMountSettings settings)
    : FList(list), FSettings(std::move(settings)), FCache(FSettings.CacheFrames, FSettings.CacheBytes) {}

// Files still open when the mount ends (a signal ends it under open files)
// stop their workers and close their readers before the readers go.
TMountTree::~TMountTree() {
    for (THandle* h : FHandles) {
        if (h->Fd >= 0) close(h->Fd);
        delete h;
    }
}

TMountTree::TClass TMountTree::Classify(const std::string& sourcePath, const struct stat& st) {
    const TFileIdentity identity = IdentityOf(st);
    {
        std::lock_guard<std::mutex> lock(FLock);
        auto it = FClasses.find(sourcePath);
        if (it != FClasses.end() && it->second.Identity == identity) return it->second;
    }
    // Learnt without the lock: opening a file through the readers takes its time.
    TClass c;
    c.Identity = identity;
    c.Reference = IsReferenceAVI(sourcePath);
    if (c.Reference || FSettings.All) {
        try {
            c.VirtualSize = LayOutInput(DescribeInput(FList, sourcePath)).Size();
            c.Convertible = true;
        } catch (const std::exception& e) {
            // Shown as it is: a reference AVI no reader can lay out is still the user's file.
            if (c.Reference) Trace(sourcePath, e.what());
            c.Reference = false;
        } catch (...) {
            c.Reference = false;
        }
    }
    std::lock_guard<std::mutex> lock(FLock);
    if (FClasses.size() >= MaxClasses) FClasses.clear();
    // Failures are remembered too, so a file no reader opens is not tried again at every listing
    // while its identity stays the same.
    FClasses[sourcePath] = c;
    return c;
}

TMountTree::TNode TMountTree::Resolve(const std::string& path) {
    TNode node;
    node.SourcePath = FSettings.Source + (path == "/" ? "" : path);
    // Tested before lstat, which on the mount point would come back to this same mount. The node
    // stays Missing.
    if (!FSettings.Hidden.empty() && node.SourcePath == FSettings.Hidden) return node;
    if (lstat(node.SourcePath.c_str(), &node.St) == 0) {
        if (S_ISDIR(node.St.st_mode)) {
            node.Kind = TKind::Directory;
        } else if (S_ISLNK(node.St.st_mode)) {
            node.Kind = TKind::Link;
        } else if (S_ISREG(node.St.st_mode)) {
            const TClass c = Classify(node.SourcePath, node.St);
            node.Kind = c.Reference ? TKind::Virtual : TKind::Plain;
            node.VirtualSize = c.VirtualSize;
        }
        // A name that exists ends the search here, even if its kind is not shown, so a real
        // clip.mp4.avi wins over the one --all would make of clip.mp4.
        return node;
    }
    // NAME.avi of --all: the input NAME is a regular file that is not a reference AVI.
    if (!FSettings.All || !EndsWith(path, AllFilesSuffix)) return node;
    const std::string input = node.SourcePath.substr(0, node.SourcePath.size() - std::strlen(AllFilesSuffix));
    struct stat st;
    if (lstat(input.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return node;
    const TClass c = Classify(input, st);
    // A reference AVI already reads uncompressed under its own name and gets no second one.
    if (c.Reference || !c.Convertible) return node;
    node.Kind = TKind::Virtual;
    // Open then works on the input: with the source /v, "/clip.mp4.avi" stands for /v/clip.mp4.
    node.SourcePath = input;
    node.St = st;
    node.VirtualSize = c.VirtualSize;
    return node;
}

void TMountTree::ShowAs(TNode& node, struct stat& st) const {
    st = node.St;
    st.st_mode &= ~mode_t(0222);  // nothing can be written here
    if (node.Kind == TKind::Virtual) {
        // Execute bits go as well: 0755 becomes 0444. Times and owner stay those of the source
        // file.
        st.st_mode = S_IFREG | (node.St.st_mode & 0444);
        st.st_size = static_cast<off_t>(node.VirtualSize);
        // st_blocks counts units of 512 bytes, rounded up: 1000 bytes take (1000 + 511) / 512 = 2.
        st.st_blocks = static_cast<blkcnt_t>((node.VirtualSize + 511) / 512);
        st.st_nlink = 1;
    }
}

int TMountTree::GetAttr(const std::string& path, struct stat& st) {
    TNode node = Resolve(path);
    if (node.Kind == TKind::Missing) return -ENOENT;
    ShowAs(node, st);
    return 0;
}

int TMountTree::ReadDir(const std::string& path, std::vector<std::pair<std::string, struct stat>>& entries) {
    TNode dir = Resolve(path);
    if (dir.Kind == TKind::Missing) return -ENOENT;
    if (dir.Kind != TKind::Directory) return -ENOTDIR;
    DIR* d = opendir(dir.SourcePath.c_str());
    if (!d) return -errno;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
    // All names are read first, since whether a file gets an AVI beside it depends on names that
    // may come later.
    const std::set<std::string> present(names.begin(), names.end());
    const std::string prefix = path == "/" ? "/" : path + "/";
    for (const std::string& name : names) {
        TNode node = Resolve(prefix + name);
        // Leaves out the hidden mount point, sockets and devices, and files gone since readdir.
        if (node.Kind == TKind::Missing) continue;
        struct stat st;
        ShowAs(node, st);
        entries.emplace_back(name, st);
        // Beside each file a reader opens, its uncompressed AVI (unless a file of that name is there).
        if (FSettings.All && node.Kind == TKind::Plain && !present.count(name + AllFilesSuffix)) {
            TNode beside = Resolve(prefix + name + AllFilesSuffix);
            if (beside.Kind != TKind::Virtual) continue;
            ShowAs(beside, st);
            entries.emplace_back(name + AllFilesSuffix, st);
        }
    }
    return 0;
}

int TMountTree::ReadLink(const std::string& path, std::string& target) {
    TNode node = Resolve(path);
    if (node.Kind != TKind::Link) return node.Kind == TKind::Missing ? -ENOENT : -EINVAL;
    // Some file systems report a link's size as 0, hence the 255. readlink writes no closing zero,
    // so n gives the target's length.
    std::vector<char> buffer(size_t(node.St.st_size > 0 ? node.St.st_size : 255) + 1);
    ssize_t n = readlink(node.SourcePath.c_str(), buffer.data(), buffer.size());
    if (n < 0) return -errno;
    target.assign(buffer.data(), size_t(n));
    return 0;
}

int TMountTree::Open(const std::string& path, int flags, uint64_t& handle, bool& isVirtual) {
    if ((flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    TNode node = Resolve(path);
    if (node.Kind == TKind::Missing) return -ENOENT;
    if (node.Kind == TKind::Directory) return -EISDIR;
    isVirtual = node.Kind == TKind::Virtual;
    auto h = std::make_unique<THandle>();
    if (node.Kind != TKind::Virtual) {
        h->Fd = open(node.SourcePath.c_str(), O_RDONLY | O_CLOEXEC);
        if (h->Fd < 0) return -errno;
        std::lock_guard<std::mutex> lock(FLock);
        FHandles.insert(h.get());
        handle = reinterpret_cast<uint64_t>(h.release());
        return 0;
    }
    const TFileIdentity identity = IdentityOf(node.St);
    {
        std::lock_guard<std::mutex> lock(FLock);
        auto it = FOpenFiles.find(node.SourcePath);
        if (it != FOpenFiles.end()) {
            h->File = it->second.lock();
            // The source changed since that virtual file was opened; its earlier openers keep it
            // and this open builds a new one.
            if (h->File && !(h->File->Identity() == identity)) h->File.reset();
        }
    }
    if (!h->File) {
        try {
            // Built without the lock, so two opens at once may each build one; the map keeps the
            // later, and the other lives on through its handle.
            h->File = std::make_shared<TVirtualFile>(FList, node.SourcePath, identity, FCache);
        } catch (const std::exception& e) {
            Trace(node.SourcePath, e.what());
            return -EIO;
        } catch (...) {
            return -EIO;
        }
        std::lock_guard<std::mutex> lock(FLock);
        // The map holds weak pointers, which keep no file open; the dead ones are swept here so
        // that they do not pile up.
        for (auto it = FOpenFiles.begin(); it != FOpenFiles.end();) it = it->second.expired() ? FOpenFiles.erase(it) : ++it;
        FOpenFiles[node.SourcePath] = h->File;
    }
    std::lock_guard<std::mutex> lock(FLock);
    FHandles.insert(h.get());
    handle = reinterpret_cast<uint64_t>(h.release());
    return 0;
}

// The handle is used as a pointer as it stands, so it must come from Open and not have been
// released.
TVirtualFile* TMountTree::VirtualFileOf(uint64_t handle) const { return reinterpret_cast<THandle*>(handle)->File.get(); }

int TMountTree::DescriptorOf(uint64_t handle) const { return reinterpret_cast<THandle*>(handle)->Fd; }

void TMountTree::Release(uint64_t handle) {
    THandle* h = reinterpret_cast<THandle*>(handle);
    {
        std::lock_guard<std::mutex> lock(FLock);
        // Out of the set first, so that the destructor does not free it again. The rest runs
        // without the lock, as the last handle of a virtual file also ends that file.
        FHandles.erase(h);
    }
    if (h->Fd >= 0) close(h->Fd);
    delete h;
}

int TMountTree::StatFs(struct statvfs& st) { return statvfs(FSettings.Source.c_str(), &st) == 0 ? 0 : -errno; }
