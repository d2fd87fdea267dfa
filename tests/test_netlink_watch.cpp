// The library's reading of the kernel's route-netlink announcements: which
// messages make it read the watched interface's state again.  Hand-built
// messages; no socket.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "xPL_priv.h"

namespace {

// Interface indexes handed to the message builders: kOurs is the index every WatchedInterface in
// these tests watches, kOther is any index that must not count as ours.
constexpr unsigned kOurs = 2;
constexpr unsigned kOther = 5;

// Appends one message of `type` with `body` (and, for routes, an output
// interface attribute when `outputInterface` is not 0) to `batch`.
template <typename Body>
void append(std::vector<unsigned char>& batch, std::uint16_t type, const Body& body, unsigned outputInterface = 0) {
  // The buffer is zero-filled and sized as the aligned header plus the body; the body goes right
  // after the header, so the header bytes are left to be filled last.
  std::vector<unsigned char> message(NLMSG_LENGTH(sizeof body), 0);
  std::memcpy(message.data() + NLMSG_LENGTH(0), &body, sizeof body);
  // Padding to the netlink alignment lets an attribute, or the next message in a batch, start on
  // an aligned offset.
  message.resize(NLMSG_ALIGN(message.size()), 0);
  if (outputInterface != 0) {
    rtattr attribute{};
    attribute.rta_len = RTA_LENGTH(sizeof outputInterface);
    attribute.rta_type = RTA_OIF;
    // The attribute goes at the current end; its slot is padded with RTA_ALIGN and the four-byte
    // index follows the attribute header at RTA_LENGTH(0).
    const std::size_t at = message.size();
    message.resize(at + RTA_ALIGN(attribute.rta_len), 0);
    std::memcpy(message.data() + at, &attribute, sizeof attribute);
    std::memcpy(message.data() + at + RTA_LENGTH(0), &outputInterface, sizeof outputInterface);
  }
  // The header is written last so that nlmsg_len counts the whole message, attribute and padding
  // included.
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(message.size());
  header.nlmsg_type = type;
  std::memcpy(message.data(), &header, sizeof header);
  batch.insert(batch.end(), message.begin(), message.end());
}

std::vector<unsigned char> addressMessage(std::uint16_t type, unsigned index, unsigned char family = AF_INET) {
  ifaddrmsg body{};
  body.ifa_family = family;
  body.ifa_prefixlen = 24;
  body.ifa_index = index;
  std::vector<unsigned char> batch;
  append(batch, type, body);
  return batch;
}

std::vector<unsigned char> linkMessage(std::uint16_t type, unsigned index) {
  ifinfomsg body{};
  body.ifi_family = AF_UNSPEC;
  body.ifi_index = static_cast<int>(index);
  std::vector<unsigned char> batch;
  append(batch, type, body);
  return batch;
}

std::vector<unsigned char> routeMessage(std::uint16_t type, unsigned outputInterface,
                                        unsigned char family = AF_INET) {
  rtmsg body{};
  body.rtm_family = family;
  body.rtm_table = RT_TABLE_MAIN;
  std::vector<unsigned char> batch;
  append(batch, type, body, outputInterface);
  return batch;
}

// Only the size of nlmsgerr is used here, as an all-zero body, so messages that carry no
// meaningful payload still have a plausible length.
std::vector<unsigned char> bare(std::uint16_t type) {
  nlmsgerr body{};
  std::vector<unsigned char> batch;
  append(batch, type, body);
  return batch;
}

// Each message is already padded to alignment, so plain concatenation yields a valid multi-message
// batch.
std::vector<unsigned char> joined(std::vector<unsigned char> first, const std::vector<unsigned char>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// attached is passed to WatchedInterface with kOurs; the cases named "while waiting" set it false.
// recheck is the answer netlinkAsksRecheck must give for batch.
struct Case {
  std::string what;
  std::vector<unsigned char> batch;
  bool attached;
  bool recheck;
};

TEST(NetlinkWatch, WhichAnnouncementsAskForARecheck) {
  const std::vector<Case> cases = {
      {"our address added", addressMessage(RTM_NEWADDR, kOurs), true, true},
      {"our address removed", addressMessage(RTM_DELADDR, kOurs), true, true},
      {"another interface's address added", addressMessage(RTM_NEWADDR, kOther), true, false},
      {"another interface's address removed", addressMessage(RTM_DELADDR, kOther), true, false},
      {"an IPv6 address of ours", addressMessage(RTM_NEWADDR, kOurs, AF_INET6), true, false},
      {"any IPv4 address while waiting", addressMessage(RTM_NEWADDR, kOther), false, true},
      {"an IPv6 address while waiting", addressMessage(RTM_NEWADDR, kOther, AF_INET6), false, false},
      {"our link down or up", linkMessage(RTM_NEWLINK, kOurs), true, true},
      {"our link gone", linkMessage(RTM_DELLINK, kOurs), true, true},
      {"another link down or up", linkMessage(RTM_NEWLINK, kOther), true, false},
      {"a link appearing while waiting", linkMessage(RTM_NEWLINK, kOther), false, true},
      {"a route through us removed", routeMessage(RTM_DELROUTE, kOurs), true, true},
      {"a route through us added", routeMessage(RTM_NEWROUTE, kOurs), true, true},
      {"a route through another interface", routeMessage(RTM_NEWROUTE, kOther), true, false},
      {"a route without output interface", routeMessage(RTM_NEWROUTE, 0), true, false},
      {"an IPv6 route through us", routeMessage(RTM_NEWROUTE, kOurs, AF_INET6), true, false},
      {"a route while waiting", routeMessage(RTM_NEWROUTE, kOther), false, true},
      {"announcements lost (overrun)", bare(NLMSG_OVERRUN), true, true},
      {"an error report", bare(NLMSG_ERROR), true, true},
      {"a neighbour entry", bare(RTM_NEWNEIGH), true, false},
      {"nothing", {}, true, false},
      {"another's then ours, one batch",
       joined(addressMessage(RTM_DELADDR, kOther), addressMessage(RTM_NEWADDR, kOurs)), true, true},
      {"two others, one batch", joined(linkMessage(RTM_NEWLINK, kOther), addressMessage(RTM_NEWADDR, kOther)),
       true, false},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh WatchedInterface, so no result can depend on an earlier case.
    const xpl::WatchedInterface watched{kOurs, c.attached};
    // For example, an RTM_NEWADDR for kOther gives false when attached is true but true when it is
    // false, as the two cases above show.
    EXPECT_EQ(xpl::netlinkAsksRecheck(c.batch.data(), c.batch.size(), watched), c.recheck) << c.what;
  }
}

// What cannot be read whole may have said anything: the state is read again.
TEST(NetlinkWatch, MalformedOrCutBatchesAskForARecheck) {
  // Every check here uses the attached state, in which a whole message about kOther alone gives
  // false.
  const xpl::WatchedInterface watched{kOurs, true};
  std::vector<unsigned char> other = addressMessage(RTM_NEWADDR, kOther);

  // Cut inside the header, and inside the body.
  EXPECT_TRUE(xpl::netlinkAsksRecheck(other.data(), 8, watched));
  // NLMSG_LENGTH(0) + 2 is 18 bytes: the header is whole but only two of the body's bytes remain.
  EXPECT_TRUE(xpl::netlinkAsksRecheck(other.data(), NLMSG_LENGTH(0) + 2, watched));

  // A length past the end of the batch, and one shorter than a header.
  nlmsghdr header{};
  std::memcpy(&header, other.data(), sizeof header);
  // The first length runs 64 bytes past the end of the batch; 4 is shorter than the 16-byte
  // nlmsghdr.
  for (const std::uint32_t length : {static_cast<std::uint32_t>(other.size() + 64), 4u}) {
    // Each length starts from an intact copy of the message, so only nlmsg_len differs from the
    // valid one.
    std::vector<unsigned char> broken = other;
    header.nlmsg_len = length;
    std::memcpy(broken.data(), &header, sizeof header);
    EXPECT_TRUE(xpl::netlinkAsksRecheck(broken.data(), broken.size(), watched)) << length;
  }

  // A route whose attribute runs past its message.
  std::vector<unsigned char> route = routeMessage(RTM_NEWROUTE, kOther);
  rtattr attribute{};
  // The attribute starts right after the aligned rtmsg, at NLMSG_ALIGN(16 + 12) = 28 bytes into
  // the message.
  const std::size_t attributeAt = NLMSG_ALIGN(NLMSG_LENGTH(sizeof(rtmsg)));
  std::memcpy(&attribute, route.data() + attributeAt, sizeof attribute);
  // Only rta_len is broken; nlmsg_len still matches the batch, so the message is read whole,
  // unlike the cut batches above, and the expected answer is false rather than true.
  attribute.rta_len = 200;
  std::memcpy(route.data() + attributeAt, &attribute, sizeof attribute);
  EXPECT_FALSE(xpl::netlinkAsksRecheck(route.data(), route.size(), watched))
      << "an attribute is read no further than its message, which names another interface";
}

}  // namespace
