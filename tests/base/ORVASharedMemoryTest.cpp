/*
 * Exercises named shared memory through a record that holds the section handle, name, size and
 * current view. A section is created or opened by name, mapped through the record to get a
 * pointer, and later unmapped and closed in that order. The tests check that bytes are shared
 * between processes and between records of one process, and that calls with bad arguments or out
 * of order are refused.
 */
#include "ORVASharedMemory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The process id keeps test runs at the same time apart, and the word passed in keeps the tests of
// one run apart.
std::string uniqueName(const char* what) {
    return std::string("pellamar-test-") + what + "-" + std::to_string(getpid());
}

}  // namespace

TEST(ORVASharedMemory, TwoProcessesSeeTheSameBytes) {
    std::string name = uniqueName("procs");
    ORVASharedMemory record{};
    ASSERT_NE(createORVASharedMemory(name.c_str(), 4096, &record), nullptr);
    char* view = static_cast<char*>(mapORVASharedMemory(&record));
    ASSERT_NE(view, nullptr);
    std::strcpy(view, "eyes open");

    // Ordinary memory is separate after a fork, so only the shared section can carry the child's
    // answer back to the parent.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The other process: open by name, check the parent's bytes, answer in place.
        ORVASharedMemory other{};
        // Opening returns just the handle, so the size that create would have stored is set by
        // hand before mapping.
        other.section = openORVASharedMemory(name.c_str());
        other.size = 4096;
        char* mine = static_cast<char*>(mapORVASharedMemory(&other));
        // A failed expectation in the child would not reach the parent's test result, so the
        // outcome travels as the exit code.
        int code = mine != nullptr && std::strcmp(mine, "eyes open") == 0 ? 0 : 3;
        if (mine != nullptr) std::strcpy(mine + 100, "blink");
        unmapORVASharedMemory(&other);
        closeORVASharedMemory(&other);
        // Ends the child at once, without exit handlers and without going on to the remaining
        // tests.
        _exit(code);
    }
    int status = 0;
    // Waiting first makes sure the child has written its answer before the view is read.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_STREQ(view + 100, "blink");
    EXPECT_EQ(unmapORVASharedMemory(&record), 0);
    EXPECT_EQ(closeORVASharedMemory(&record), 0);
    EXPECT_EQ(openORVASharedMemory(name.c_str()), nullptr);  // gone with its creator's handle
}

TEST(ORVASharedMemory, MapUnmapCloseOrder) {
    std::string name = uniqueName("order");
    ORVASharedMemory record{};
    ORVASectionHandle section = createORVASharedMemory(name.c_str(), 256, &record);
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(record.section, section);
    EXPECT_STREQ(record.name, name.c_str());
    EXPECT_EQ(record.size, 256);
    EXPECT_EQ(record.view, nullptr);

    void* first = mapORVASharedMemory(&record);
    ASSERT_NE(first, nullptr);
    // A second map is refused, so the record keeps the one view that unmap needs.
    EXPECT_EQ(mapORVASharedMemory(&record), nullptr);  // already mapped
    EXPECT_EQ(record.view, first);
    static_cast<char*>(first)[10] = 42;
    EXPECT_EQ(unmapORVASharedMemory(&record), 0);
    EXPECT_EQ(unmapORVASharedMemory(&record), -1);  // no view
    char* again = static_cast<char*>(mapORVASharedMemory(&record));
    ASSERT_NE(again, nullptr);
    // The bytes belong to the section, not the view, so they survive an unmap while the handle
    // stays open.
    EXPECT_EQ(again[10], 42);

    // A second create of the same name attaches to the existing section.
    ORVASharedMemory second{};
    ASSERT_NE(createORVASharedMemory(name.c_str(), 256, &second), nullptr);
    char* secondView = static_cast<char*>(mapORVASharedMemory(&second));
    ASSERT_NE(secondView, nullptr);
    EXPECT_EQ(secondView[10], 42);
    secondView[11] = 7;
    EXPECT_EQ(again[11], 7);
    EXPECT_EQ(unmapORVASharedMemory(&second), 0);
    EXPECT_EQ(closeORVASharedMemory(&second), 0);

    EXPECT_EQ(unmapORVASharedMemory(&record), 0);
    EXPECT_EQ(closeORVASharedMemory(&record), 0);
    EXPECT_EQ(closeORVASharedMemory(&record), -1);  // no section any more
    EXPECT_EQ(mapORVASharedMemory(&record), nullptr);
}

TEST(ORVASharedMemory, RefusedArgumentsLeaveTheRecordUntouched) {
    ORVASharedMemory record{};
    // Marker values that show whether a refused create has written to the record.
    std::strcpy(record.name, "before");
    record.size = 9;
    std::string name = uniqueName("refused");
    std::string tooLong(512, 'n');
    EXPECT_EQ(createORVASharedMemory(name.c_str(), 0, &record), nullptr);
    EXPECT_EQ(createORVASharedMemory(nullptr, 16, &record), nullptr);
    EXPECT_EQ(createORVASharedMemory(tooLong.c_str(), 16, &record), nullptr);
    EXPECT_EQ(createORVASharedMemory(name.c_str(), 16, nullptr), nullptr);
    EXPECT_STREQ(record.name, "before");
    EXPECT_EQ(record.size, 9);
    EXPECT_EQ(record.section, nullptr);
    EXPECT_EQ(openORVASharedMemory(""), nullptr);
    EXPECT_EQ(openORVASharedMemory(nullptr), nullptr);
    // Also shows that the refused creates under this name left no section behind.
    EXPECT_EQ(openORVASharedMemory(name.c_str()), nullptr);  // none exists
    EXPECT_EQ(mapORVASharedMemory(nullptr), nullptr);
    EXPECT_EQ(unmapORVASharedMemory(nullptr), -1);
    EXPECT_EQ(closeORVASharedMemory(nullptr), -1);
}

TEST(ORVASharedMemory, ViewLargerThanTheSectionIsRefused) {
    std::string name = uniqueName("small");
    ORVASharedMemory creator{};
    ASSERT_NE(createORVASharedMemory(name.c_str(), 64, &creator), nullptr);
    ORVASharedMemory opener{};
    opener.section = openORVASharedMemory(name.c_str());
    ASSERT_NE(opener.section, nullptr);
    // Asks for 1048576 bytes of a 64-byte section, which is too much even if the 64 are rounded up
    // to a page.
    opener.size = 1 << 20;
    EXPECT_EQ(mapORVASharedMemory(&opener), nullptr);
    // The failed map left no view, so the handle can be closed without an unmap.
    EXPECT_EQ(closeORVASharedMemory(&opener), 0);
    EXPECT_EQ(closeORVASharedMemory(&creator), 0);
}
