/*
 * Exercises the mapping of fixed paths into the directory named by NAS_ROOT, and back out of it.
 * The variable belongs to the whole process, so each test sets what it needs and unsets it at the
 * end, leaving nothing behind for later tests.
 */
#include "nas/root.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

struct RootCase {
    const char* root;  // nullptr: unset
    const char* fixed;
    const char* expected;
};

TEST(NasRoot, ResolvesFixedPathsUnderTheRoot) {
    const RootCase cases[] = {
        {nullptr, "/etc/nas.conf", "/etc/nas.conf"},
        {"", "/etc/nas.conf", "/etc/nas.conf"},
        {"/tmp/nasA", "/etc/nas.conf", "/tmp/nasA/etc/nas.conf"},
        {"/tmp/nasA/", "/var/run/derev.pid", "/tmp/nasA/var/run/derev.pid"},
        {"/tmp/nasA", "relative/file", "relative/file"},
        // Resolving twice does no harm; a mere prefix of the root's name is not the root.
        {"/tmp/nasA", "/tmp/nasA/etc/nas.conf", "/tmp/nasA/etc/nas.conf"},
        {"/tmp/nasA", "/tmp/nasAB/etc", "/tmp/nasA/tmp/nasAB/etc"},
    };
    for (const RootCase& c : cases) {
        // Unset and empty are separate cases, though both leave the path unchanged.
        if (c.root == nullptr)
            unsetenv("NAS_ROOT");
        else
            setenv("NAS_ROOT", c.root, 1);
        EXPECT_EQ(Nas_Path(c.fixed), c.expected) << (c.root ? c.root : "(unset)") << " " << c.fixed;
    }
    unsetenv("NAS_ROOT");
}

TEST(NasRoot, UnrootsPathsUnderTheRootOnly) {
    setenv("NAS_ROOT", "/tmp/nasA/", 1);
    EXPECT_EQ(Nas_Unroot("/tmp/nasA/volume1/a"), "/volume1/a");
    // The root itself becomes "/", not an empty string.
    EXPECT_EQ(Nas_Unroot("/tmp/nasA"), "/");
    EXPECT_EQ(Nas_Unroot("/tmp/nasAB/x"), "/tmp/nasAB/x");
    unsetenv("NAS_ROOT");
    EXPECT_EQ(Nas_Unroot("/volume1/a"), "/volume1/a");
}

TEST(NasRoot, RefusesWhatDoesNotFit) {
    setenv("NAS_ROOT", "/tmp/nasA", 1);
    // The result needs 22 characters and a terminator, so 8 bytes must give -75 instead of a
    // shortened path.
    char small[8];
    EXPECT_EQ(Nas_Resolve_Path("/etc/nas.conf", small, sizeof small), -75);
    char big[64];
    EXPECT_EQ(Nas_Resolve_Path("/etc/nas.conf", big, sizeof big), 0);
    EXPECT_STREQ(big, "/tmp/nasA/etc/nas.conf");
    EXPECT_EQ(Nas_Resolve_Path(nullptr, big, sizeof big), -22);
    unsetenv("NAS_ROOT");
}

}  // namespace
