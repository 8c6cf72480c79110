// The dispatcher against the recording fake of libkest: what reaches the driver, byte
// for byte, where the driver stand-in cannot be made to answer as a case needs.

#include "platform/kestutil/kestutil.h"
#include "tests/fakekest/fakekest.h"
#include "tests/support/harness.h"
#include "webhooks/webhooks.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Calls the dispatcher directly, with no connection and no driver process, and scripts what each
// driver call returns. A test first sets the fake's answers, then sends a request through reply,
// and last compares the recorded command codes and records with what it expects. The fake's state
// is global, so it is reset before each test and again wherever a test starts a new case. The
// descriptor handed over is -1, so nothing can be sent out and the final reply is the only result.
class Dispatch : public testing::Test {
  protected:
    kt::Sandbox sb;
    // GUI_NO_PACKET_YET says that no packet has gone out, which makes the final reply number 0.
    GuiPacketPtr running = kest_gui_PackData(GUI_PKT_VER, 0, 0, GUI_NO_PACKET_YET);

    void SetUp() override { fakekest::reset(); }

    GuiPacketPtr reply(uint32_t type, const std::string &text)
    {
        gui_packet req{};
        req.pkt_ver = htonl(1);
        req.type = htonl(type);
        // The request starts zeroed, so a shorter text ends in a NUL. A longer one is cut to the
        // payload size and then has no NUL at all, a form the dispatcher must cope with.
        memcpy(req.udata, text.data(), std::min(text.size(), GUI_UDATA_SIZE));
        return kestSetMessageReply(-1, running.get(), &req);
    }
    static std::string text(const GuiPacketPtr &p)
    {
        // The length is bounded because a payload may be filled to its last byte without a NUL.
        return std::string(reinterpret_cast<const char *>(p->udata),
                           strnlen(reinterpret_cast<const char *>(p->udata), GUI_UDATA_SIZE));
    }
};

TEST_F(Dispatch, ReservingAUserIDWithAnEmptyFieldAsksForIDZero)
{
    KestRegStr answered{};
    answered.uid = 42;
    // The fake answers with ID 42 although 0 is asked for, so the reply shows that the number
    // comes from the driver's answer and not from the request.
    fakekest::answer(1, answered);
    GuiPacketPtr r = reply(RESERVE_UID, "");
    ASSERT_EQ(fakekest::calls().size(), 1u);
    EXPECT_EQ(fakekest::calls()[0].cmd, KEST_CMD_RESERVE_UID);
    EXPECT_EQ(fakekest::request<KestRegStr>(0).uid, 0u);
    EXPECT_EQ(kest::web::packet_type(*r), 57u);
    EXPECT_EQ(text(r), "42");
}

TEST_F(Dispatch, DriverSettingsStopAtTheFirstRefusal)
{
    // The answers are used in order: the purge time is accepted with 1 and the expiry mode refused
    // with 0. Five more fields follow in the request, and none of them may lead to a call.
    fakekest::answer_int(1, 0);
    fakekest::answer_int(0, 0);
    GuiPacketPtr r = reply(SET_DRIVER_OPTS, "120DELIM1DELIM500DELIM5DELIM700DELIM7000DELIM3");
    EXPECT_EQ(kest::web::packet_type(*r), GUI_REPLY_FAILED);
    EXPECT_EQ(fakekest::codes(),
              (std::vector<uint32_t>{KEST_CMD_SET_PURGE_TIME, KEST_CMD_SET_EXPIRY_MODE}));

    fakekest::reset();
    fakekest::set_default({1, std::nullopt});
    // This text splits into four fields: empty, 1, empty and 5. An empty field still makes its
    // call, so four commands are expected.
    r = reply(SET_DRIVER_OPTS, "DELIM1DELIMDELIM5");
    EXPECT_EQ(kest::web::packet_type(*r), 170u);
    EXPECT_EQ(fakekest::codes(),
              (std::vector<uint32_t>{KEST_CMD_SET_PURGE_TIME, KEST_CMD_SET_EXPIRY_MODE,
                                     KEST_CMD_SET_EXPIRY_TIME, KEST_CMD_SET_TOD_GRACE}))
        << "empty fields are present, the three missing ones skipped";
}

