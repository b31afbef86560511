// Wake-on-LAN frames sent out of one end of a veth pair and captured on the other, byte for byte;
// the refusals (all-zero address, missing interface).
#include <gtest/gtest.h>

#include <linux/if_ether.h>
#include <poll.h>

#include <ruzovivirevo/ifctl.h>
#include <ruzovivirevo/lan.h>
#include <ulkcsock.h>

#include "ethframes.h"
#include "ruztest.h"

namespace {

using namespace ethframes;

// Every frame arriving on ifname, read with a raw packet socket.
class Listener {
public:
    explicit Listener(const char *ifname) {
        fd_ = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(ETH_P_ALL);
        sll.sll_ifindex = ifindex(ifname);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&sll), sizeof sll), 0);
    }
    ~Listener() { close(fd_); }
    // The next frame within ms milliseconds, or nothing.
    Bytes next(int ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return {};
        Bytes b(2048);
        const ssize_t n = recv(fd_, b.data(), b.size(), 0);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }

private:
    int fd_ = -1;
};

class Wol : public ::testing::Test {
protected:
    void SetUp() override { make_veth("wl0", "wl1"); }
    void TearDown() override { del_veth("wl0"); }
};

TEST_F(Wol, MagicFrameArrivesByteForByte) {
    Listener l("wl1");
    Bytes src(6);
    ASSERT_EQ(if_get_hwaddr("wl0", src.data()), 0);
    // The source is the sending end's address as the kernel reports it.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", src[0], src[1], src[2], src[3], src[4], src[5]);
    EXPECT_EQ(ruztest::ip_json("link show dev wl0")[0].value("address", ""), text);
    for (const Bytes &mac : {Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                             Bytes{0, 0, 0, 0, 0, 1}}) {
        SCOPED_TRACE(::testing::PrintToString(mac));
        ASSERT_EQ(send_wake_on_lan("wl0", mac.data()), 0);
        Bytes want;
        const auto add = [&want](const Bytes &b) {
            for (uint8_t x : b) want.push_back(x);
        };
        add(Bytes(6, 0xff));
        add(src);
        add({0x08, 0x42});
        add(Bytes(6, 0xff));
        for (int i = 0; i < 16; ++i) add(mac);
        ASSERT_EQ(want.size(), 116u);
        EXPECT_EQ(l.next(5000), want);
        EXPECT_TRUE(l.next(50).empty());  // sent once
    }
}

TEST_F(Wol, RefusedWithoutSending) {
    Listener l("wl1");
    const uint8_t zero[6] = {};
    const uint8_t mac[6] = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
    ruztest::LogCapture log;
    EXPECT_EQ(send_wake_on_lan("wl0", zero), -1);
    EXPECT_EQ(send_wake_on_lan("nosuch0", mac), -1);
    // A name of 16 characters or more is cut to 15: "wl0" padded does not name wl0.
    EXPECT_EQ(send_wake_on_lan("wl0xxxxxxxxxxxxxxxxxxxxx", mac), -1);
    EXPECT_TRUE(l.next(100).empty());
    EXPECT_TRUE(log.lines().empty()) << log.joined();
}

}  // namespace
