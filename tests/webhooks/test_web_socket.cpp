// The web socket: its set-up and modes, packets and their payloads, reading and sending
// with their waits, the numbering of an answer, and a connection served by the real
// request handling against the real driver stand-in.

#include "webhooks_fixture.h"

#include <grp.h>
#include <sys/stat.h>

#include <functional>
#include <random>

using namespace wht;

namespace {

// ------------------------------------------------------------------ packets

TEST(PackData, HeaderWordsTravelInNetworkOrder)
{
    GuiPacketPtr p = kest_gui_PackData(1, 0x01020304, 1, 0xA0B0C0D0, {});
    ASSERT_TRUE(p);
    unsigned char bytes[GUI_PACKET_SIZE];
    memcpy(bytes, p.get(), sizeof bytes);
    // The words are version, type, more and packet number, each with its highest byte first.
    // 0x01020304 therefore travels as 1, 2, 3, 4 on any host.
    const unsigned char want[16] = {0, 0, 0, 1, 1, 2, 3, 4, 0, 0, 0, 1, 0xA0, 0xB0, 0xC0, 0xD0};
    EXPECT_EQ(memcmp(bytes, want, 16), 0);
    EXPECT_EQ(kest::web::packet_type(*p), 0x01020304u);
    EXPECT_EQ(kest::web::packet_number(*p), 0xA0B0C0D0u);
    // With no payload given, the 1024 bytes after the 16-byte header must be zero and not whatever
    // was in memory.
    for (size_t i = 16; i < GUI_PACKET_SIZE; ++i)
        ASSERT_EQ(bytes[i], 0) << i;
}

TEST(PackData, PayloadIsCopiedByTypeAndNothingBeyondIt)
{
    std::vector<unsigned char> ones(1024, 0x11);
    std::string longText(2000, 'a');
    // The length is given because the string would otherwise end at the NUL inside it. As a text
    // payload only "abc" is copied.
    std::string withNul("abc\0def", 7);
    // The type decides how the payload is treated. Types 313 and 314 take 176 bytes and 316 takes
    // 328, NULs included, while the other types here are texts that end at the first NUL or after
    // 1023 characters.
    struct Case {
        const char *what;
        uint32_t type;
        std::vector<unsigned char> payload;
        size_t copied;   // bytes of the payload that land in udata
        bool terminated; // a NUL follows them
    } cases[] = {
        {"web-hooks entry", 313, ones, 176, false},
        {"resolved entry", 314, ones, 176, false},
        {"raw entry", 316, ones, 328, false},
        {"short raw entry is padded", 316, std::vector<unsigned char>(10, 0x11), 10, false},
        {"text cut at 1023", 110, {longText.begin(), longText.end()}, 1023, true},
        {"text up to its NUL", 110, {withNul.begin(), withNul.end()}, 3, true},
        {"failure reply is a text", GUI_REPLY_FAILED, ones, 1023, true},
        {"absent payload", 200, {}, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        GuiPacketPtr p = kest_gui_PackData(1, c.type, 0, 0, c.payload);
        ASSERT_TRUE(p);
        // An empty vector may have a null data pointer, which memcmp must not be given even for a
        // length of 0.
        if (c.copied) {
            EXPECT_EQ(memcmp(p->udata, c.payload.data(), c.copied), 0);
        }
        for (size_t i = c.copied; i < GUI_UDATA_SIZE; ++i)
            ASSERT_EQ(p->udata[i], 0) << "byte " << i;
        if (c.terminated) {
            // For the longest text this is byte 1023, the last of the payload, which is kept for
            // the NUL.
            EXPECT_EQ(p->udata[std::min(c.copied, GUI_TEXT_MAX)], 0);
        }
    }
}

TEST(PackData, UnpackTakesExactlyOnePacket)
{
    std::vector<unsigned char> bytes(GUI_PACKET_SIZE, 7);
    gui_packet p{};
    EXPECT_EQ(kest_gui_UnpackPacket(bytes, &p), 1);
    EXPECT_EQ(p.udata[1023], 7);
    // One byte less than 1040 is refused with 0, so a cut-off packet is never unpacked in part.
    bytes.pop_back();
    EXPECT_EQ(kest_gui_UnpackPacket(bytes, &p), 0);
}

// ------------------------------------------------------------ reading, sending

class SocketPair : public testing::Test {
  protected:
    kt::Sandbox sb;
    int ours = -1, peer = -1;

    void SetUp() override
    {
        // The setting stays in the environment of the whole process, so later tests see it too.
        setenv("KEST_TIME_SCALE", "30", 1);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ours = sv[0];
        peer = sv[1];
        // Only our end is non-blocking. On a blocking socket a send to a full buffer would hang in
        // the kernel and never come to the write wait that the tests check.
        fcntl(ours, F_SETFL, fcntl(ours, F_GETFL) | O_NONBLOCK);
    }
    void TearDown() override
    {
        close(ours);
        // A test that closes the peer itself sets it to -1, so that the number is not closed a
        // second time after something else may have taken it.
        if (peer >= 0)
            close(peer);
    }
    int read_packet_here(char *buf)
    {
        // The buffer must have room for GUI_PACKET_SIZE + 1 bytes, since the reader puts a NUL
        // after the packet.
        return kest_gui_read_with_timeout(ours, 90, buf, static_cast<int>(GUI_PACKET_SIZE));
    }
};

TEST_F(SocketPair, ReadRefusesANegativeDescriptor)
{
    char buf[8];
    // Cleared first, so that the EBADF checked below can only come from this call.
    errno = 0;
    EXPECT_EQ(kest_gui_read_with_timeout(-1, 1, buf, 4), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(SocketPair, ReadTimesOutWithZeroWhenNothingArrives)
{
    char buf[GUI_PACKET_SIZE + 1];
    // A wait that passes with no byte read gives 0, which callers tell apart from GUI_READ_END.
    // The connection is still usable afterwards.
    EXPECT_EQ(kest_gui_read_with_timeout(ours, 1, buf, static_cast<int>(GUI_PACKET_SIZE)), 0);
}

TEST_F(SocketPair, ReadTakesAWholePacketAndTerminatesIt)
{
    std::string bytes(GUI_PACKET_SIZE, 'x');
    ASSERT_TRUE(send_all(peer, bytes.data(), bytes.size()));
    char buf[GUI_PACKET_SIZE + 1];
    // Filled with z so that the NUL found behind the packet must have been written by the read.
    memset(buf, 'z', sizeof buf);
    ASSERT_EQ(read_packet_here(buf), static_cast<int>(GUI_PACKET_SIZE));
    EXPECT_EQ(std::string(buf, GUI_PACKET_SIZE), bytes);
    EXPECT_EQ(buf[GUI_PACKET_SIZE], '\0');
}

// A descriptor that is no socket is read through the wait as a socket is.
TEST(PacketRead, APipeIsReadAsASocketIs)
{
    setenv("KEST_TIME_SCALE", "30", 1);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string bytes(GUI_PACKET_SIZE, 'q');
    // One packet fits into the pipe's buffer, so this write does not block although nobody reads
    // yet.
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    char buf[GUI_PACKET_SIZE + 1];
    EXPECT_EQ(kest_gui_read_with_timeout(fds[0], 90, buf, static_cast<int>(GUI_PACKET_SIZE)),
              static_cast<int>(GUI_PACKET_SIZE));
    EXPECT_EQ(std::string(buf, GUI_PACKET_SIZE), bytes);
    // The pipe is empty but its write end is still open, so this is a timeout. Once that end is
    // closed, the same read reports the end of the stream.
    EXPECT_EQ(kest_gui_read_with_timeout(fds[0], 1, buf, static_cast<int>(GUI_PACKET_SIZE)), 0);
    close(fds[1]);
    EXPECT_EQ(kest_gui_read_with_timeout(fds[0], 1, buf, static_cast<int>(GUI_PACKET_SIZE)),
              GUI_READ_END);
    close(fds[0]);
}

TEST_F(SocketPair, ReadPutsAPacketTogetherFromPiecesWithAPause)
{
    std::string bytes(GUI_PACKET_SIZE, 'p');
    // The 500 bytes read before the pause have to be kept while the reader waits for the other
    // 540. The thread uses bytes, so it is joined before that string goes away.
    std::thread writer([&] {
        send_all(peer, bytes.data(), 500);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        send_all(peer, bytes.data() + 500, bytes.size() - 500);
    });
    char buf[GUI_PACKET_SIZE + 1];
    EXPECT_EQ(read_packet_here(buf), static_cast<int>(GUI_PACKET_SIZE));
    writer.join();
}

TEST_F(SocketPair, HalfAPacketThenSilenceFailsAndDropsTheConnection)
{
    std::string half(GUI_PACKET_SIZE / 2, 'h');
    ASSERT_TRUE(send_all(peer, half.data(), half.size()));
    char buf[GUI_PACKET_SIZE + 1];
    // Silence before a packet gives 0, but silence after part of one gives GUI_READ_END, because
    // the reader no longer knows where the next packet would begin.
    EXPECT_EQ(read_packet_here(buf), GUI_READ_END);
    EXPECT_TRUE(sb.log_contains("packet cut off after 520 of 1040 bytes"));
    // The rest of that packet would be read as the start of the next: the peer is cut off.
    char c;
    // A read of 0 means end of file: the reader shut the connection down itself, although our
    // descriptor is still open.
    EXPECT_EQ(read(peer, &c, 1), 0);
    EXPECT_EQ(read_packet_here(buf), GUI_READ_END);
}

TEST_F(SocketPair, ReadFailsWhenThePeerClosesMidPacket)
{
    std::string part(100, 'c');
    ASSERT_TRUE(send_all(peer, part.data(), part.size()));
    close(peer);
    // Marks the descriptor as closed for TearDown.
    peer = -1;
    char buf[GUI_PACKET_SIZE + 1];
    EXPECT_EQ(read_packet_here(buf), GUI_READ_END);
}

// The end of the stream is final and tells itself apart from a wait that passed: the
// connection child ends at once instead of backing off.
TEST_F(SocketPair, APeerThatClosedIsTheEndOfTheStream)
{
    close(peer);
    peer = -1;
    char buf[GUI_PACKET_SIZE + 1];
    EXPECT_EQ(read_packet_here(buf), GUI_READ_END);
}

TEST_F(SocketPair, SendToAPeerThatNeverReadsGivesUpAfterTheWriteWait)
{
    GuiPacketPtr p = kest_gui_PackText(170, 0, 0, "x");
    int sent = 0;
    // The peer reads nothing, so the sends succeed until the socket buffer is full. The limit of
    // 100000, over 100 MB of packets, only keeps the loop from running for ever.
    while (sent < 100000 && kest_gui_SendPacketToClient(p.get(), ours) == 1)
        ++sent;
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, 100000);
    EXPECT_TRUE(
        sb.log_contains("kest_gui_SendPacketToClient(): Socket was not writable within 3 seconds"));
    EXPECT_TRUE(sb.log_contains("(kest_gui_SendPacketToClient) send() error on socket"));
    EXPECT_TRUE(sb.log_contains("FATAL SEND ERROR"));
    // Whatever the peer reads is whole packets.
    std::string all;
    char chunk[65536];
    for (;;) {
        pollfd pf{peer, POLLIN, 0};
        // Nothing more for 200 ms counts as the end of what was sent.
        if (poll(&pf, 1, 200) <= 0)
            break;
        ssize_t n = read(peer, chunk, sizeof chunk);
        if (n <= 0)
            break;
        all.append(chunk, static_cast<size_t>(n));
    }
    EXPECT_EQ(all.size() % GUI_PACKET_SIZE, 0u);
    // The peer must find exactly the packets reported as sent, with no bytes of the one that was
    // given up.
    EXPECT_EQ(all.size() / GUI_PACKET_SIZE, static_cast<size_t>(sent));
}

TEST_F(SocketPair, SendToAPeerThatWentAwayFailsWithoutEndingTheProcess)
{
    close(peer);
    peer = -1;
    GuiPacketPtr p = kest_gui_PackText(170, 0, 0, "x");
    // Writing to a closed peer raises SIGPIPE, which ends a process by default. That the call
    // returns 0 at all shows that the signal is held off.
    EXPECT_EQ(kest_gui_SendPacketToClient(p.get(), ours), 0);
    EXPECT_TRUE(sb.log_contains("FATAL SEND ERROR"));
}

TEST_F(SocketPair, AnAnswerOfThreeDataPacketsIsNumberedZeroToThree)
{
    GuiPacketPtr running = kest_gui_PackData(GUI_PKT_VER, 0, 0, GUI_NO_PACKET_YET);
    for (const char *t : {"first", "second", "third"})
        ASSERT_EQ(kest_gui_SendDataPacket(ours, running.get(), GUI_HEALTH_DATA,
                                          {reinterpret_cast<const unsigned char *>(t), strlen(t)}),
                  1);
    // Type 15 is no known request, so the dispatcher sends nothing of its own and only builds a
    // failure reply. It takes its number from the running record, which three data packets have
    // moved to 2, and so becomes 3.
    gui_packet req = request(15);
    // The dispatcher returns the final reply without sending it. That is left to the caller, after
    // the data packets.
    GuiPacketPtr final = kestSetMessageReply(ours, running.get(), &req);
    ASSERT_TRUE(final);
    ASSERT_EQ(kest_gui_SendPacketToClient(final.get(), ours), 1);
    std::vector<gui_packet> got = answer(peer);
    ASSERT_EQ(got.size(), 4u);
    const char *texts[] = {"first", "second", "third"};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(kest::web::packet_type(got[i]), GUI_HEALTH_DATA);
        EXPECT_EQ(kest::web::packet_more(got[i]), 1u);
        EXPECT_EQ(kest::web::packet_number(got[i]), i);
        EXPECT_EQ(text(got[i]), texts[i]);
    }
    EXPECT_EQ(kest::web::packet_more(got[3]), 0u);
    EXPECT_EQ(kest::web::packet_number(got[3]), 3u);
}

// A report builds each packet in the running record itself: a shorter text after a longer
// one goes out with zeros after it, and a packet that could not be sent leaves the
// record numbered after the last one that was.
TEST_F(SocketPair, APacketBuiltInTheRunningRecordIsSentWholeOrLeavesTheNumbering)
{
    GuiPacketPtr running = kest_gui_PackData(GUI_PKT_VER, 0, 0, GUI_NO_PACKET_YET);
    auto fill = [&](const std::string &t) {
        memcpy(running->udata, t.data(), t.size());
        // The running record is passed both as the state that holds the numbering and as the
        // payload, so the send has to work when the two are the same memory.
        return kest_gui_SendFilledDataPacket(ours, running.get(), GUI_DRIVER_DATA, running.get(),
                                             t.size());
    };
    ASSERT_EQ(fill(std::string(700, 'L')), 1);
    // Without clearing, the 695 letters left over from the first text would follow "short" to the
    // client.
    ASSERT_EQ(fill("short"), 1);
    gui_packet got[2];
    for (gui_packet &p : got)
        ASSERT_TRUE(read_packet(peer, &p, 5000));
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(kest::web::packet_version(got[i]), GUI_PKT_VER);
        EXPECT_EQ(kest::web::packet_type(got[i]), GUI_DRIVER_DATA);
        EXPECT_EQ(kest::web::packet_more(got[i]), 1u);
        EXPECT_EQ(kest::web::packet_number(got[i]), i);
    }
    EXPECT_EQ(text(got[0]), std::string(700, 'L'));
    // The string is built with the full payload length, so that the zeros after the text are
    // compared too.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(got[1].udata), GUI_UDATA_SIZE),
              "short" + std::string(GUI_UDATA_SIZE - 5, '\0'));
    EXPECT_EQ(memcmp(running.get(), &got[1], GUI_PACKET_SIZE), 0)
        << "the running record is the packet sent";

