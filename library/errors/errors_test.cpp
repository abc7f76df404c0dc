#include "library/errors/errors.h"

#include <gtest/gtest.h>

#include "library/errors/mark.h"

namespace library::errors {
namespace {

TEST(ErrorsTest, ConstructorsSetTextUserTextAndLevel) {
  struct Case {
    ErrMsg err;
    std::string text, ui;
    uint32_t level;
  };
  const std::vector<Case> cases = {
      {Error("boom"), "boom", "", kLevelError},
      {Warn("careful"), "careful", "", kLevelWarn},
      {UIError("shown"), "shown", "shown", kLevelError},
      {UIWarn(New("plain")), "plain", "plain", kLevelWarn},
      {Error(nullptr), "<nil>", "", kLevelError},
      {Error(PlainErr{}), "<nil>", "", kLevelError},
      {Error(42), "42", "", kLevelError},
      {UIError(std::vector<int>{1, 2}), "[1 2]", "[1 2]", kLevelError},
      {Errorf("port %v of %d", "x", 3), "port x of 3", "", kLevelError},
      {Warnf("w%v", 1), "w1", "", kLevelWarn},
      {UIErrorf("u%v", 2), "u2", "u2", kLevelError},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err->Error(), c.text);
    EXPECT_EQ(c.err->UIMsg(), c.ui) << c.text;
    EXPECT_EQ(c.err->GetLevel(), c.level) << c.text;
    EXPECT_EQ(c.err->WrapFiles().size(), 1u) << c.text;
    EXPECT_TRUE(c.err->GetWrapFiles().starts_with("errors_test.cpp:")) << c.err->GetWrapFiles();
  }
}

TEST(ErrorsTest, WrapChainsTextsSetsWarningAndAddsOneSitePerWrap) {
  ErrMsg e = Error("T");
  ASSERT_EQ(e->GetLevel(), kLevelError);
  ErrMsg w = Wrap(e, "M");
  EXPECT_NE(w, e);  // a new value; the one wrapped is left as it was
  EXPECT_EQ(e->Error(), "T");
  EXPECT_EQ(e->GetLevel(), kLevelError);
  EXPECT_EQ(e->WrapFiles().size(), 1u);
  EXPECT_EQ(w->Error(), "M: T");
  EXPECT_EQ(w->GetLevel(), kLevelWarn);
  ErrMsg n = Wrap(w, std::string("  N \n"));
  EXPECT_EQ(n->Error(), "N: M: T");
  EXPECT_EQ(n->WrapFiles().size(), 3u);
  EXPECT_EQ(n->WrapFiles()[0], e->WrapFiles()[0]);  // the creation site first
  const auto files = n->GetWrapFiles();
  EXPECT_EQ(std::count(files.begin(), files.end(), ','), 2);
  EXPECT_TRUE(Is(n, e));
  EXPECT_TRUE(Is(n, w));

  ErrMsg ui = UIError("for users");
  EXPECT_EQ(Wrapf(ui, "ctx %d", 1)->Msg(), "for users");  // the user text is kept
}

TEST(ErrorsTest, SentinelsAreNeverChanged) {
  const ErrMsg s = Sentinel("not found");
  const auto before = s->WrapFiles();
  // Wrapping and the constructors leave it as it is, and what they give still Is it.
  ErrMsg w = Wrap(s, "loading x");
  EXPECT_EQ(w->Error(), "loading x: not found");
  EXPECT_TRUE(Is(w, s));
  EXPECT_TRUE(Is(Wrapf(w, "again"), s));
  EXPECT_EQ(Warn(s), s);
  EXPECT_EQ(UIWarn(PlainErr(s)), s);
  s->SetMsg("changed");
  s->SetWrapFiles(std::source_location::current());
  ErrMsg lower = s->SetLevel(kLevelWarn);
  EXPECT_NE(lower, s);
  EXPECT_EQ(lower->GetLevel(), kLevelWarn);
  EXPECT_TRUE(Is(lower, s));
  ErrMsg other = AsErrMsg(s->SetErr(New("other")));
  EXPECT_EQ(other->Error(), "other");
  EXPECT_EQ(s->Error(), "not found");
  EXPECT_EQ(s->Msg(), "not found");
  EXPECT_EQ(s->GetLevel(), kLevelError);
  EXPECT_EQ(s->WrapFiles(), before);
  // Another value of the same text is not the sentinel.
  EXPECT_FALSE(Is(Error("not found"), s));
  EXPECT_TRUE(Is(ErrEOF(), ErrEOF()));
  EXPECT_FALSE(Is(ErrUnexpectedEOF(), ErrEOF()));
}

TEST(ErrorsTest, WrapEdgeCases) {
  EXPECT_EQ(Wrap(Error("x"))->Error(), "x: x");

  ErrMsg none = Wrap(nullptr, " msg ");
  EXPECT_EQ(none->Error(), " msg ");  // not trimmed without an error
  EXPECT_EQ(none->Msg(), " msg ");
  EXPECT_EQ(none->GetLevel(), kLevelWarn);

  ErrMsg empty = Wrap(nullptr);
  EXPECT_EQ(empty->Error(), "");
  EXPECT_FALSE(empty->IsError());
  EXPECT_EQ(empty->GetLevel(), kLevelWarn);

  EXPECT_EQ(Wrapf(Error("in"), " f%v ", 1)->Error(), " f1 : in");  // Wrapf does not trim
  EXPECT_EQ(Wrapf(nullptr, "nf%v", 2)->Error(), "nf2");
  EXPECT_EQ(Wrapf(nullptr, "nf%v", 2)->GetLevel(), kLevelWarn);

  // a plain error is wrapped into a new warning
  ErrMsg p = Wrap(New("inner"), "outer");
  EXPECT_EQ(p->Error(), "outer: inner");
  EXPECT_EQ(p->GetLevel(), kLevelWarn);
  // an error given as message contributes its text
  EXPECT_EQ(Wrap(New("a"), New("b"))->Error(), "b: a");
  EXPECT_EQ(Wrap(New("a"), 7)->Error(), "7: a");
}

TEST(ErrorsTest, ErrMsgGivenToConstructorIsKept) {
  ErrMsg e = Error("E");
  ErrMsg w = Warn(e);
  EXPECT_EQ(w, e);
  EXPECT_EQ(w->GetLevel(), kLevelError);
  EXPECT_EQ(w->WrapFiles().size(), 2u);
  // also when it arrives as a plain error
  PlainErr plain = e;
  EXPECT_EQ(UIWarn(plain), e);
  EXPECT_EQ(AsErrMsg(plain), e);
}

TEST(ErrorsTest, MsgPrefersUserText) {
  ErrMsg e = Errorf("tech %v", 1);
  EXPECT_EQ(e->Msg(), "tech 1");
  e->SetMsg("for users");
  EXPECT_EQ(e->Msg(), "for users");
  EXPECT_EQ(e->Error(), "tech 1");
  EXPECT_EQ(e->SetLevel(kLevelInfo), e);
  EXPECT_EQ(e->GetLevel(), kLevelInfo);
  EXPECT_EQ(e->SetErr(New("other")), PlainErr(e));
  EXPECT_EQ(e->Error(), "other");
}

TEST(ErrorsTest, MarkAddsAnIdentityAndKeepsTheRest) {
  static const ErrMsg kind = Sentinel("kind");
  PlainErr cause = New("cause");
  ErrMsg marked = Mark(Wrap(cause, "connection error - timedout:true"), kind);
  EXPECT_EQ(marked->Error(), "connection error - timedout:true: cause");
  EXPECT_TRUE(Is(marked, kind));
  EXPECT_TRUE(Is(marked, cause));  // what it wrapped still counts
  EXPECT_FALSE(Is(marked, ErrEOF()));

  ErrMsg raised = UIWarn("connection error - timedout:true");
  const auto sites = raised->WrapFiles();
  ErrMsg same = Mark(raised, kind);
  EXPECT_EQ(same, raised);
  EXPECT_EQ(same->Error(), "connection error - timedout:true");
  EXPECT_EQ(same->UIMsg(), "connection error - timedout:true");
  EXPECT_EQ(same->GetLevel(), kLevelWarn);
  EXPECT_EQ(same->WrapFiles(), sites);
  // Wraps of a marked value are of its kind.
  ErrMsg wrapped = Wrap(same, "login");
  EXPECT_EQ(wrapped->Error(), "login: connection error - timedout:true");
  EXPECT_TRUE(Is(wrapped, kind));

  // A sentinel marked is a new value that is both; the sentinel is left as it was.
  ErrMsg eof = Mark(ErrEOF(), kind);
  EXPECT_NE(eof, ErrEOF());
  EXPECT_EQ(eof->Error(), "EOF");
  EXPECT_TRUE(Is(eof, ErrEOF()));
  EXPECT_TRUE(Is(eof, kind));
  EXPECT_FALSE(Is(ErrEOF(), kind));
  EXPECT_EQ(Mark(nullptr, kind), nullptr);
}

TEST(ErrorsTest, FormatsAsItsText) {
  ErrMsg e = Error("shown");
  EXPECT_EQ(format::Sprintf("err: %v", e), "err: shown");
  EXPECT_EQ(format::Sprintf("err: %v", ErrMsg{}), "err: <nil>");
  EXPECT_EQ(format::Sprintf("%q", PlainErr(New("q"))), "\"q\"");
}

TEST(ErrorsTest, IsFollowsWraps) {
  PlainErr sentinel = New("sentinel");
  ErrMsg e = Wrap(sentinel, "ctx");
  EXPECT_TRUE(Is(e, sentinel));
  EXPECT_FALSE(Is(e, New("sentinel")));
}

}  // namespace
}  // namespace library::errors
