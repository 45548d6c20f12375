/*
 * Exercises the session's descriptor bookkeeping with real files, folders and sockets, checking
 * both return values and what ends up on disk. Checkouts fill a cache of FILE_CACHE_SIZE slots
 * keyed by torrent, file index and kind, and later lookups find the descriptor by the same key.
 * The fixture gives each test a fresh session and folder, and closes the session before the folder
 * is deleted. Whether an existing file may be written depends on the mark it carries, so tests
 * prepare files either with the torrent's mark or without one. The cached clock, the umask, the
 * open file limit and the message queue belong to the whole process, so tests that change them put
 * them back.
 */
#include "libcorvex/fdlimit.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libcorvex/log.h"
#include "libcorvex/session.h"
#include "libcorvex/utils.h"

namespace fs = std::filesystem;

namespace {

// The directory iterator holds a descriptor of its own while it counts, so the result is higher
// than what the test has open. The extra is the same at each call, so compare two counts and don't
// rely on one alone.
int openDescriptorCount() {
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

const char kMark[] = "0123456789abcdef0123456789abcdef01234567";

// Writes a file as the torrent of kMark would have made it.
void writeOwnFile(const std::string& path, const std::string& data) {
    writeFile(path, data);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A fatal assertion in a helper returns from the helper only; the calling test carries on.
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(cx_fileSetMark(fd, kMark));
    close(fd);
}

// Each test gets an empty folder under /tmp and a zeroed session that allows two peers.
// Descriptors returned by the checkout helpers belong to the cache, so tests don't close them.
class FileCache : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name into its argument, so this has to be an array and not a
        // string literal.
        char templ[] = "/tmp/fdlimit-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(templ));
        dir_ = templ;
        session_.peerLimit = 2;
    }
    void TearDown() override {
        // Runs after skipped tests too, so closing must also work on a session that never opened
        // anything.
        cx_fdClose(&session_);
        EXPECT_EQ(nullptr, session_.fdInfo);
        fs::remove_all(dir_);
    }
    std::string name(int n) const { return "file" + std::to_string(n); }
    std::string path(int n) const { return dir_ + "/" + name(n); }
    // File n is index n of torrent 1 and is named "file" plus n, so the same number serves for
    // checkout, cached, use and path. The kMark passed here is what lets a later writable checkout
    // reopen a file that an earlier one created.
    int checkout(int n, bool writable, uint64_t size = 0,
                 cx_preallocation_mode mode = CX_PREALLOCATE_NONE) {
        return cx_fdFileCheckout(&session_, 1, static_cast<uint32_t>(n), CX_FD_INDEX_FILE,
                                 dir_.c_str(), name(n).c_str(), writable, mode, size, kMark);
    }
    // Checks out subpath below the test folder for torrent 7.
    int checkoutBelow(const std::string& subpath, uint32_t i, bool writable) {
        // Torrent 7 keeps these slots apart from those of checkout and cached, which use torrent
        // 1. Callers pass a new index for each attempt, so that a slot from an earlier attempt
        // cannot answer.
        return cx_fdFileCheckout(&session_, 7, i, CX_FD_INDEX_FILE, dir_.c_str(), subpath.c_str(),
                                 writable, CX_PREALLOCATE_NONE, 0, kMark);
    }
    // Whether the file is cached, without counting as a use of it.
    bool cached(int n) {
        time_t mtime;
        return cx_fdFileGetCachedMTime(&session_, 1, static_cast<uint32_t>(n), CX_FD_INDEX_FILE,
                                       &mtime);
    }
    // A lookup that counts as a use, so it makes the file the most recently used. It asks for no
    // write access, so a read-only slot would do as well.
    void use(int n) {
        ASSERT_GE(
            cx_fdFileGetCached(&session_, 1, static_cast<uint32_t>(n), CX_FD_INDEX_FILE, false), 0);
    }

    std::string dir_;
    cx_session session_{};
};

