/*
 * Checks strnparse, which splits a text in place at a delimiter word into a fixed number of slots,
 * and the pair readBuffer and writeBuffer, which move an exact count of bytes or return a negative
 * number. Where null slots are expected, the slots first hold a non-null junk pointer, so one that
 * was never written cannot pass as null.
 */
#include "platform/kestutil/kestutil.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

TEST(Split, MissingFieldsAreNullAndTheTextReadsAsItsFirstField)
{
    char text[] = "AADELIMBB";
    char *f[3] = {reinterpret_cast<char *>(1), reinterpret_cast<char *>(1),
                  reinterpret_cast<char *>(1)};
    strnparse(text, "DELIM", f, 3);
    EXPECT_STREQ(f[0], "AA");
    EXPECT_STREQ(f[1], "BB");
    EXPECT_EQ(f[2], nullptr);
    EXPECT_STREQ(text, "AA");
}

TEST(Split, FieldTable)
{
    // The last slot takes the rest unsplit: with two slots, ADELIMBDELIMC gives A and BDELIMC. A
    // delimiter at the end opens an empty field, but the incomplete ADELI does not split.
    struct Case {
        const char *text;
        int n;
        std::vector<const char *> want;
    } cases[] = {
        {"", 2, {"", nullptr}},
        {"A", 1, {"A"}},
        {"ADELIMBDELIMC", 2, {"A", "BDELIMC"}},
        {"DELIMDELIM", 3, {"", "", ""}},
        {"ADELIM", 3, {"A", "", nullptr}},
        {"ADELI", 2, {"ADELI", nullptr}},
        {"1DELIM2DELIM3DELIM4DELIM5DELIM6DELIM7DELIM8DELIM9DELIM10DELIM11DELIM12DELIM13DELIM14",
         14,
         {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string buf = c.text;
        std::vector<char *> f(static_cast<size_t>(c.n), reinterpret_cast<char *>(1));
        strnparse(buf.data(), "DELIM", f.data(), c.n);
        for (int i = 0; i < c.n; ++i) {
            if (c.want[static_cast<size_t>(i)] == nullptr)
                EXPECT_EQ(f[static_cast<size_t>(i)], nullptr) << i;
            else
                EXPECT_STREQ(f[static_cast<size_t>(i)], c.want[static_cast<size_t>(i)]) << i;
        }
    }
}

TEST(Split, NullTextGivesAllNullSlots)
{
    char *f[2] = {reinterpret_cast<char *>(1), reinterpret_cast<char *>(1)};
    strnparse(nullptr, "DELIM", f, 2);
    EXPECT_EQ(f[0], nullptr);
    EXPECT_EQ(f[1], nullptr);
}

TEST(Buffers, ExactReadsAndWritesAcrossPartialTransfers)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string data(300000, 'x');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    // The writer needs its own process: 300000 bytes can fill the socket's buffer, and a write
    // with nobody reading would then block for good.
    pid_t pid = fork();
    if (pid == 0) {
        close(sv[0]);
        _exit(writeBuffer(sv[1], data.data(), static_cast<int>(data.size())) ==
                      static_cast<int>(data.size())
                  ? 0
                  : 1);
    }
    // The parent's copy of the writing end must go, or the last read would wait forever instead of
    // seeing the end of the stream.
    close(sv[1]);
    std::string got(data.size(), '\0');
    EXPECT_EQ(readBuffer(sv[0], got.data(), static_cast<int>(got.size())),
              static_cast<int>(data.size()));
    EXPECT_EQ(got, data);
    char more;
    EXPECT_LT(readBuffer(sv[0], &more, 1), 0); // the writer closed: a short read is a failure
    close(sv[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
}

TEST(Buffers, WritingToAClosedPeerFailsInsteadOfEndingTheProcess)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    char buf[16] = {};
    // A plain write to a closed peer raises SIGPIPE, whose default action ends the process before
    // a result could be checked.
    EXPECT_LT(writeBuffer(sv[0], buf, sizeof buf), 0);
    close(sv[0]);
    EXPECT_LT(readBuffer(-1, buf, 1), 0);
}