    close(peer);
    peer = -1;
    EXPECT_EQ(fill("lost"), 0);
    // Packets 0 and 1 went out and the third failed, so the record stays at 1 and the next number
    // to use is still 2. A gap would break the numbering that the client counts on.
    EXPECT_EQ(kest::web::packet_number(*running), 1u);
    EXPECT_EQ(kest::web::packet_type(*running), GUI_DRIVER_DATA);
    EXPECT_EQ(kest_gui_NextPacketNumber(running.get()), 2u);
    EXPECT_TRUE(sb.log_contains("FATAL SEND ERROR"));
}

TEST_F(SocketPair, AWrongVersionIsNotAnsweredAndTheConnectionStays)
{
    gui_packet req = request(15, "", 2);
    char buf[GUI_PACKET_SIZE + 1];
    memcpy(buf, &req, GUI_PACKET_SIZE);
    // The packet is handed over as already read from the socket. 0 means that it was passed over
    // without an answer, while the version 1 packet below gives 1 and a reply.
    EXPECT_EQ(kest_gui_MonitorSocket(ours, 0, buf, nullptr), 0);
    gui_packet p;
    EXPECT_FALSE(read_packet(peer, &p, 200));
    req = request(15);
    memcpy(buf, &req, GUI_PACKET_SIZE);
    EXPECT_EQ(kest_gui_MonitorSocket(ours, 0, buf, nullptr), 1);
    ASSERT_TRUE(read_packet(peer, &p));
    EXPECT_EQ(kest::web::packet_type(p), GUI_REPLY_FAILED);
}