TEST_F(FileCache, TheThirtyThirdFileEvictsTheLeastRecentlyUsed) {
    // All within one second of the cached clock: the order of use still decides.
    for (int i = 0; i < FILE_CACHE_SIZE; ++i)
        ASSERT_GE(checkout(i, true), 0);
    // The cache is full here. Evicting one file and opening another must leave this count
    // unchanged; a higher one would mean the evicted descriptor leaked.
    const int descriptors = openDescriptorCount();
    use(0);  // file 1 is now the oldest
    ASSERT_GE(checkout(FILE_CACHE_SIZE, true), 0);
    EXPECT_TRUE(cached(0));
    EXPECT_FALSE(cached(1));
    EXPECT_TRUE(cached(2));
    EXPECT_TRUE(cached(FILE_CACHE_SIZE));
    EXPECT_EQ(descriptors, openDescriptorCount());

    // The cached clock orders files used in different seconds.
    cx_timeUpdate(1000);
    ASSERT_GE(checkout(1, true), 0);  // evicts file 2
    EXPECT_FALSE(cached(2));
    cx_timeUpdate(999);
    ASSERT_GE(checkout(2, true), 0);  // used "earlier" than anything at 1000 but after 0
    cx_timeUpdate(1001);
    // File 3 already went when file 2 came back, being the oldest left from clock 0. This checkout
    // takes the next of those, file 4, because file 2 is stamped 999 and so is newer than they
    // are.
    ASSERT_GE(checkout(40, true), 0);
    EXPECT_FALSE(cached(3));
    EXPECT_TRUE(cached(2));
    // The clock is not part of the session, so later tests in the same process would see the
    // changed value.
    cx_timeUpdate(0);
}

TEST_F(FileCache, WritableCheckoutReopensAReadOnlySlot) {
    writeOwnFile(path(0), "abc");
    const int ro = checkout(0, false, 3);
    ASSERT_GE(ro, 0);
    // Asking for write access must miss a read-only slot, otherwise the caller would get a
    // descriptor whose writes fail, as the next line shows.
    EXPECT_EQ(-1, cx_fdFileGetCached(&session_, 1, 0, CX_FD_INDEX_FILE, true));
    EXPECT_EQ(-1, write(ro, "x", 1));

    // The file carries the torrent's mark, so opening it for writing is allowed. From here on use
    // rw only, since the slot no longer serves ro.
    const int rw = checkout(0, true, 3);
    ASSERT_GE(rw, 0);
    EXPECT_EQ(rw, cx_fdFileGetCached(&session_, 1, 0, CX_FD_INDEX_FILE, true));
    // One byte at offset 1 turns "abc" into "aXc", which also shows that reopening did not
    // truncate the file.
    ASSERT_EQ(1, cx_pwrite(rw, "X", 1, 1));
    EXPECT_EQ("aXc", contents(path(0)));
    // A read-only request is served by the writable descriptor.
    EXPECT_EQ(rw, checkout(0, false, 3));
}

TEST_F(FileCache, ReadOnlyThenWritableKeepsEveryOtherSlot) {
    // File 5 is first opened read-only, so it must exist beforehand, and it needs the mark for the
    // writable checkout later.
    writeOwnFile(path(5), "");
    for (int i = 0; i < FILE_CACHE_SIZE; ++i)
        ASSERT_GE(checkout(i, i != 5), 0);
    // The upgrade must reuse file 5's own slot. Treating it as a new file would evict the least
    // recently used one, file 0, and the loop below would notice.
    ASSERT_GE(checkout(5, true), 0);
    for (int i = 0; i < FILE_CACHE_SIZE; ++i)
        EXPECT_TRUE(cached(i)) << i;
}

// A failure after the file was opened (here the truncation of a longer file, which a read-only
// descriptor cannot do) closes it and leaves the slot closed; the slot's old file is not
// served from it afterwards.
TEST_F(FileCache, FailureAfterOpeningLeavesTheSlotClosed) {
    for (int i = 0; i < FILE_CACHE_SIZE; ++i)
        ASSERT_GE(checkout(i, true, 4), 0);
    const int descriptors = openDescriptorCount();
    // A folder can be opened for reading, so the refusal comes only after a descriptor exists,
    // which is the path this test needs.
    fs::create_directory(path(99));  // opens, but is no regular file

    errno = 0;
    EXPECT_EQ(-1, checkout(99, false, 4));  // evicts file 0, then refuses the folder
    EXPECT_EQ(EISDIR, errno);
    EXPECT_FALSE(cached(99));
    EXPECT_FALSE(cached(0));
    // One fewer than before: file 0 was closed to free the slot, and the folder's descriptor was
    // closed on failure.
    EXPECT_EQ(descriptors - 1, openDescriptorCount());

    // File 0 has to be opened anew. Writing through the result and reading the file by path shows
    // that the descriptor really belongs to file 0.
    const int fd = checkout(0, true, 4);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(4, cx_pwrite(fd, "AAAA", 4, 0));
    EXPECT_EQ("AAAA", contents(path(0)));
}

