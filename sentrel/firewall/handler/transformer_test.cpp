#include "sentrel/firewall/handler/transformer.h"

#include <gtest/gtest.h>

#include "sentrel/firewall/handler/transformer_test_util.h"

namespace harbell::sentrel::firewall {
namespace {

// A handler that offers nothing but the interface.
using plainHandler = fakes::nullTransformer;

// The capability behind the interface, and, below, before it: the two lie
// at offsets of opposite sign from the handler.
class guardAfter : public plainHandler, public PathGuard {
 public:
  explicit guardAfter(bool refuses) : refuses_(refuses) {}
  bool RefusesUnrecognisedPath(const http::Request&) const override { return refuses_; }

 private:
  bool refuses_;
};

class guardBefore : public PathGuard, public plainHandler {
 public:
  explicit guardBefore(bool refuses) : refuses_(refuses) {}
  bool RefusesUnrecognisedPath(const http::Request&) const override { return refuses_; }

 private:
  bool refuses_;
};

// A thread keeps the answer for the handler class it last asked about:
// handlers of other classes, and other handlers of the same class, asked in
// turn, each get their own capability or none.
TEST(HandlerCast, EachHandlerGetsItsOwnCapabilityWhateverWasAskedBefore) {
  const plainHandler plain;
  const guardAfter afterYes(true), afterNo(false);
  const guardBefore beforeYes(true), beforeNo(false);
  const std::vector<std::pair<const Transformer*, int>> handlers = {
      {&plain, -1}, {&afterYes, 1}, {&beforeNo, 0}, {&afterNo, 0}, {&plain, -1}, {&beforeYes, 1}, {&afterYes, 1},
  };
  const http::Request r;
  for (int round = 0; round < 2; ++round) {
    for (const auto& [h, refuses] : handlers) {
      const PathGuard* g = handler_cast<PathGuard>(h);
      EXPECT_EQ(g, dynamic_cast<const PathGuard*>(h));
      ASSERT_EQ(g != nullptr, refuses >= 0);
      if (g != nullptr) EXPECT_EQ(g->RefusesUnrecognisedPath(r), refuses == 1);
      EXPECT_EQ(handler_cast<MethodAware>(h), nullptr);
    }
  }
  EXPECT_EQ(handler_cast<PathGuard>(nullptr), nullptr);
}

// A class holding two handler parts: each finds the one capability at its
// own distance, so what is kept for one part is not applied to the other.
class firstPart : public plainHandler {};
class twoParts : public firstPart, public guardBefore {
 public:
  twoParts() : guardBefore(true) {}
};

TEST(HandlerCast, EachPartOfOneObjectFindsTheCapabilityFromWhereItIs) {
  const twoParts both;
  const Transformer* first = static_cast<const firstPart*>(&both);
  const Transformer* second = static_cast<const guardBefore*>(&both);
  ASSERT_NE(first, second);
  const PathGuard* want = static_cast<const guardBefore*>(&both);
  for (const Transformer* t : {first, second, first, second}) EXPECT_EQ(handler_cast<PathGuard>(t), want);
}

}  // namespace
}  // namespace harbell::sentrel::firewall
