/*
 * Lets a command started as root carry on as the user that owns the data directory, and checks
 * that the process can read and write what lies there. The switch changes the groups and user of
 * the whole process for good. The check asks about the effective user, so after a switch it
 * answers for the owner; it walks the tree depth first, and the first path refused becomes the
 * error text.
 */
#include "corvanta/server/cli/data_owner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "corvanta/base/fs.hpp"
#include "corvanta/base/utf8.hpp"
#include "corvanta/store/store.hpp"

namespace corvanta::server {

namespace {

// data/files/ID/snapshot.bin and data/plugins/ID/VERSION/… lie within this many levels.
constexpr int kAccessDepth = 4;
// One budget for the whole walk, not for each folder; once it is spent, the remaining entries pass
// unchecked.
constexpr std::size_t kAccessEntries = 50000;

std::string shown_path(const std::filesystem::path& p) {
    return utf8::lossy(p.native());
}

struct AccessWalk {
    std::filesystem::path data;
    std::size_t left = kAccessEntries;

    Result<void, std::string> refuse(const std::filesystem::path& p, int err) const {
        std::string why = store::owner_hint(p, data, err);
        struct stat st {};
        // The mode is named only when owner_hint has nothing to say and the process owns the path:
        // a folder with st_mode 040500 shows as "0500".
        if (why.empty() && err == EACCES && ::stat(p.c_str(), &st) == 0 && st.st_uid == ::geteuid()) {
            char mode[16];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            why = std::string(" (its mode is ") + mode + ")";
        }
        return Err{"can't read and write " + shown_path(p) + " as " + store::user_name(::geteuid()) + ": " +
                   fs::sys_error(err).text + why};
    }

    // A folder is searched as well as read and written; what it holds is looked at in turn.
    Result<void, std::string> look(const std::filesystem::path& p, bool folder, int depth) {
        if (left == 0) return {};
        --left;
        const int mode = R_OK | W_OK | (folder ? X_OK : 0);
        if (::faccessat(AT_FDCWD, p.c_str(), mode, AT_EACCESS) != 0) return refuse(p, errno);
        // The data directory is depth 0, so files/ID/snapshot.bin is at depth 3; a folder at depth
        // 4 is checked itself but not opened.
        if (!folder || depth >= kAccessDepth) return {};
        DIR* d = ::opendir(p.c_str());
        if (d == nullptr) return refuse(p, errno);
        std::vector<std::pair<std::filesystem::path, bool>> entries;
        while (const dirent* e = ::readdir(d)) {
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            const std::filesystem::path child = p / std::string(name);
            struct stat st {};
            // Only what the server itself keeps there: folders and regular files, never through a link.
            if (::lstat(child.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) entries.emplace_back(child, S_ISDIR(st.st_mode));
            if (entries.size() >= left) break;
        }
        ::closedir(d);
        // Descends only after closedir, so one directory stream is open at a time, however deep
        // the walk is.
        for (const auto& [child, is_folder] : entries)
            CV_CHECK(look(child, is_folder, depth + 1));
        return {};
    }
};

}  // namespace

Result<void, std::string> act_as_data_owner(const std::string& data) {
    if (::geteuid() != 0) return {};
    struct stat st {};
    // Without a directory, or with one owned by root, there is nobody to switch to and the command
    // stays root.
    if (::stat(data.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid == 0) return {};
    const uid_t uid = st.st_uid;
    const gid_t gid = st.st_gid;
    const auto name = store::known_user_name(uid);
    const std::string user = name.value_or(std::to_string(uid));
    const auto refuse = [&](int err) {
        return Err{data + " belongs to " + user +
                   ", and this command, run as root, can't act as that user (" + fs::sys_error(err).text +
                   "): run it as " + user};
    };
    // The groups go first, while this process may still change them.
    if ((name ? ::initgroups(name->c_str(), gid) : ::setgroups(1, &gid)) != 0) return refuse(errno);
    if (::setresgid(gid, gid, gid) != 0) return refuse(errno);
    // Comes last, because giving up root also gives up the right to change groups; setting the
    // saved id too leaves no way back.
    if (::setresuid(uid, uid, uid) != 0) return refuse(errno);
    return {};
}

Result<void, std::string> check_data_access(const std::string& data) {
    struct stat st {};
    if (::stat(data.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT) return {};
        return AccessWalk{data}.refuse(data, err);
    }
    AccessWalk walk{data};
    return walk.look(data, S_ISDIR(st.st_mode), 0);
}

}  // namespace corvanta::server