TEST_F(FileCache, SizesOfNewAndExistingFiles) {
    struct stat sb;
    // Sparse: the length at once, but no space taken before data is written.
    ASSERT_GE(checkout(0, true, 1 << 20, CX_PREALLOCATE_SPARSE), 0);
    ASSERT_EQ(0, stat(path(0).c_str(), &sb));
    EXPECT_EQ(1 << 20, sb.st_size);
    EXPECT_EQ(0, sb.st_blocks);

    ASSERT_GE(checkout(1, true, 100000, CX_PREALLOCATE_FULL), 0);
    ASSERT_EQ(0, stat(path(1).c_str(), &sb));
    EXPECT_EQ(100000, sb.st_size);
    // st_blocks counts units of 512 bytes, so 100000 bytes need at least 196 of them.
    EXPECT_GE(sb.st_blocks * 512, 100000);

    // Without preallocation the requested size of 1000 is not applied, and the file starts empty.
    ASSERT_GE(checkout(2, true, 1000, CX_PREALLOCATE_NONE), 0);
    ASSERT_EQ(0, stat(path(2).c_str(), &sb));
    EXPECT_EQ(0, sb.st_size);

    // A file the torrent made earlier is never cut or grown, whatever its size.
    writeOwnFile(path(3), std::string(5000, 'z'));
    // The existing 5000 bytes exceed the requested 1000, so this covers cutting; file 4, with 5
    // bytes, covers growing.
    ASSERT_GE(checkout(3, true, 1000, CX_PREALLOCATE_SPARSE), 0);
    EXPECT_EQ(std::string(5000, 'z'), contents(path(3)));
    writeOwnFile(path(4), "short");
    ASSERT_GE(checkout(4, true, 1000, CX_PREALLOCATE_FULL), 0);
    EXPECT_EQ("short", contents(path(4)));

    // A file that was there and that the torrent did not make is read, never written.
    for (int n : {5, 6}) {
        // Written without the mark, unlike files 3 and 4. One is longer and one shorter than the
        // requested 1000 bytes, so neither size makes a difference to the refusal.
        writeFile(path(n), n == 5 ? std::string(5000, 'z') : "short");
        errno = 0;
        EXPECT_EQ(-1, checkout(n, true, 1000, CX_PREALLOCATE_FULL));
        EXPECT_EQ(EEXIST, errno);
        EXPECT_GE(checkout(n, false, 1000), 0);
        EXPECT_EQ(n == 5 ? std::string(5000, 'z') : "short", contents(path(n)));
    }
}

TEST_F(FileCache, CreatedFoldersAndFilesBelongToTheAdminUserAndCarryTheMark) {
    // With the umask cleared, the mode bits on disk are exactly those requested at creation. It is
    // restored right after the checkout because it applies to the whole process.
    const mode_t oldMask = umask(0);
    const std::string file = dir_ + "/a/b/c/data.bin";
    const int fd = checkoutBelow("a/b/c/data.bin", 0, true);
    umask(oldMask);
    ASSERT_GE(fd, 0);
    for (const std::string& p : {dir_ + "/a", dir_ + "/a/b", dir_ + "/a/b/c", file}) {
        SCOPED_TRACE(p);
        struct stat sb;
        ASSERT_EQ(0, stat(p.c_str(), &sb));
        EXPECT_EQ(0777u, sb.st_mode & 07777);
        // Changing the owner needs root, so ownership is checked only then.
        if (geteuid() == 0) {
            EXPECT_EQ(static_cast<uid_t>(ID_USER_ADMIN), sb.st_uid);
            EXPECT_EQ(static_cast<gid_t>(ID_GROUP_USERS), sb.st_gid);
        }
    }
    // Close-on-exec keeps the descriptor out of programs the process starts.
    EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(cx_fileHasMark(fd, kMark));
    EXPECT_FALSE(cx_fileHasMark(fd, "another torrent"));
    // A file in the way of a folder fails the checkout.
    writeFile(dir_ + "/plain", "x");
    errno = 0;
    EXPECT_EQ(-1, checkoutBelow("plain/sub/f", 1, true));
    EXPECT_EQ(ENOTDIR, errno);
}