// ------------------------------------------------------------ socket set-up

class SocketSetup : public testing::Test {
  protected:
    // Declared before path and therefore built first, so that the sandbox exists when the socket's
    // path is worked out.
    kt::Sandbox sb;
    std::string path = kest::path(GUI_SOCKET_PATH);
};

TEST_F(SocketSetup, WithoutAGroupEveryLocalUserMayConnect)
{
    // A mask of 022 would turn 0766 into 0744 if the mode were left to the file's creation, so the
    // mode checked below proves that the mask does not cut it.
    mode_t before = umask(022);
    int fd = -1;
    ASSERT_EQ(gui_setup_domain_socket(&fd), 0);
    kest::UniqueFd owner(fd);
    // umask returns the mask in force while it puts the old one back, so this line both checks and
    // restores.
    EXPECT_EQ(umask(before), 022) << "the process's creation mask is left as it was";
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0766u);
    kest::UniqueFd client(kest::unix_connect(path));
    EXPECT_TRUE(client);
}

TEST_F(SocketSetup, WithAGroupOnlyThatGroupMayConnect)
{
    // The test's own group is used because a process without privileges can give a file only to a
    // group it belongs to.
    struct group *g = getgrgid(getegid());
    ASSERT_NE(g, nullptr);
    // Copied because getgrgid returns storage that a later group lookup may overwrite.
    std::string name = g->gr_name;
    int fd = -1;
    ASSERT_EQ(gui_setup_domain_socket(&fd, name.c_str()), 0);
    kest::UniqueFd owner(fd);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, getegid());
}

