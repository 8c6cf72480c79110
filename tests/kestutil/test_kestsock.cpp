#include "platform/kestutil/kestutil.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <string>

using kest::UniqueFd;

TEST(UnixSocket, ListenerAcceptsAClientAndBothEndsTalk)
{
    kt::Sandbox sb;
    std::string path = sb.path("/var/Kestwerk/test.sock");
    std::string why;
    UniqueFd listener(kest::unix_listen(path, 8, &why));
    ASSERT_TRUE(listener) << why;
    UniqueFd client(kest::unix_connect(path, 2));
    ASSERT_TRUE(client);
    UniqueFd server(accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(server);
    ASSERT_EQ(writeBuffer(client.get(), "ping", 4), 4);
    char buf[4];
    ASSERT_EQ(readBuffer(server.get(), buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
}

TEST(UnixSocket, StaleSocketFileIsReplacedButALiveServerIsNot)
{
    kt::Sandbox sb;
    std::string path = sb.path("/var/Kestwerk/test.sock");
    std::string why;
    {
        UniqueFd first(kest::unix_listen(path, 8, &why));
        ASSERT_TRUE(first) << why;
        EXPECT_EQ(kest::unix_listen(path, 8, &why), -1);
        EXPECT_NE(why.find("another server already listens"), std::string::npos) << why;
    } // the first server ends without removing its socket file
    UniqueFd second(kest::unix_listen(path, 8, &why));
    EXPECT_TRUE(second) << why;
}

TEST(UnixSocket, PathsThatCannotBeASocketAreRefused)
{
    kt::Sandbox sb;
    std::string why;
    std::string file = sb.path("/var/Kestwerk/plain");
    kt::write_file(file, "x");
    EXPECT_EQ(kest::unix_listen(file, 8, &why), -1);
    EXPECT_NE(why.find("is not a socket"), std::string::npos) << why;
    EXPECT_EQ(kt::read_file(file), "x");

    std::string long_path = sb.path("/") + std::string(120, 'p');
    EXPECT_EQ(kest::unix_listen(long_path, 8, &why), -1);
    EXPECT_NE(why.find("does not fit"), std::string::npos) << why;
    errno = 0;
    EXPECT_EQ(kest::unix_connect(long_path), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(kest::unix_connect(sb.path("/var/Kestwerk/nobody.sock")), -1);

    EXPECT_EQ(kest::unix_listen(sb.path("/no/such/folder/x.sock"), 8, &why), -1);
    EXPECT_NE(why.find("check that its folder exists"), std::string::npos) << why;
}

TEST(UnixSocket, TimeoutBoundsAReadFromASilentPeer)
{
    kt::Sandbox sb;
    std::string path = sb.path("/var/Kestwerk/test.sock");
    std::string why;
    UniqueFd listener(kest::unix_listen(path, 8, &why));
    ASSERT_TRUE(listener) << why;
    UniqueFd client(kest::unix_connect(path, 1));
    ASSERT_TRUE(client);
    char c;
    EXPECT_LT(readBuffer(client.get(), &c, 1), 0); // returns after about a second
}