// What was there before the torrent keeps its owner and gets no mark: the folder the data goes
// in, folders on the way and files; such a file is read, never written.
TEST_F(FileCache, WhatWasThereKeepsItsOwnerAndGetsNoMark) {
    if (geteuid() != 0)
        GTEST_SKIP() << "changing owners needs root";
    fs::create_directories(dir_ + "/old/sub");
    writeFile(dir_ + "/old/sub/kept", "kept");
    // Owner 1234 stands for somebody other than the admin user, so a stray change of owner would
    // show. The list includes the data folder itself, not only what lies below it.
    for (const std::string& p : {dir_, dir_ + "/old", dir_ + "/old/sub", dir_ + "/old/sub/kept"})
        ASSERT_EQ(0, lchown(p.c_str(), 1234, 1234));
    errno = 0;
    EXPECT_EQ(-1, checkoutBelow("old/sub/kept", 0, true));  // not this torrent's to write
    EXPECT_EQ(EEXIST, errno);
    // A new file in an old folder is allowed; creating it must not change the owner of the folders
    // it passes through.
    ASSERT_GE(checkoutBelow("old/sub/new", 1, true), 0);
    ASSERT_GE(checkoutBelow("old/sub/kept", 2, false), 0);
    for (const std::string& p : {dir_, dir_ + "/old", dir_ + "/old/sub", dir_ + "/old/sub/kept"}) {
        struct stat sb;
        ASSERT_EQ(0, lstat(p.c_str(), &sb));
        EXPECT_EQ(1234u, sb.st_uid) << p;
    }
    const int kept = cx_openBelow(dir_.c_str(), "old/sub/kept", O_RDONLY, nullptr);
    ASSERT_GE(kept, 0);
    EXPECT_FALSE(cx_fileHasMark(kept, kMark));
    close(kept);
    EXPECT_EQ("kept", contents(dir_ + "/old/sub/kept"));
}

// A link where a folder or the file of a torrent should be: the checkout fails, nothing is
// created, written, cut or given away through it, whatever the link points at.
TEST_F(FileCache, LinksBelowTheDataFolderAreNeverFollowed) {
    // A sibling of the test folder, so TearDown does not remove it; the test does so at its end.
    const std::string outside = dir_ + "-outside";
    fs::create_directories(outside + "/folder");
    writeFile(outside + "/victim", "precious");
    writeFile(outside + "/folder/victim", "precious");
    struct stat before;
    ASSERT_EQ(0, stat((outside + "/victim").c_str(), &before));
    fs::create_directories(dir_ + "/real");
    fs::create_directory_symlink(outside + "/folder", dir_ + "/linkdir");
    fs::create_directory_symlink(outside + "/folder", dir_ + "/real/linkdir");
    fs::create_symlink(outside + "/victim", dir_ + "/linkfile");
    fs::create_symlink(outside + "/victim", dir_ + "/real/linkfile");
    // Creating a file through a dangling link would make its target, so the absence of
    // "nothing-yet" is checked later.
    fs::create_symlink(outside + "/nothing-yet", dir_ + "/dangling");
    // A relative link to another link, so that resolving just one step would still lead outside.
    fs::create_symlink("linkdir", dir_ + "/chain");
    struct Case {
        const char* subpath;
        int error;
    };
    // Two kinds of refusal: ELOOP where the walk meets a link, and EINVAL where the path itself is
    // malformed, being empty or absolute or having an empty, "." or ".." part. "real/../linkfile"
    // gives EINVAL although it ends at a link, so the form of the path decides first.
    const Case cases[] = {
        {"linkdir/victim", ELOOP},     {"linkdir/new", ELOOP},
        {"linkdir/deeper/new", ELOOP}, {"real/linkdir/victim", ELOOP},
        {"linkfile", ELOOP},           {"real/linkfile", ELOOP},
        {"dangling", ELOOP},           {"chain/victim", ELOOP},
        {"../fdlimit-escape", EINVAL}, {"real/../linkfile", EINVAL},
        {"./real/x", EINVAL},          {"real//x", EINVAL},
        {"/etc/passwd", EINVAL},       {"", EINVAL},
    };
    uint32_t index = 0;
    for (const Case& c : cases) {
        for (bool writable : {true, false}) {
            SCOPED_TRACE(std::string(c.subpath) + (writable ? " for writing" : " for reading"));
            errno = 0;
            EXPECT_EQ(-1, checkoutBelow(c.subpath, index++, writable));
            EXPECT_EQ(c.error, errno);
            struct stat sb;
            // Looking up a file's status must refuse the same paths, or it would reveal files
            // outside the data folder.
            EXPECT_FALSE(cx_statBelow(dir_.c_str(), c.subpath, &sb));
        }
    }
    EXPECT_EQ("precious", contents(outside + "/victim"));
    EXPECT_EQ("precious", contents(outside + "/folder/victim"));
    EXPECT_FALSE(fs::exists(outside + "/nothing-yet"));
    EXPECT_FALSE(fs::exists(outside + "/folder/new"));
    EXPECT_FALSE(fs::exists(outside + "/folder/deeper"));
    EXPECT_EQ(std::vector<std::string>({"folder", "victim"}), [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(outside))
            names.push_back(e.path().filename());
        // Directory iteration has no defined order, so the names are sorted before the comparison.
        std::sort(names.begin(), names.end());
        return names;
    }());
    struct stat after;
    ASSERT_EQ(0, stat((outside + "/victim").c_str(), &after));
    // Created files are given to the admin user, so an unchanged owner and mode show that this did
    // not reach the victim through a link.
    EXPECT_EQ(before.st_uid, after.st_uid);
    EXPECT_EQ(before.st_mode, after.st_mode);
    // A FIFO where the file should be is refused without hanging.
    ASSERT_EQ(0, mkfifo((dir_ + "/real/fifo").c_str(), 0600));
    errno = 0;
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
    // plain open would hang the test.
    EXPECT_EQ(-1, checkoutBelow("real/fifo", 99, false));
    EXPECT_EQ(EINVAL, errno);
    fs::remove_all(outside);
}