TEST_F(SocketSetup, AnUnknownGroupIsRefused)
{
    int fd = -1;
    EXPECT_EQ(gui_setup_domain_socket(&fd, "no-such-group-kest"), -1);
    // A failed set-up leaves the caller's descriptor as it was, so there is nothing to close.
    EXPECT_EQ(fd, -1);
    EXPECT_TRUE(sb.log_contains("group no-such-group-kest of the web socket is unknown"));
    EXPECT_TRUE(
        sb.log_contains("(setup_domain_socket) can't bind to /var/Kestwerk/unix_web_socket"));
}

TEST_F(SocketSetup, AStaleSocketFileIsReplacedButNotOneSomebodyAnswersOn)
{
    int first = -1;
    ASSERT_EQ(gui_setup_domain_socket(&first), 0);
    close(first); // the socket file stays, nobody answers on it
    int second = -1;
    // A socket file alone does not count as a running daemon. As nobody answers on it, it is
    // replaced and the set-up succeeds.
    EXPECT_EQ(gui_setup_domain_socket(&second), 0);
    kest::UniqueFd owner(second);
    EXPECT_TRUE(kest::UniqueFd(kest::unix_connect(path)));

    int third = -1;
    EXPECT_EQ(gui_setup_domain_socket(&third), -1) << "another daemon answers on the socket";
    // A refusal is not enough: the path must still lead to the second socket, which it would not
    // if the file had been removed before the check.
    EXPECT_TRUE(kest::UniqueFd(kest::unix_connect(path)))
        << "the running daemon's socket was taken over";
}

