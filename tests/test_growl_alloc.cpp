// The daemon sends one notification per display request for months, so
// building one must not grow the heap.  The digest context is made once and
// reused; OpenSSL 3.0 still re-creates its provider context at every
// EVP_DigestInit_ex (one malloc and one free per packet, nothing kept), which
// this test pins so that any further per-packet allocation shows up.
#include <gtest/gtest.h>

#include "alloc_interposer.h"
#include "growl_packet.h"

namespace {

TEST(GrowlPacketHeap, NotificationsCostAtMostTheDigestsOwnAllocation) {
  if (!xpltest::kAllocInterposed) GTEST_SKIP() << "the sanitizer owns the heap";
  tarnwick::growl::PacketBuffer data{};
  ASSERT_NE(tarnwick::growl::buildNotification(data, "tarnwick", "osd.basic", "secret", "warm-up").length,
            0u);

  constexpr long kPackets = 1000;
  xpltest::AllocCounter counter;
  for (long i = 0; i < kPackets; ++i) {
    const auto result =
        tarnwick::growl::buildNotification(data, "tarnwick", "osd.basic", "secret", "Door open");
    ASSERT_NE(result.length, 0u);
  }
  const auto counts = counter.counts();
  EXPECT_LE(counts.allocations, kPackets) << "more than the digest's one allocation per packet";
  EXPECT_GE(counts.frees, counts.allocations) << "a packet kept heap memory";
}

}  // namespace