TEST_F(FileCache, KindsTorrentsAndClosing) {
    const int file = checkout(0, true);
    // Same torrent and index as the file above, but another kind, so it must get a slot of its
    // own.
    const int tmp = cx_fdFileCheckout(&session_, 1, 0, CX_FD_INDEX_PIECE, dir_.c_str(), "piece",
                                      true, CX_PREALLOCATE_NONE, 0, nullptr);
    ASSERT_GE(file, 0);
    ASSERT_GE(tmp, 0);
    EXPECT_NE(file, tmp);
    EXPECT_EQ(tmp, cx_fdFileGetCached(&session_, 1, 0, CX_FD_INDEX_PIECE, true));
    const int other = cx_fdFileCheckout(&session_, 2, 0, CX_FD_INDEX_FILE, dir_.c_str(),
                                        name(20).c_str(), true, CX_PREALLOCATE_NONE, 0, nullptr);
    ASSERT_GE(other, 0);

    time_t mtime = 0;
    EXPECT_TRUE(cx_fdFileGetCachedMTime(&session_, 1, 0, CX_FD_INDEX_FILE, &mtime));
    EXPECT_GT(mtime, 0);
    EXPECT_FALSE(cx_fdFileGetCachedMTime(&session_, 1, 5, CX_FD_INDEX_FILE, &mtime));

    cx_fdFileClose(&session_, 1, 0, CX_FD_INDEX_PIECE);
    EXPECT_EQ(-1, cx_fdFileGetCached(&session_, 1, 0, CX_FD_INDEX_PIECE, false));
    EXPECT_TRUE(cached(0));
    // Closes what torrent 1 still has open; the slot of torrent 2 has to survive with the same
    // descriptor.
    cx_fdTorrentClose(&session_, 1);
    EXPECT_FALSE(cached(0));
    EXPECT_EQ(other, cx_fdFileGetCached(&session_, 2, 0, CX_FD_INDEX_FILE, true));
}