// The socket's path is the daemon's own: whatever else is there goes, with a warning that
// names it, and the socket takes its place. A link goes, never what it points to.
TEST_F(SocketSetup, AnyOtherFileAtThePathIsRemovedWithAWarning)
{
    const std::string target = sb.path("/tmp/linked-file");
    struct Case {
        const char *what;
        // Puts the file in place for its case. An ASSERT inside it returns only from this
        // function, not from the test.
        std::function<void()> make;
    } cases[] = {
        {"regular file", [&] { kt::write_file(path, "not a socket"); }},
        {"symbolic link",
         [&] {
             kt::write_file(target, "kept");
             ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
         }},
        {"FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
        {"empty folder", [&] { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        int fd = -1;
        ASSERT_EQ(gui_setup_domain_socket(&fd), 0);
        kest::UniqueFd owner(fd);
        struct stat st {};
        // lstat does not follow links, so a symbolic link left at the path would be seen as one.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_TRUE(kest::UniqueFd(kest::unix_connect(path)));
        EXPECT_TRUE(sb.log_contains(std::string("warning (setup_domain_socket) removed the ") +
                                    c.what + " at " + path));
        owner.reset();
        // Closing a socket leaves its file behind, so it is removed to give the next case an empty
        // path.
        unlink(path.c_str());
    }
    // Checked after the loop: the link was removed, while the file it pointed to still has its
    // content.
    EXPECT_EQ(kt::read_file(target), "kept");
}

TEST_F(SocketSetup, AFolderWithFilesAtThePathIsRefusedAndKept)
{
    // Only an empty folder may be removed. This one gets a file, so the set-up has to give up and
    // leave both in place.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    kt::write_file(path + "/note", "keep me");
    int fd = -1;
    EXPECT_EQ(gui_setup_domain_socket(&fd), -1);
    EXPECT_EQ(kt::read_file(path + "/note"), "keep me");
    EXPECT_TRUE(sb.log_contains("cannot remove the folder at " + path));
}

// ------------------------------------------------- a connection, a real driver

using ServedRequests = DriverFixture;

TEST_F(ServedRequests, VersionTwoIsUnansweredThenVersionOneIsAnswered)
{
    ServedConnection c;
    gui_packet v2 = request(GET_MAX_USERS, "", 2);
    ASSERT_TRUE(send_all(c.fd, &v2, sizeof v2));
    gui_packet p;
    EXPECT_FALSE(read_packet(c.fd, &p, 300));
    Reply r = ask(c.fd, GET_MAX_USERS);
    EXPECT_EQ(r.type, 270);
    EXPECT_EQ(r.text, "0");
    EXPECT_EQ(r.more, 0u);
    // The unanswered packet takes no number, so the first answer on the connection is still number
    // 0.
    EXPECT_EQ(r.packetnum, 0u);
}

TEST_F(ServedRequests, ATextOfAllTheBytesWithoutNulIsRead1024CharactersLong)
{
    ServedConnection c;
    // The purge time's digits end in the very last byte of the payload.
    std::string text = std::string(GUI_UDATA_SIZE - 3, '0') + "123";
    ASSERT_EQ(text.size(), GUI_UDATA_SIZE);
    Reply set = ask(c.fd, SET_DRIVER_OPTS, text);
    EXPECT_EQ(set.type, 170);
    Reply get = ask(c.fd, GET_DRIVER_OPTS);
    EXPECT_NE(get.text.find("PURGE=123DELIM"), std::string::npos) << get.text;
}

TEST_F(ServedRequests, HalfAPacketWithAShortPauseIsAnswered)
{
    ServedConnection c;
    gui_packet req = request(GET_MAX_USERS);
    const char *bytes = reinterpret_cast<const char *>(&req);
    ASSERT_TRUE(send_all(c.fd, bytes, 520));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(send_all(c.fd, bytes + 520, GUI_PACKET_SIZE - 520));
    std::vector<gui_packet> got = answer(c.fd);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(kest::web::packet_type(got[0]), 270u);
}

TEST_F(ServedRequests, HalfAPacketThenALongPauseIsLostAndTheConnectionEnds)
{
    ServedConnection c;
    gui_packet req = request(GET_MAX_USERS);
    ASSERT_TRUE(send_all(c.fd, &req, 520));
    gui_packet p;
    EXPECT_FALSE(read_packet(c.fd, &p, 8000)) << "no answer, only the end of the connection";
    // read_packet is false for a timeout as well, so the end of the connection is checked on its
    // own.
    EXPECT_TRUE(c.ended());
    EXPECT_TRUE(
        sb.log_contains("(kest_gui_read_with_timeout) packet cut off after 520 of 1040 bytes"));
}

TEST_F(ServedRequests, UnknownTypesAreLoggedAndAnsweredWithAnEmptyFailure)
{
    ServedConnection c;
    for (uint32_t type : {0u, 15u, 21u, 2000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(type);
        Reply r = ask(c.fd, type, "00:11:22:33:44:55");
        EXPECT_EQ(r.type, -1);
        EXPECT_EQ(r.text, "");
        EXPECT_EQ(r.packetnum, 0u);
        for (unsigned char b : r.packet.udata)
            ASSERT_EQ(b, 0);
        // The number is logged as a signed int, so 0xFFFFFFFF appears as -1.
        std::string line =
            "(kestSetMessageReply) Unknown Command " + std::to_string(static_cast<int>(type));
        int count = 0;
        for (const std::string &l : sb.log_lines())
            count += l.size() >= line.size() &&
                     l.compare(l.size() - line.size(), line.size(), line) == 0;
        EXPECT_EQ(count, 1) << line;
    }
}

TEST_F(ServedRequests, AClientThatClosesMidPacketEndsOnlyItsOwnConnection)
{
    ServedSocket server;
    kest::UniqueFd a(kest::unix_connect(server.path));
    ASSERT_TRUE(a);
    gui_packet req = request(GET_MAX_USERS);
    // Only 300 of the 1040 bytes are sent before the close. The server has to drop this client and
    // go on accepting others.
    ASSERT_TRUE(send_all(a.get(), &req, 300));
    a.reset();
    kest::UniqueFd b(kest::unix_connect(server.path));
    ASSERT_TRUE(b);
    EXPECT_EQ(ask(b.get(), GET_MAX_USERS).type, 270);
    EXPECT_EQ(ask(b.get(), GET_NUM_USERS).type, 280);
}

TEST_F(ServedRequests, AClientThatNeverReadsIsDroppedWhileOthersAreServed)
{
    ServedSocket server;
    kest::UniqueFd greedy(kest::unix_connect(server.path));
    ASSERT_TRUE(greedy);
    // The thread sends requests and never reads, so the answers pile up until the server can no
    // longer write to this client.
    std::thread flood([fd = greedy.get()] {
        gui_packet req = request(GET_MAX_USERS);
        for (int i = 0; i < 5000; ++i)
            if (!send_all(fd, &req, sizeof req))
                return;
    });
    EXPECT_TRUE(
        wait_log(sb, "Socket was not writable within 3 seconds", std::chrono::milliseconds(20000)));
    kest::UniqueFd other(kest::unix_connect(server.path));
    ASSERT_TRUE(other);
    EXPECT_EQ(ask(other.get(), GET_MAX_USERS).type, 270);
    // The thread may be stuck in a send, so the connection is shut down before the join. The send
    // then fails and the thread returns.
    shutdown(greedy.get(), SHUT_RDWR);
    flood.join();
}

TEST_F(ServedRequests, PacketsOfAnyBytesAreEachAnsweredOnceOrNotAtAll)
{
    unsigned seed = static_cast<unsigned>(std::random_device{}());
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The seed differs on each run and is printed, so that a failing run can be repeated with the
    // same packets.
    printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    ServedConnection c;
    for (int i = 0; i < 300; ++i) {
        gui_packet req{};
        unsigned char *bytes = reinterpret_cast<unsigned char *>(&req);
        for (size_t k = 0; k < sizeof req; ++k)
            bytes[k] = static_cast<unsigned char>(rng());
        bool answered = rng() % 4 != 0;
        // About one packet in four gets a wrong version. Setting bit 2 in the random number makes
        // sure that it can never be 1.
        req.pkt_ver = htonl(answered ? 1 : static_cast<uint32_t>(rng()) | 2);
        // Two thirds of the types come from the table of known requests, so that most packets get
        // past the type check and their random payload reaches a hook.
        uint32_t type = rng() % 3 ? GUI_REQUEST_NAMES[rng() % std::size(GUI_REQUEST_NAMES)].number
                                  : static_cast<uint32_t>(rng());
        req.type = htonl(type);
        if (rng() % 2)
            req.udata[rng() % GUI_UDATA_SIZE] = 0;
        ASSERT_TRUE(send_all(c.fd, &req, sizeof req));
        // No wait for silence here: a stray answer would be read as part of the next answer.
        if (!answered)
            continue;
        std::vector<gui_packet> got = answer(c.fd);
        ASSERT_FALSE(got.empty()) << "type " << type;
        const gui_packet &last = got.back();
        ASSERT_EQ(kest::web::packet_more(last), 0u) << "type " << type;
        // Numbers start at 0 for each request, so the final packet of an answer of n packets is
        // numbered n - 1.
        EXPECT_EQ(kest::web::packet_number(last), got.size() - 1) << "type " << type;
        const GuiRequestName *known = kest::web::request_by_number(type);
        uint32_t reply = kest::web::packet_type(last);
        EXPECT_TRUE(reply == GUI_REPLY_FAILED || (known && reply == known->success))
            << "type " << type << " reply " << reply;
    }
    // After all of this the same connection must still answer an ordinary request.
    EXPECT_EQ(ask(c.fd, GET_MAX_USERS).type, 270);
}

} // namespace