TEST_F(Dispatch, ALookupThatFailsAfterTheRegistrationFailsTheRequest)
{
    // The registration goes through (the driver gives the client 10.0.0.9), the lookup of
    // that address that follows fails: the client stays registered and the request
    // reports failure.
    struct Case {
        uint32_t type;
        std::string text, message;
        // The driver calls expected, in order. The count is used as well: four codes mean that a
        // lookup comes before the registration, three that it does not.
        std::vector<uint32_t> codes;
    } cases[] = {
        {REGISTER,
         "02:00:00:00:00:09DELIM1DELIM1DELIMstandard",
         "(kestParseRegisterStr) error getting registration time",
         {KEST_CMD_SET_TZ_OFFSET, KEST_CMD_REGISTER, KEST_CMD_GET_BY_AIP}},
        {SREGISTER,
         "10.0.0.9DELIM02:00:00:00:00:09DELIM1DELIM1DELIMstandard",
         "(kestParseSRegisterStr) error geting registration time",
         {KEST_CMD_GET_BY_AIP, KEST_CMD_SET_TZ_OFFSET, KEST_CMD_REGISTER, KEST_CMD_GET_BY_AIP}},
        {SREGISTER_VLAN_GROUP,
         "10.0.0.9DELIMxDELIM1DELIM1DELIM3DELIMstandard",
         "(kestParseSRegisterVLANGroupStr) error geting registration time",
         {KEST_CMD_SET_TZ_OFFSET, KEST_CMD_REGISTER, KEST_CMD_GET_BY_AIP}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        fakekest::reset();
        // Declared inside the loop so that counting starts afresh for each case. The handler
        // refers to it and to c, so it must not be called once this pass is over.
        int lookups = 0;
        fakekest::set_handler([&](const fakekest::Call &call, std::span<uint8_t> rec) {
            // Calls of another kind succeed at once, because only this kind is taken to carry a
            // KestRegStr in rec.
            if (call.kind != KEST_CALL_REGSTR)
                return 1;
            KestRegStr e{};
            memcpy(&e, rec.data(), sizeof e);
            // Each record comes back with the same address and MAC as in the requests, so the MAC
            // check of SREGISTER passes and the case reaches its last lookup.
            e.assignedIP = kest::ipv4(10, 0, 0, 9);
            mtob("02:00:00:00:00:09", e.mac);
            memcpy(rec.data(), &e, sizeof e);
            // The S-registration's first lookup (the MAC check) is answered; the last fails.
            if (call.cmd == KEST_CMD_GET_BY_AIP &&
                ++lookups == static_cast<int>(c.codes.size() == 4 ? 2 : 1))
                return 0;
            return 1;
        });
        GuiPacketPtr r = reply(c.type, c.text);
        EXPECT_EQ(kest::web::packet_type(*r), GUI_REPLY_FAILED);
        EXPECT_EQ(text(r), "");
        EXPECT_EQ(fakekest::codes(), c.codes);
        // The last call must look up 10.0.0.9. The REGISTER text holds no address, so there it can
        // only come from the driver's answer to the registration.
        EXPECT_EQ(fakekest::request<KestRegStr>(c.codes.size() - 1).assignedIP,
                  kest::ipv4(10, 0, 0, 9));
        EXPECT_TRUE(sb.log_contains(c.message));
    }
}

TEST_F(Dispatch, AReplyTextIsCutAt1023Characters)
{
    fakekest::set_default({1, std::nullopt});
    GuiPacketPtr r = reply(RESERVE_IP, std::string(2000, 'x'));
    ASSERT_TRUE(r);
    EXPECT_LE(text(r).size(), GUI_TEXT_MAX);
}

TEST_F(Dispatch, EveryRequestTypeIsAnsweredByOneFinalReplyWhateverTheDriverSays)
{
    // Each request type meets a driver that refuses, accepts and returns an error. The reply may
    // then be a failure or the type's own success number, but nothing else.
    for (int result : {0, 1, -1}) {
        for (const GuiRequestName &t : GUI_REQUEST_NAMES) {
            SCOPED_TRACE(std::string(t.name) + " driver result " + std::to_string(result));
            fakekest::reset();
            fakekest::set_default({result, std::nullopt});
            GuiPacketPtr r = reply(t.number, "02:00:00:00:00:01DELIM10.0.0.1DELIM4DELIM5");
            ASSERT_TRUE(r);
            EXPECT_EQ(kest::web::packet_more(*r), 0u);
            EXPECT_EQ(kest::web::packet_number(*r), 0u);
            EXPECT_TRUE(kest::web::packet_type(*r) == GUI_REPLY_FAILED ||
                        kest::web::packet_type(*r) == t.success)
                << kest::web::packet_type(*r);
        }
    }
}

} // namespace
