// The read-only view komri-mount serves: the folder SOURCE, in which every
// reference AVI reads as the uncompressed AVI komri-convert --uncompressed
// writes of it, and (with --all) every other file a reader opens also has an
// uncompressed AVI beside it under its name with ".avi" added. Other files
// are as they are. Paths of the view start with "/".
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/mount/VirtualFile.h"

class TKMPluginList;

// The name of an input's uncompressed AVI beside it with --all.
inline constexpr const char* AllFilesSuffix = ".avi";

struct TMountSettings {
    std::string Source;  // absolute, without a trailing "/"
    std::string Hidden;  // a path inside Source not shown (the mount point), or ""
    bool All = false;
    size_t CacheFrames = 16;
    size_t CacheBytes = 0;  // 0: only the frame count bounds the cache
};

class TMountTree {
public:
    TMountTree(TKMPluginList& list, TMountSettings settings);
    ~TMountTree();
    TMountTree(const TMountTree&) = delete;
    TMountTree& operator=(const TMountTree&) = delete;

    // Each answers 0 (or a byte count) or a negative errno.
    int GetAttr(const std::string& path, struct stat& st);
    int ReadDir(const std::string& path, std::vector<std::pair<std::string, struct stat>>& entries);
    int ReadLink(const std::string& path, std::string& target);
    int Open(const std::string& path, int flags, uint64_t& handle, bool& isVirtual);
    // What an open file's reads are answered from: its virtual file, or else
    // (null) the descriptor of the file shown as it is.
    TVirtualFile* VirtualFileOf(uint64_t handle) const;
    int DescriptorOf(uint64_t handle) const;
    void Release(uint64_t handle);
    int StatFs(struct statvfs& st);

private:
    enum class TKind { Missing, Directory, Link, Plain, Virtual };
    struct TNode {
        TKind Kind = TKind::Missing;
        std::string SourcePath;  // the file it shows, or the input of a virtual file
        struct stat St {};
        uint64_t VirtualSize = 0;
    };
    // What is known of a regular file of the source.
    struct TClass {
        TFileIdentity Identity;
        bool Reference = false;     // a reference AVI: shown as its uncompressed AVI
        bool Convertible = false;   // a virtual AVI can be made of it
        uint64_t VirtualSize = 0;
    };
    struct THandle;

    TNode Resolve(const std::string& path);
    TClass Classify(const std::string& sourcePath, const struct stat& st);
    void ShowAs(TNode& node, struct stat& st) const;

    TKMPluginList& FList;
    const TMountSettings FSettings;
    TFrameCache FCache;
    std::mutex FLock;
    std::map<std::string, TClass> FClasses;
    std::map<std::string, std::weak_ptr<TVirtualFile>> FOpenFiles;
    std::set<THandle*> FHandles;  // still open: closed with the tree at the latest
};

// Whether a file is a reference AVI: its first video stream holds reference frames.
bool IsReferenceAVI(const std::string& path);