TEST_F(FileCache, OpenFileLimitIsBroughtTo1024) {
    rlimit limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    // The soft limit cannot be set above the hard one, so the test needs room for 2048.
    if (limit.rlim_max < 2048)
        GTEST_SKIP() << "hard limit too low to raise the soft limit";
    const rlimit saved = limit;
    limit.rlim_cur = 2048;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
    cx_setMessageQueuing(true);
    // Drops messages queued earlier, so that the search below sees only those from this test.
    cx_freeMessageList(cx_getQueuedMessages());
    const cx_msg_level level = cx_getMessageLevel();
    cx_setMessageLevel(CX_MSG_INF);
    // The session is new, and its first checkout is what adjusts the limit and logs the change.
    ASSERT_GE(checkout(0, true), 0);
    cx_setMessageLevel(level);
    cx_msg_list* messages = cx_getQueuedMessages();
    cx_setMessageQueuing(false);
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    EXPECT_EQ(1024u, limit.rlim_cur);
    bool logged = false;
    for (const cx_msg_list* m = messages; m != nullptr; m = m->next)
        logged |= std::string(m->message) == "Changed open file limit from 2048 to 1024";
    cx_freeMessageList(messages);
    EXPECT_TRUE(logged);
    setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(FileCache, PeerSocketsStopAtTheLimit) {
    const int a = cx_fdSocketCreate(&session_, AF_INET, SOCK_STREAM);
    const int b = cx_fdSocketCreate(&session_, AF_INET6, SOCK_STREAM);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(2, cx_fdGetPeerCount(&session_));
    const int descriptors = openDescriptorCount();
    // The fixture's limit of two is used up by one IPv4 and one IPv6 socket, which count together.
    // The refused call must not leave a descriptor behind.
    EXPECT_EQ(-1, cx_fdSocketCreate(&session_, AF_INET, SOCK_STREAM));
    EXPECT_EQ(descriptors, openDescriptorCount());

    // An incoming connection at the limit is accepted and closed at once.
    cx_address loopback{};
    ASSERT_TRUE(cx_address_from_string(&loopback, "127.0.0.1"));
    const int listener = cx_netBindTCP(&loopback, 0, true);
    ASSERT_GE(listener, 0);
    sockaddr_in sin{};
    socklen_t len = sizeof(sin);
    // The listener was bound to port 0, so the system chose a free port; this finds out which one
    // to connect to.
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &len));
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&sin), len));
    pollfd p = {listener, POLLIN, 0};
    // Waits until the connection is pending, so that the accept below fails because of the limit
    // and not for want of a client.
    ASSERT_EQ(1, poll(&p, 1, 5000));
    cx_address peer{};
    cx_port port = 0;
    EXPECT_EQ(-1, cx_fdSocketAccept(&session_, listener, &peer, &port));
    EXPECT_EQ(2, cx_fdGetPeerCount(&session_));
    char byte;
    p = {client, POLLIN, 0};
    // Had the connection stayed in the listener's queue, nothing would arrive and this would time
    // out. Readiness followed by a read of 0 bytes means that the far end closed it.
    ASSERT_EQ(1, poll(&p, 1, 5000));
    EXPECT_EQ(0, read(client, &byte, 1));  // closed by the far end

    cx_fdSocketClose(&session_, a);
    EXPECT_EQ(1, cx_fdGetPeerCount(&session_));
    cx_fdSocketClose(&session_, b);
    // Closing -1 must leave the count alone: it goes from 2 to 1 to 0 and stays there.
    cx_fdSocketClose(&session_, -1);
    EXPECT_EQ(0, cx_fdGetPeerCount(&session_));
    // The client and the listener were not created through the session, so they never counted as
    // peers and are closed directly.
    close(client);
    cx_netCloseSocket(listener);
}

// These functions take no session, so the test works without the fixture and removes its own
// folder.
TEST(FileDescriptors, ThinFunctions) {
    char templ[] = "/tmp/fdlimit-thin-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(templ));
    const std::string file = std::string(templ) + "/f";
    const int w = cx_open_file_for_writing(file.c_str());
    ASSERT_GE(w, 0);
    EXPECT_NE(0, fcntl(w, F_GETFD) & FD_CLOEXEC);
    // Three bytes at offset 2 of a new file give a length of 5, with the two skipped bytes reading
    // as zero.
    EXPECT_EQ(3, cx_pwrite(w, "xyz", 3, 2));
    EXPECT_EQ(0, cx_fsync(w));
    cx_close_file(w);
    const int r = cx_open_file_for_scanning(file.c_str());
    ASSERT_GE(r, 0);
    EXPECT_EQ(0, cx_prefetch(r, 0, 5));
    char buf[5];
    EXPECT_EQ(5, cx_pread(r, buf, 5, 0));
    // The explicit length is needed because the expected data starts with zero bytes, which would
    // otherwise end the string at once.
    EXPECT_EQ(std::string("\0\0xyz", 5), std::string(buf, 5));
    cx_close_file(r);
    EXPECT_EQ(-1, cx_open_file_for_scanning((file + ".missing").c_str()));
    EXPECT_EQ(ENOENT, errno);
    const std::string link = std::string(templ) + "/link";
    fs::create_symlink(file, link);
    // The link points to an existing regular file, so ELOOP can come only from refusing the link
    // itself.
    EXPECT_EQ(-1, cx_open_file_for_scanning(link.c_str()));
    EXPECT_EQ(ELOOP, errno);
    EXPECT_EQ(-1, cx_open_file_for_writing(link.c_str()));
    EXPECT_EQ(ELOOP, errno);
    fs::remove_all(templ);
}

}  // namespace
