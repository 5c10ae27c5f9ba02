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

// Handlers of other classes, and other handlers of the same class, asked in
// turn, each get their own capability or none, before their capabilities
// are recorded (round 0) and after (round 1).
TEST(HandlerCast, EachHandlerGetsItsOwnCapabilityWhateverWasAskedBefore) {
  const plainHandler plain;
  const guardAfter afterYes(true), afterNo(false);
  const guardBefore beforeYes(true), beforeNo(false);
  const std::vector<std::pair<const Transformer*, int>> handlers = {
      {&plain, -1}, {&afterYes, 1}, {&beforeNo, 0}, {&afterNo, 0}, {&plain, -1}, {&beforeYes, 1}, {&afterYes, 1},
  };
  const http::Request r;
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      for (const auto& [h, refuses] : handlers) h->RecordCapabilities();
    }
    for (const auto& [h, refuses] : handlers) {
      EXPECT_EQ(h->Capabilities() != nullptr, round == 1);
      const PathGuard* g = handler_cast<PathGuard>(h);
      EXPECT_EQ(g, dynamic_cast<const PathGuard*>(h));
      ASSERT_EQ(g != nullptr, refuses >= 0);
      if (g != nullptr) EXPECT_EQ(g->RefusesUnrecognisedPath(r), refuses == 1);
      EXPECT_EQ(handler_cast<MethodAware>(h), nullptr);
      // A handler's own class is no capability: asked of its object.
      EXPECT_EQ(handler_cast<guardAfter>(h), dynamic_cast<const guardAfter*>(h));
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
  first->RecordCapabilities();
  second->RecordCapabilities();
  for (const Transformer* t : {first, second, first, second}) EXPECT_EQ(handler_cast<PathGuard>(t), want);
}

// A copy of a recorded handler is another object: its capabilities are its
// own, not the ones recorded for the handler it was copied from.
TEST(HandlerCast, ACopyAnswersWithItsOwnCapability) {
  guardAfter original(true);
  original.RecordCapabilities();
  guardAfter copy(original);
  guardAfter assigned(false);
  assigned.RecordCapabilities();
  assigned = original;
  EXPECT_EQ(handler_cast<PathGuard>(&copy), static_cast<const PathGuard*>(&copy));
  EXPECT_EQ(handler_cast<PathGuard>(&assigned), static_cast<const PathGuard*>(&assigned));
  copy.RecordCapabilities();
  EXPECT_EQ(handler_cast<PathGuard>(&copy), static_cast<const PathGuard*>(&copy));
  EXPECT_EQ(handler_cast<PathGuard>(&original), static_cast<const PathGuard*>(&original));
}

// A handler asked about while it is still being built (as the base of a
// class that adds the capability) has none yet; what is recorded once it is
// built is the whole object's.
class asksWhileBuilt : public plainHandler {
 public:
  asksWhileBuilt() { askedWhileBuilt = handler_cast<PathGuard>(this) != nullptr; }
  bool askedWhileBuilt = true;
};
class guardedLater : public asksWhileBuilt, public PathGuard {
 public:
  bool RefusesUnrecognisedPath(const http::Request&) const override { return true; }
};

TEST(HandlerCast, WhatIsAskedDuringConstructionIsNotKept) {
  const guardedLater h;
  EXPECT_FALSE(h.askedWhileBuilt);
  EXPECT_EQ(handler_cast<PathGuard>(&h), static_cast<const PathGuard*>(&h));
  h.RecordCapabilities();
  EXPECT_EQ(handler_cast<PathGuard>(&h), static_cast<const PathGuard*>(&h));
}

}  // namespace
}  // namespace harbell::sentrel::firewall
